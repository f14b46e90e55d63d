// The embedded TCP transport between zem-host and requesters.
//
// A connection carries frames in both directions:
//   u32 length (big-endian) of everything after it, at most ZEM_TCP_MAX_FRAME
//   u8  type   (one of the kinds below)
//   u16 channel name length (big-endian), 1..255, then the name (no NUL)
//   the payload (the rest of the frame; empty for LISTEN)
//
// The host speaks first: HELLO on channel "zem", whose payload is text lines
// "key=value\n" (version=1, auth=none|secret, buffer_size=N, window=N: the
// service's chunk size and retrieve window; short_chunks=1 when it reads
// short chunks, below). When auth is "secret" the requester sends AUTH
// (channel "zem", payload the secret) before anything else and the host
// answers READY; every other frame before a good AUTH is refused. The
// requester then sends LISTEN for every channel it wants to receive (the
// reply and data channels), and MESSAGE frames on the request and
// acknowledgement channels.
//
// Short chunks: a data record carries the whole chunk size in its data,
// zeros past its length; with short chunks its data count is its length
// instead and the rest is left out (wire/data_cut.h), so that a small file
// does not travel as a whole chunk. A host that announces short_chunks=1
// takes them; a requester that reads them too sends OPTIONS (channel "zem",
// payload "short_chunks=1\n") once it may send records, and receives them
// from then on. Either side may still send whole chunks.
//
// Each connection has request ids of its own: the host maps the request id
// (the first four bytes of a MESSAGE payload) of every message it receives to
// an id of its own and back on the way out. A message of the service reaches
// only the connection whose request it answers, and only when that
// connection listens on its channel; a message that answers no open
// connection reaches nobody.
//
// REFUSED (channel "zem", payload the reason in plain words) may come at any
// time, after which the host closes the connection: "host busy: ..." when the
// host serves as many connections as it may (the requester may try again
// later), "authentication failed" or "authentication required" otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem::tcp {

inline constexpr std::uint16_t kDefaultPort = 7468;
inline constexpr std::uint32_t kMaxFrame = 17u * 1024 * 1024; // 16 MiB chunk + headers

inline constexpr std::uint8_t kListen = 1;  // requester -> host: deliver this channel to me
inline constexpr std::uint8_t kMessage = 2; // both ways: one message of a channel
inline constexpr std::uint8_t kHello = 3;   // host -> requester: the first frame
inline constexpr std::uint8_t kRefused = 4; // host -> requester: why, then the host closes
inline constexpr std::uint8_t kAuth = 5;    // requester -> host: the shared secret
inline constexpr std::uint8_t kReady = 6;   // host -> requester: the secret was right
inline constexpr std::uint8_t kOptions = 7; // requester -> host: what it reads ("short_chunks=1")

// The channel name of HELLO, REFUSED, AUTH and READY.
inline constexpr std::string_view kControlChannel = "zem";
// The reasons of REFUSED frames start with this when the host is full.
inline constexpr std::string_view kBusyReason = "host busy";
// The longest secret: an AUTH frame before authentication may not be larger.
inline constexpr std::size_t kMaxSecret = 4096;
// The shortest secret zem-host serves with: a shorter one is found by trying.
inline constexpr std::size_t kMinHostSecret = 16;

struct Frame {
    std::uint8_t type = kMessage;
    std::string channel;
    std::vector<std::uint8_t> payload;
};

// Bytes in front of a frame's payload: the length prefix, the type, the name
// length and the channel name.
inline constexpr std::size_t frame_head_size(std::string_view channel) { return 4 + 1 + 2 + channel.size(); }

// Writes the bytes in front of a payload of `size` bytes into `out` (at
// least frame_head_size(channel) bytes) and returns their count; the
// payload follows them on the wire. The channel name is 1 to 255 bytes and
// the frame within kMaxFrame: the callers check.
inline std::size_t encode_frame_head(std::uint8_t type, std::string_view channel, std::size_t size,
                                     std::uint8_t *out) {
    const auto body = static_cast<std::uint32_t>(1 + 2 + channel.size() + size);
    out[0] = static_cast<std::uint8_t>(body >> 24);
    out[1] = static_cast<std::uint8_t>(body >> 16);
    out[2] = static_cast<std::uint8_t>(body >> 8);
    out[3] = static_cast<std::uint8_t>(body);
    out[4] = type;
    out[5] = static_cast<std::uint8_t>(channel.size() >> 8);
    out[6] = static_cast<std::uint8_t>(channel.size());
    for (std::size_t i = 0; i < channel.size(); ++i) out[7 + i] = static_cast<std::uint8_t>(channel[i]);
    return frame_head_size(channel);
}

// The bytes of one frame, length prefix included.
inline std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::string_view channel,
                                              const void *payload, std::size_t size) {
    std::vector<std::uint8_t> out(frame_head_size(channel) + size);
    const std::size_t head = encode_frame_head(type, channel, size, out.data());
    if (size) std::memcpy(out.data() + head, payload, size);
    return out;
}

// What a frame body (the bytes after the length prefix) starts with: its
// type and channel name; the payload is the rest of the body.
struct FrameHead {
    std::uint8_t type = kMessage;
    std::size_t name_length = 0;
};

// Checks the first three bytes of a body of body_length bytes (type and
// name length); nullopt when the frame is malformed: an unknown type, a
// name length of 0 or above 255 or beyond the body, or a LISTEN that would
// carry a payload.
inline std::optional<FrameHead> check_frame_head(const std::uint8_t head[3], std::size_t body_length) {
    FrameHead h;
    h.type = head[0];
    if (h.type < kListen || h.type > kOptions) return std::nullopt;
    h.name_length = (std::size_t(head[1]) << 8) | head[2];
    if (h.name_length == 0 || h.name_length > 255 || 3 + h.name_length > body_length) return std::nullopt;
    if (h.type == kListen && body_length != 3 + h.name_length) return std::nullopt;
    return h;
}

// A control frame (HELLO, REFUSED, AUTH, READY, OPTIONS) with a text payload.
inline std::vector<std::uint8_t> encode_control(std::uint8_t type, std::string_view text) {
    return encode_frame(type, kControlChannel, text.data(), text.size());
}

// Length of the frame body announced by a 4-byte prefix.
inline std::uint32_t frame_body_length(const std::uint8_t prefix[4]) {
    return (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
           (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
}

// Parses a frame body (the bytes after the length prefix); nullopt when it is
// malformed (unknown type, bad name length, empty name, LISTEN with a payload).
inline std::optional<Frame> decode_frame_body(std::vector<std::uint8_t> body) {
    if (body.size() < 3) return std::nullopt;
    const auto head = check_frame_head(body.data(), body.size());
    if (!head) return std::nullopt;
    Frame f;
    f.type = head->type;
    const std::size_t name_len = head->name_length;
    f.channel.assign(reinterpret_cast<const char *>(body.data() + 3), name_len);
    // The payload keeps the body's storage: a large frame is not copied.
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(3 + name_len));
    f.payload = std::move(body);
    return f;
}

inline std::optional<Frame> decode_frame_body(const std::uint8_t *body, std::size_t size) {
    return decode_frame_body(std::vector<std::uint8_t>(body, body + size));
}

// The value of `key` in a HELLO payload ("key=value" lines); empty when absent.
inline std::string hello_value(std::string_view hello, std::string_view key) {
    while (!hello.empty()) {
        const auto end = hello.find('\n');
        const std::string_view line = hello.substr(0, end);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        if (end == std::string_view::npos) break;
        hello.remove_prefix(end + 1);
    }
    return {};
}

} // namespace zem::tcp
