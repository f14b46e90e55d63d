// The message transport between a requester and zem-host: named channels
// carrying opaque payloads. The requester listens on the data and reply
// channels and sends on the request and acknowledgement channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zem {

// One message as it arrived: the channel it came on and its bytes, which
// the message holds in `payload`, or which the transport lends where it
// received them (`lent`, valid until the next call on the transport).
struct Message {
    std::string channel;
    std::vector<std::uint8_t> payload;
    std::span<const std::uint8_t> lent;

    std::span<const std::uint8_t> bytes() const {
        return lent.data() ? lent : std::span<const std::uint8_t>(payload);
    }
};

// What a transport call ended with. `text` says what went wrong in words.
// `refused`: the host turned the requester away (authentication); `closed`
// covers every other end of the connection, a busy host's answer included.
// A NATS server's refusals have kinds of their own: it refused the
// credentials (`authentication`), forbids a subject (`authorization`), TLS
// was required and failed (`tls`), or nothing listens on the subject a
// request went to (`no_host`).
struct TransportStatus {
    enum Kind { ok, timeout, closed, refused, authentication, authorization, tls, no_host };
    Kind kind = ok;
    std::string text;

    static TransportStatus success() { return {}; }
    static TransportStatus failure(std::string why) { return {closed, std::move(why)}; }
    explicit operator bool() const { return kind == ok; }
};

// What a host announced of its service when the connection opened; 0 for
// what it did not announce (or a transport that carries no announcement).
struct HostAnnouncement {
    int buffer_size = 0; // the host's zem_buffer_size
    int window = 0;      // the host's zem_window_size
};

// A transport is used by one thread at a time. Messages of every channel it
// listens on arrive in one ordered stream.
class Transport {
public:
    virtual ~Transport() = default;

    // Starts delivery of the messages of a channel; effective on return.
    virtual TransportStatus listen(const std::string &channel) = 0;
    // Sends one message; waits at most `timeout` for room to send it. A
    // transport may hold a small message back and write it with others,
    // at the latest before it waits for anything; a failure to write it
    // shows at that call.
    virtual TransportStatus send(const std::string &channel, const void *data, std::size_t size,
                                 std::chrono::milliseconds timeout) = 0;
    // Waits at most `timeout` for the next message; bytes it lends last until
    // the next call on the transport. A transport may drop messages whose
    // first four bytes (the request id, big-endian) are outside the ids set
    // with `expect`.
    virtual TransportStatus receive(Message &out, std::chrono::milliseconds timeout) = 0;
    // Writes what send held back; waits at most `timeout` for room.
    virtual TransportStatus flush(std::chrono::milliseconds timeout) {
        (void)timeout;
        return TransportStatus::success();
    }
    // The requests whose messages are wanted: ids first to last, counted
    // as they are given out (after INT32_MAX comes 1); first 0: all.
    virtual void expect(std::int32_t first, std::int32_t last) {
        (void)first;
        (void)last;
    }
    // Whether a wait for the next message may first watch for it a short
    // while, keeping the processor, before it sleeps (off until set): right
    // while messages follow each other closely and this thread has work
    // with each, wrong while another thread needs the processor.
    virtual void watch_before_sleeping(bool allowed) { (void)allowed; }
    // Where the transport is connected, for messages ("tcp://127.0.0.1:7468").
    virtual std::string peer() const = 0;
    // What the host announced; a transport that greets on connecting (TCP)
    // knows it from then on, another asks in `discover`.
    virtual HostAnnouncement announced() const { return {}; }
    // Asks the host that serves `subject` (its zem_ps_subject; empty for
    // none) what it announces, where the transport does not learn it on
    // connecting. A failure only when the transport can tell that no host
    // serves the subject; a host that does not answer leaves announced()
    // empty.
    virtual TransportStatus discover(const std::string &subject, std::chrono::milliseconds timeout) {
        (void)subject;
        (void)timeout;
        return TransportStatus::success();
    }
};

} // namespace zem
