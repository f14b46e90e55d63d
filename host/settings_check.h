// Checks of the attributes that the host makes before it calls init: the
// plug-in reads the numbers with atoi, so a typo would otherwise become 0.
#pragma once

#include "host_options.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace zem::host {

inline constexpr std::size_t kMaxBufferSize = 16u * 1024 * 1024;
// The chunk size the plug-in uses when zem_buffer_size is unset.
inline constexpr std::size_t kPluginDefaultBufferSize = 7168;
// The retrieve window the plug-in uses when zem_window_size is unset.
inline constexpr std::size_t kPluginDefaultWindowSize = 20;

// The chunk size zem-host gives the service when its configuration sets
// none: as fast here as 1 MiB chunks on loopback and, with the window of 20,
// enough for a 40 ms round trip (bench/README.md), while a hundred transfers
// at once hold a quarter of the memory; well within the NATS server's
// default max_payload (1 MiB). The plug-in's own default serves hosts that
// load it without one.
inline constexpr std::size_t kHostBufferSize = 256u * 1024;

// The bytes zem-host keeps in flight per transfer when its configuration
// sets no window: a window of 20 small chunks is spent waiting for
// acknowledgements. Over NATS it takes more: the client library sends what
// it buffered about a millisecond late, so a window's round trip costs at
// least two. There 4 MiB moved 7168-byte chunks in about four fifths of the
// time 1 MiB took, and stays below the 5 MiB that 20 of zem-host's own
// chunks hold; over TCP 4 MiB gained nothing (bench/README.md).
inline constexpr std::size_t kHostBytesInFlightTcp = 1024u * 1024;
inline constexpr std::size_t kHostBytesInFlightNats = 4u * 1024 * 1024;

// Fills in zem_buffer_size when it is unset, and zem_window_size: the
// plug-in's 20 chunks, or as many as keep bytes_in_flight in flight.
void apply_host_defaults(std::map<std::string, std::string> &attributes, std::size_t bytes_in_flight);

// The chunk size and window the plug-in will use: the attribute when it is a
// usable number, else the plug-in's default.
std::size_t configured_buffer_size(const std::map<std::string, std::string> &attributes);
std::size_t configured_window_size(const std::map<std::string, std::string> &attributes);

// How long a transfer may go without a record from its requester when
// zem_idle_timeout is unset.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

// Empty when zem_buffer_size, zem_window_size, zem_idle_timeout and
// zem_ps_subject are usable, else a message that names the setting and says
// why it is refused.
std::string check_attributes(const std::map<std::string, std::string> &attributes);

// zem_idle_timeout, or the default when it is unset.
std::chrono::seconds idle_timeout(const std::map<std::string, std::string> &attributes);

// The largest encoding of one data chunk: the record's fixed fields, the
// chunk, netdir_path and two mapped paths of up to PATH_MAX bytes.
std::size_t chunk_encoding_bound(const std::map<std::string, std::string> &attributes);

// Empty when a chunk's encoding fits a message of max_message bytes, else a
// message naming zem_buffer_size and both sizes.
std::string check_chunk_fits(const std::map<std::string, std::string> &attributes,
                             std::size_t max_message, std::string_view limit_name);

} // namespace zem::host
