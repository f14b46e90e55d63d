// The request id of a record, read and written in place: every record
// starts with it (four bytes, big-endian), so transports route messages by
// it without decoding them. The action follows it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zem::wire {

// The big-endian word at `p`.
inline std::uint32_t record_word(const std::uint8_t *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The id in a record's first four bytes; nullopt for a shorter message.
inline std::optional<std::uint32_t> request_id_of(const void *record, std::size_t size) {
    if (!record || size < 4) return std::nullopt;
    return record_word(static_cast<const std::uint8_t *>(record));
}

// The action (zem_actions_e) in a record's second four bytes; nullopt for
// a shorter message.
inline std::optional<std::uint32_t> action_of(const void *record, std::size_t size) {
    if (!record || size < 8) return std::nullopt;
    return record_word(static_cast<const std::uint8_t *>(record) + 4);
}

// The flags in a record's third four bytes; nullopt for a shorter message.
inline std::optional<std::uint32_t> flags_of(const void *record, std::size_t size) {
    if (!record || size < 12) return std::nullopt;
    return record_word(static_cast<const std::uint8_t *>(record) + 8);
}

// The `final` word of a record: it follows the three strings (each a length
// word and its bytes padded to four) and the offset and length words.
// nullopt when the message ends before it.
inline std::optional<std::uint32_t> final_of(const void *record, std::size_t size) {
    if (!record) return std::nullopt;
    const auto *bytes = static_cast<const std::uint8_t *>(record);
    std::size_t at = 12;
    for (int string = 0; string < 3; ++string) {
        if (size < 4 || at > size - 4) return std::nullopt;
        const std::size_t length = record_word(bytes + at);
        at += 4;
        if (length > size - at) return std::nullopt;
        at += (length + 3) & ~std::size_t(3);
    }
    at += 8;
    if (size < 4 || at > size - 4) return std::nullopt;
    return record_word(bytes + at);
}

// Replaces the id in a record's first four bytes.
inline void set_request_id(std::uint8_t *record, std::uint32_t id) {
    record[0] = static_cast<std::uint8_t>(id >> 24);
    record[1] = static_cast<std::uint8_t>(id >> 16);
    record[2] = static_cast<std::uint8_t>(id >> 8);
    record[3] = static_cast<std::uint8_t>(id);
}

} // namespace zem::wire
