/*
 * Checks and reads the attributes the host passes to the plug-in, and bounds the size of one
 * encoded data chunk. check_attributes refuses unusable values with a message naming the setting.
 * The readers (idle_timeout, configured_buffer_size, configured_window_size) accept the same
 * ranges and fall back to defaults otherwise, so they agree with the check. apply_host_defaults
 * fills unset sizes, and check_chunk_fits compares chunk_encoding_bound with a transport's message
 * limit.
 */
#include "settings_check.h"

#include <algorithm>
#include <climits>

namespace zem::host {

namespace {

// "ZemBrQkService" and "ZemQkBrService" are the longest base names; joined
// with "_" the subject must stay within a TCP frame's 255-byte channel name.
constexpr std::size_t kMaxSubjectLength = 255 - 15;

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The pointer refers into the map, so it is valid only while that entry stays.
const std::string *find(const std::map<std::string, std::string> &attributes,
                        const char *name) {
    const auto it = attributes.find(name);
    return it == attributes.end() ? nullptr : &it->second;
}

std::string refuse(const char *name, const std::string &value, const std::string &why) {
    return "setting " + std::string(name) + " = \"" + value + "\" is refused: " + why;
}

// Callers pass only a non-empty subject, since back() is called on it below.
std::string check_subject(const std::string &subject) {
    if (subject.size() > kMaxSubjectLength)
        return refuse("zem_ps_subject", subject,
                      "it may have at most " + std::to_string(kMaxSubjectLength) + " characters");
    for (const char c : subject) {
        // Bytes above 127 are refused whether char is signed (then they are negative and fail c <=
        // ' ') or unsigned (then they fail c > '~').
        if (c <= ' ' || c > '~' || c == '*' || c == '>')
            return refuse("zem_ps_subject", subject,
                          "it may hold only printable characters other than space, '*' and '>'");
    }
    // For example "a." and "a..b" are refused, while "a.b" passes.
    if (subject.back() == '.' || subject.find("..") != std::string::npos)
        return refuse("zem_ps_subject", subject, "it may not end in '.' nor hold \"..\"");
    return {};
}

} // namespace

std::string check_attributes(const std::map<std::string, std::string> &attributes) {
    if (const std::string *value = find(attributes, "zem_buffer_size")) {
        unsigned long long n = 0;
        if (!parse_whole_number(*value, n) || n < 1 || n > kMaxBufferSize)
            return refuse("zem_buffer_size", *value,
                          "it must be a whole number of bytes from 1 to " +
                              std::to_string(kMaxBufferSize) + " (16 MiB)");
    }
    if (const std::string *value = find(attributes, "zem_window_size")) {
        unsigned long long n = 0;
        if (!parse_whole_number(*value, n) || n < 1 || n > INT_MAX)
            return refuse("zem_window_size", *value,
                          "it must be a whole number of data chunks from 1 to " +
                              std::to_string(INT_MAX));
    }
    if (const std::string *value = find(attributes, "zem_idle_timeout")) {
        unsigned long long n = 0;
        if (!parse_whole_number(*value, n) || n < 1 || n > INT_MAX)
            return refuse("zem_idle_timeout", *value,
                          "it must be a whole number of seconds from 1 to " +
                              std::to_string(INT_MAX));
    }
    // An empty subject counts as unset, just as request_channel falls back to the bare name for
    // it.
    if (const std::string *value = find(attributes, "zem_ps_subject"); value && !value->empty())
        return check_subject(*value);
    return {};
}

// Uses the same range check as check_attributes, so an unset or unusable value both give the
// default.
std::chrono::seconds idle_timeout(const std::map<std::string, std::string> &attributes) {
    unsigned long long n = 0;
    if (const std::string *value = find(attributes, "zem_idle_timeout");
        value && parse_whole_number(*value, n) && n >= 1 && n <= INT_MAX)
        return std::chrono::seconds(n);
    return kDefaultIdleTimeout;
}

// try_emplace keeps values that are already set. The buffer size is read after the default is
// filled in, so the window is sized for the chunk actually used.
void apply_host_defaults(std::map<std::string, std::string> &attributes, std::size_t bytes_in_flight) {
    attributes.try_emplace("zem_buffer_size", std::to_string(kHostBufferSize));
    const std::size_t chunk = configured_buffer_size(attributes);
    // Ceiling division, never by zero since the chunk is at least 1. Example: 4 MiB in flight with
    // 7168-byte chunks gives 586, which beats 20; 1 MiB with 256 KiB chunks gives 4, so the window
    // stays 20.
    const std::size_t covering = (bytes_in_flight + chunk - 1) / chunk;
    attributes.try_emplace("zem_window_size", std::to_string(std::max(kPluginDefaultWindowSize, covering)));
}

std::size_t configured_buffer_size(const std::map<std::string, std::string> &attributes) {
    if (const std::string *value = find(attributes, "zem_buffer_size")) {
        unsigned long long n = 0;
        if (parse_whole_number(*value, n) && n >= 1 && n <= kMaxBufferSize) return static_cast<std::size_t>(n);
    }
    return kPluginDefaultBufferSize;
}

std::size_t configured_window_size(const std::map<std::string, std::string> &attributes) {
    if (const std::string *value = find(attributes, "zem_window_size")) {
        unsigned long long n = 0;
        if (parse_whole_number(*value, n) && n >= 1 && n <= INT_MAX) return static_cast<std::size_t>(n);
    }
    return kPluginDefaultWindowSize;
}

std::size_t chunk_encoding_bound(const std::map<std::string, std::string> &attributes) {
    const std::size_t buffer_size = configured_buffer_size(attributes);
    std::size_t netdir = 0;
    if (const std::string *value = find(attributes, "netdir_path")) netdir = value->size();
    // Six 4-byte numbers, the 8-byte total size and the length words of the
    // three strings and the data.
    constexpr std::size_t fixed = 6 * 4 + 8 + 4 * 4;
    // The fixed part is 24 + 8 + 16 = 48 bytes. The other three strings are each padded to 4
    // bytes, as the encoding aligns them.
    return fixed + padded(buffer_size) + padded(netdir) + 2 * padded(PATH_MAX);
}

std::string check_chunk_fits(const std::map<std::string, std::string> &attributes,
                             std::size_t max_message, std::string_view limit_name) {
    const std::size_t bound = chunk_encoding_bound(attributes);
    if (bound <= max_message) return {};
    const std::string *value = find(attributes, "zem_buffer_size");
    // Everything but the chunk itself, which may then grow to fill the rest.
    const std::size_t around = bound - padded(configured_buffer_size(attributes));
    const std::string fitting =
        around < max_message ? "; at most " + std::to_string((max_message - around) & ~std::size_t{3}) + " fits"
                             : "";
    // With zem_buffer_size unset, the message shows the plug-in default, because that is the size
    // the bound used.
    return refuse("zem_buffer_size",
                  value ? *value : std::to_string(kPluginDefaultBufferSize),
                  "a data chunk's encoding can take up to " + std::to_string(bound) +
                      " bytes, more than the " + std::string(limit_name) + " of " +
                      std::to_string(max_message) + " bytes" + fitting);
}

} // namespace zem::host
