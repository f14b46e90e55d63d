// Lines on standard error: "YYYY-mm-ddTHH:MM:SS.mmm SEVERITY text", one
// write per line so that lines of different threads never interleave. The
// text carries paths, channel names and reasons that requesters chose: it is
// written as zem::text::escaped writes it, so that every line is one line
// that starts with the host's own time stamp.
#pragma once

#include <string_view>

namespace zem::host {

// Writes one line with the local time, the severity word and the text.
void log_line(std::string_view severity, std::string_view text);

inline void log_info(std::string_view text) { log_line("INFO", text); }
inline void log_warning(std::string_view text) { log_line("WARN", text); }
inline void log_error(std::string_view text) { log_line("ERROR", text); }

// Ends a host that can no longer serve, so that its supervisor starts it
// anew: writes text and the detail after it (without allocating, when
// memory is short) and exits with the failure status at once, running
// nothing else.
[[noreturn]] void exit_unrecoverable(std::string_view text, std::string_view detail = {}) noexcept;

} // namespace zem::host
