// The bytes of the test plug-in's flood: message `index` carries the
// request id in its first four bytes and this pattern after them, so that a
// reader tells a byte out of place or a message out of order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::host_test {

inline std::uint8_t flood_byte(std::uint32_t index, std::size_t at) {
    return static_cast<std::uint8_t>((at + 13u * index) % 251u);
}

} // namespace zem::host_test
