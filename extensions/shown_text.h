// Text that came from a requester or from the disk (a path, a channel name,
// a reason), made safe to show on a terminal or to write into a log line.
// zem-host, the plug-in's request log and zem all show such text through
// escaped(), so that a name can neither end a line (and forge the next one),
// nor talk to the terminal, nor pass for different text, on either side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zem::text {

// Bytes of the well-formed UTF-8 sequence at text[i] (i < text.size()), or 0
// when none starts there: a stray or overlong byte, a surrogate, a sequence
// cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text with every character that is not plainly printable written out:
// "\\" for a backslash (so that what follows is never ambiguous), "\n", "\r"
// and "\t", "\xNN" for the other control characters (DEL too) and for each
// byte that is not part of well-formed UTF-8, and "\uNNNN" for the C1
// controls, the line and paragraph separators and the marks that reorder
// text. Everything else, UTF-8 names of any script included, stays as it is.
std::string escaped(std::string_view text);

} // namespace zem::text
