// How a message goes into a MESSAGE frame: the frame's head, then the
// message, with a data chunk cut down to its length when the reader takes
// short chunks (wire/data_cut.h).
#pragma once

#include "wire/data_cut.h"
#include "zem/tcp_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zem::framing {

struct MessageFrame {
    std::size_t head = 0;               // bytes in front of the payload
    std::size_t payload = 0;            // bytes of the payload on the wire
    std::optional<wire::DataCut> cut;   // how a data chunk is cut, when it is
    std::size_t size() const { return head + payload; }
    // Payload bytes that differ from the message's (its data count), after
    // which the rest is the message's own bytes.
    std::size_t rewritten() const { return cut ? cut->count_at + 4 : 0; }
};

// Lays out a message of `size` bytes on `channel`.
inline MessageFrame message_frame(std::string_view channel, const void *message, std::size_t size,
                                  bool short_chunks) {
    MessageFrame frame;
    frame.head = tcp::frame_head_size(channel);
    if (short_chunks) frame.cut = wire::data_cut(static_cast<const std::uint8_t *>(message), size);
    frame.payload = frame.cut ? frame.cut->size : size;
    return frame;
}

// Writes the frame's head and its payload's first `payload_bytes` bytes
// (at least frame.rewritten(), at most frame.payload) into `out`; the
// padding behind a cut chunk's data is zeros.
inline void write_message_frame(const MessageFrame &frame, std::string_view channel, const void *message,
                                std::size_t payload_bytes, std::uint8_t *out) {
    tcp::encode_frame_head(tcp::kMessage, channel, frame.payload, out);
    std::uint8_t *payload = out + frame.head;
    if (payload_bytes) std::memcpy(payload, message, payload_bytes);
    if (!frame.cut) return;
    wire::put_data_count(*frame.cut, payload);
    const std::size_t data_end = frame.cut->count_at + 4 + frame.cut->count;
    for (std::size_t i = data_end; i < payload_bytes; ++i) payload[i] = 0;
}

} // namespace zem::framing
