// The frames of a byte stream, parsed where they lie.
//
// Both ends of the TCP transport read this way: a read puts what the
// socket holds behind the unread bytes, and every complete frame among them
// is taken without a copy, its channel and payload lent from the buffer.
// The buffer grows only with the bytes that arrive (a frame that announces
// 16 MiB gets room as its bytes come, never ahead of them), and only as far
// as the caller lets it hold unread bytes.
#pragma once

#include "zem/tcp_frame.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zem::framing {

// A received frame; what it points at lasts until the next room() or
// discard().
struct FrameView {
    std::uint8_t type = tcp::kMessage;
    std::string_view channel;
    std::span<const std::uint8_t> payload;
};

class FrameInput {
public:
    enum class Next {
        frame,      // one was taken
        partial,    // the next one is not complete yet
        bad_length, // the next one announces too few or too many bytes (announced())
        malformed,  // the next one has an unknown type or a bad channel name
    };

    // `read_block`: the bytes one read may bring at least.
    explicit FrameInput(std::size_t read_block);

    // A buffer for a payload of the given size, to be resized to it.
    using PayloadSource = std::function<std::vector<std::uint8_t>(std::size_t)>;
    // From now on the payload of a MESSAGE of `from` to `upto` bytes is read
    // straight into a buffer from `source` once the frame's head is here,
    // instead of into this input's buffer: the caller takes it with
    // take_payload() and copies nothing. That buffer has the payload's size
    // before its bytes come: `upto` bounds what a frame's head alone costs.
    void divert_payloads(std::size_t from, std::size_t upto, PayloadSource source);
    // The payload of the frame next() just gave, when it was diverted
    // (empty otherwise).
    std::vector<std::uint8_t> take_payload();

    // Where the next read puts its bytes: behind the unread ones, after
    // moving them to the start or into a larger buffer when the free room
    // has become small. The buffer grows towards the frame at the front
    // (twice the bytes it holds at most, so that a large frame is copied
    // about once more) and, beyond it, towards `hold` unread bytes. Empty
    // when it holds that many and the frame at the front is complete.
    std::span<std::uint8_t> room(std::size_t hold);
    // The read put `n` bytes at the start of room().
    void received(std::size_t n) { (diverting_ ? diverted_have_ : end_) += n; }

    // Takes the next frame when it is complete and well formed. A frame
    // whose length prefix or head is wrong is reported as soon as those
    // bytes are here, and stays where it is. `longest_body` caps the
    // length a frame may announce.
    Next next(FrameView &frame, std::uint32_t longest_body = tcp::kMaxFrame);
    // The body length announced by the frame at the front (0 before its
    // prefix is here).
    std::uint32_t announced() const;

    // Bytes received and not taken: the start of a frame, or frames not
    // yet taken.
    std::size_t unread() const { return end_ - start_ + (diverting_ ? diverted_have_ : 0); }
    // Calls `found` with every complete frame not yet taken, oldest first,
    // without taking it, until it returns true; whether it did.
    template <typename Found> bool any(Found found) const;
    // Drops the unread bytes.
    void discard();
    // Drops the unread bytes and frees the buffer.
    void release();
    // Keeps the unread bytes in a buffer of just their size (none when
    // there are none): a reader that waits holds no room for reads.
    void shrink();
    // Bytes the buffers hold room for.
    std::size_t capacity() const { return capacity_ + diverted_.capacity(); }

private:
    // Parses the frame at `at` (4 + body bytes present); false when malformed.
    static bool view_at(const std::uint8_t *at, std::uint32_t body, FrameView &frame);
    void divert(const std::uint8_t *at, std::uint32_t body);

    std::size_t read_block_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0; // the first unread byte
    std::size_t end_ = 0;   // past the last received byte

    // A diverted payload: its frame's head stays in buffer_ (ending at
    // end_), its bytes go into diverted_ until it holds them all.
    std::size_t divert_from_ = 0; // 0: never
    std::size_t divert_upto_ = 0;
    PayloadSource payload_source_;
    std::vector<std::uint8_t> diverted_;
    std::size_t diverted_have_ = 0;
    bool diverting_ = false; // a payload is on its way into diverted_
    bool diverted_taken_ = false; // next() gave the frame of diverted_
};

template <typename Found> bool FrameInput::any(Found found) const {
    for (std::size_t at = start_; end_ - at >= 4;) {
        const std::uint32_t body = tcp::frame_body_length(buffer_.get() + at);
        if (body > tcp::kMaxFrame || end_ - at - 4 < body) return false;
        FrameView frame;
        if (!view_at(buffer_.get() + at, body, frame)) return false;
        if (found(frame)) return true;
        at += 4 + body;
    }
    return false;
}

} // namespace zem::framing
