// The requester's use of the record codec: encoding records into byte
// vectors and owning decoded records.
#pragma once

#include "client/transport.h"
#include "wire/zem_request_data.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zem {

// Encodes `record` with chunk size B into `out` (resized to the bytes to
// send). A non-null `data` must point at B readable bytes. False when the
// record cannot be encoded.
bool encode_record(const zem_request_data &record, int buffer_size, std::vector<std::uint8_t> &out);

// A record decoded from a message; releases what the decode allocated. The
// data is not copied: it points into the message's bytes.
class DecodedRecord {
public:
    DecodedRecord() = default;
    ~DecodedRecord() { release(); }
    DecodedRecord(const DecodedRecord &) = delete;
    DecodedRecord &operator=(const DecodedRecord &) = delete;

    // False when the bytes are not a record for chunk size B. The bytes must
    // outlive the record's use of its data.
    bool decode(std::span<const std::uint8_t> message, int buffer_size);
    // The same, keeping the message: its data lasts as long as the record,
    // or, for bytes a transport lends, until the next call on the transport.
    bool decode(Message &&message, int buffer_size);
    const zem_request_data &operator*() const { return record_; }
    const zem_request_data *operator->() const { return &record_; }
    // The bytes `data` holds: a chunk's length may not exceed them.
    int data_count() const { return data_count_; }

private:
    void release();
    zem_request_data record_{};
    int data_count_ = 0;
    Message message_;
};

// The request id in the first four bytes of a message; 0 when it is shorter.
std::int32_t message_request_id(std::span<const std::uint8_t> message);

// Whether request id `id` is one of first to last, counted as a requester
// gives them out: from 1 up to INT32_MAX, then from 1 again.
constexpr bool in_id_range(std::int32_t id, std::int32_t first, std::int32_t last) {
    if (id < 1) return false;
    return first <= last ? id >= first && id <= last : id >= first || id <= last;
}

} // namespace zem
