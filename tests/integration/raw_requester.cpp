/*
 * Lets integration tests speak the host's TCP frame protocol directly, with every record field
 * chosen by the test. The constructor consumes the host's greeting and subscribes to the data and
 * reply channels, so it must succeed before anything else. request and ack encode a record with
 * the client codec and send it on the request or acknowledgement channel, while next_record and
 * drain turn incoming message frames back into plain records.
 */
#include "raw_requester.h"

#include "client/record_codec.h"
#include "zem/tcp_frame.h"

#include <stdexcept>

namespace zem::integration {

namespace {

// The largest chunk a test host uses: decoding needs a bound, not the size.
constexpr int kLargestChunk = 16 * 1024 * 1024;

std::vector<std::uint8_t> encode(const RawRecord &raw) {
    zem_request_data record{};
    record.request_id = raw.request_id;
    record.action = raw.action;
    record.flags = raw.flags;
    record.source = const_cast<char *>(raw.source);
    record.destination = const_cast<char *>(raw.destination);
    record.offset = raw.offset;
    record.final = raw.final;
    // length is the true data size even when the buffer below is larger: 100 data bytes give
    // length 100 inside a 7168-byte buffer, zero-padded by 7068 bytes.
    record.length = static_cast<std::int32_t>(raw.data.size());
    // The codec reads a whole chunk of B bytes behind a non-null data.
    const int buffer_size = raw.data.size() > 7168 ? static_cast<int>(raw.data.size()) : 7168;
    std::vector<std::uint8_t> chunk(raw.data);
    chunk.resize(static_cast<std::size_t>(buffer_size));
    // An empty payload passes a null data pointer rather than the padded buffer.
    record.data = raw.data.empty() ? nullptr : reinterpret_cast<char *>(chunk.data());
    std::vector<std::uint8_t> bytes;
    // Throwing rather than returning empty bytes keeps a test from sending an empty frame
    // unnoticed.
    if (!zem::encode_record(record, buffer_size, bytes)) throw std::runtime_error("record does not encode");
    return bytes;
}

} // namespace

RawRequester::RawRequester(std::uint16_t port) : connection_(port) {
    // Waits up to 10 s for the first frame; a missing frame or any frame other than a hello aborts
    // construction.
    const auto hello = connection_.read_frame(std::chrono::seconds(10));
    if (!hello || hello->type != zem::tcp::kHello) throw std::runtime_error("no greeting from the host");
    connection_.listen("ZemQkBrService");
    connection_.listen("ZemQkBrAckSvc");
}

bool RawRequester::request(const RawRecord &record) { return connection_.send("ZemBrQkService", encode(record)); }

bool RawRequester::ack(const RawRecord &record) { return connection_.send("ZemBrQkAckSvc", encode(record)); }

std::optional<ReceivedRecord> RawRequester::next_record(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so skipped frames use up the same budget instead of restarting
    // the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = connection_.read_frame(left);
        if (!frame) return std::nullopt;
        if (frame->type != zem::tcp::kMessage) continue;
        zem::DecodedRecord decoded;
        if (!decoded.decode(frame->payload, kLargestChunk)) continue;
        ReceivedRecord record;
        record.channel = frame->channel;
        record.request_id = decoded->request_id;
        record.action = decoded->action;
        record.offset = decoded->offset;
        record.final = decoded->final;
        // Data is copied only when the pointer is non-null and the length positive; otherwise the
        // record keeps an empty vector.
        if (decoded->data && decoded->length > 0)
            record.data.assign(decoded->data, decoded->data + decoded->length);
        return record;
    }
}

std::vector<ReceivedRecord> RawRequester::drain(std::chrono::milliseconds quiet) {
    std::vector<ReceivedRecord> records;
    while (auto record = next_record(quiet)) records.push_back(std::move(*record));
    return records;
}

} // namespace zem::integration
