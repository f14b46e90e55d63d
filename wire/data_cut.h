// A data record cut down to the bytes its length counts.
//
// A data chunk carries the whole chunk size B in its data, zeros past its
// length: a 4 KiB file retrieved from a host with 256 KiB chunks travels as
// 256 KiB. The record's data is XDR variable-length opaque, so the same
// record with its data count set to its length (and the bytes past it left
// out) is as valid, and means the same to a reader that takes `length`
// bytes. Transports that both ends know to read such records send them
// this way; the fields are read in place, as the request id is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zem::wire {

struct DataCut {
    std::size_t count_at = 0; // where the record's data count is
    std::uint32_t count = 0;  // the data count the cut record carries: its length
    std::size_t size = 0;     // the cut record's size: up to its data, padded to 4
};

namespace detail {
inline std::uint32_t be32(const std::uint8_t *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
inline std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
} // namespace detail

// How a record of `size` bytes is cut; nullopt when it is not a well-formed
// record whose data reaches exactly to its end, or when there is nothing to
// cut (its data is no longer than its length).
inline std::optional<DataCut> data_cut(const std::uint8_t *record, std::size_t size) {
    using detail::be32;
    using detail::padded4;
    if (record == nullptr) return std::nullopt;
    // request_id, action, flags; then source, destination and net_dir.
    std::size_t at = 12;
    for (int text = 0; text < 3; ++text) {
        if (at + 4 > size) return std::nullopt;
        const std::size_t length = be32(record + at);
        if (length > size) return std::nullopt;
        at += 4 + padded4(length);
    }
    // offset, length, final, total_size (two words), then the data count.
    if (at + 24 > size) return std::nullopt;
    const auto length = static_cast<std::int32_t>(be32(record + at + 4));
    const std::size_t count_at = at + 20;
    const std::uint32_t count = be32(record + count_at);
    if (count > size || count_at + 4 + padded4(count) != size) return std::nullopt;
    if (length < 0 || static_cast<std::uint32_t>(length) >= count) return std::nullopt;
    DataCut cut;
    cut.count_at = count_at;
    cut.count = static_cast<std::uint32_t>(length);
    cut.size = count_at + 4 + padded4(cut.count);
    return cut;
}

// Writes the cut's data count into a copy of the record's fields (its
// first cut.count_at + 4 bytes at least).
inline void put_data_count(const DataCut &cut, std::uint8_t *copy) {
    copy[cut.count_at] = static_cast<std::uint8_t>(cut.count >> 24);
    copy[cut.count_at + 1] = static_cast<std::uint8_t>(cut.count >> 16);
    copy[cut.count_at + 2] = static_cast<std::uint8_t>(cut.count >> 8);
    copy[cut.count_at + 3] = static_cast<std::uint8_t>(cut.count);
}

// Makes a copy of the record's first cut.size bytes the cut record: its data
// count, and zeros in the padding behind the data.
inline void apply_data_cut(const DataCut &cut, std::uint8_t *copy) {
    put_data_count(cut, copy);
    for (std::size_t i = cut.count_at + 4 + cut.count; i < cut.size; ++i) copy[i] = 0;
}

} // namespace zem::wire
