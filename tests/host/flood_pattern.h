// The bytes of the test plug-in's flood: message `index` carries the
// request id in its first four bytes and this pattern after them, so that a
// reader tells a byte out of place or a message out of order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::host_test {

inline std::uint8_t flood_byte(std::uint32_t index, std::size_t at) {
    return static_cast<std::uint8_t>((at + 13u * index) % 251u);
}

// 0, 1, ..., 250, 0, 1, ... for `size` + 251 bytes: message `index` of
// `size` bytes is its bytes from (4 + 13 * index) % 251 on, taken with one
// copy, so that a flood leaves the service as fast as a constant one.
inline std::vector<std::uint8_t> flood_cycle(std::size_t size) {
    std::vector<std::uint8_t> cycle(size + 251);
    for (std::size_t k = 0; k < cycle.size(); ++k) cycle[k] = static_cast<std::uint8_t>(k % 251u);
    return cycle;
}
inline std::size_t flood_cycle_start(std::uint32_t index) { return (4u + 13u * (index % 251u)) % 251u; }

} // namespace zem::host_test
