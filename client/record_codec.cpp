/*
 * Encodes records into byte vectors sized by the codec's own bound, and decodes received messages
 * in place into a `DecodedRecord`, which frees what the codec allocated before each new decode and
 * on destruction. The decode that takes a `Message` keeps it as a member, so the record's data,
 * which points into those bytes, stays valid for as long as the record.
 */
#include "client/record_codec.h"

#include "wire/request_id.h"

#include <cstring>
#include <limits>

namespace zem {

bool encode_record(const zem_request_data &record, int buffer_size, std::vector<std::uint8_t> &out) {
    // A null string is passed to the bound as length -1, and the data contributes bytes only when
    // it is present.
    auto len = [](const char *s) { return s ? static_cast<int>(std::strlen(s)) : -1; };
    const int bound = zem_encoded_size_bound(len(record.source), len(record.destination),
                                             len(record.net_dir), record.data ? buffer_size : 0);
    if (bound < 0) return false;
    out.resize(static_cast<std::size_t>(bound));
    zem_request_data copy = record; // the codec takes a non-const record; it does not change it
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(out.data()), static_cast<u_int>(bound), XDR_ENCODE);
    const bool ok = xdr_zem_request_data_sized(&xdrs, &copy, buffer_size);
    // The buffer is sized for the worst case and then trimmed to the bytes actually written; after
    // a failure it keeps the bound's size.
    if (ok) out.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return ok;
}

bool DecodedRecord::decode(std::span<const std::uint8_t> message, int buffer_size) {
    release();
    // The codec takes an int length, so larger messages are refused rather than truncated.
    if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return zem_decode_record_in_place(message.data(), static_cast<int>(message.size()), &record_, buffer_size,
                                      &data_count_) == 0;
}

bool DecodedRecord::decode(Message &&message, int buffer_size) {
    // Releasing first matters: the old record may point into `message_`, which the move is about
    // to replace.
    release();
    message_ = std::move(message);
    return decode(message_.bytes(), buffer_size);
}

void DecodedRecord::release() {
    zem_release_in_place(&record_);
    record_ = zem_request_data{};
    data_count_ = 0;
}

std::int32_t message_request_id(std::span<const std::uint8_t> message) {
    // A message too short to hold an id yields 0, which `in_id_range` never accepts.
    return static_cast<std::int32_t>(wire::request_id_of(message.data(), message.size()).value_or(0));
}

} // namespace zem
