#include "framing/frame_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zem::framing {

FrameInput::FrameInput(std::size_t read_block) : read_block_(read_block) {}

void FrameInput::divert_payloads(std::size_t from, std::size_t upto, PayloadSource source) {
    divert_from_ = from;
    divert_upto_ = upto;
    payload_source_ = std::move(source);
}

std::vector<std::uint8_t> FrameInput::take_payload() {
    if (!diverted_taken_) return {};
    diverted_taken_ = false;
    return std::exchange(diverted_, {});
}

std::uint32_t FrameInput::announced() const {
    return unread() >= 4 ? tcp::frame_body_length(buffer_.get() + start_) : 0;
}

std::span<std::uint8_t> FrameInput::room(std::size_t hold) {
    if (diverting_) return {diverted_.data() + diverted_have_, diverted_.size() - diverted_have_};
    const std::size_t unread = end_ - start_;
    if (unread == 0) start_ = end_ = 0;
    // The frame at the front must be able to complete; a length beyond the
    // limit is next()'s to report, not the buffer's to make room for.
    std::size_t front = 4;
    if (unread >= 4) front += std::min<std::size_t>(tcp::frame_body_length(buffer_.get() + start_), tcp::kMaxFrame);
    const std::size_t aim = std::max(front, hold);
    if (unread >= aim) return {};
    // Reads go on at the end while a quarter of a block fits there.
    const std::size_t wanted = std::min(read_block_ / 4, aim - unread);
    if (capacity_ - end_ < wanted) {
        // Room for the unread bytes and one more read, or for as many bytes
        // again as are here, whichever is more, but no more than aimed at.
        const std::size_t needed = unread + std::min(aim - unread, std::max(read_block_, unread));
        if (needed > capacity_) {
            auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
            if (unread) std::memcpy(larger.get(), buffer_.get() + start_, unread);
            buffer_ = std::move(larger);
            capacity_ = needed;
        } else if (unread) {
            std::memmove(buffer_.get(), buffer_.get() + start_, unread);
        }
        start_ = 0;
        end_ = unread;
    }
    return {buffer_.get() + end_, capacity_ - end_};
}

bool FrameInput::view_at(const std::uint8_t *at, std::uint32_t body, FrameView &frame) {
    if (body < 3) return false;
    const auto head = tcp::check_frame_head(at + 4, body);
    if (!head) return false;
    frame.type = head->type;
    frame.channel = {reinterpret_cast<const char *>(at + 7), head->name_length};
    frame.payload = {at + 7 + head->name_length, body - 3 - head->name_length};
    return true;
}

FrameInput::Next FrameInput::next(FrameView &frame, std::uint32_t longest_body) {
    if (diverting_) {
        if (diverted_have_ < diverted_.size()) return Next::partial;
        // The head is what buffer_ holds of the frame; the payload is whole.
        view_at(buffer_.get() + start_, static_cast<std::uint32_t>(end_ - start_ - 4), frame);
        frame.payload = {diverted_.data(), diverted_.size()};
        start_ = end_;
        diverting_ = false;
        diverted_taken_ = true;
        return Next::frame;
    }
    diverted_taken_ = false;
    const std::size_t unread = end_ - start_;
    if (unread < 4) return Next::partial;
    const std::uint8_t *at = buffer_.get() + start_;
    const std::uint32_t body = tcp::frame_body_length(at);
    // A type, a name length and a name of one byte at least.
    if (body < 4 || body > std::min(longest_body, tcp::kMaxFrame)) return Next::bad_length;
    if (unread >= 7 && !tcp::check_frame_head(at + 4, body)) return Next::malformed;
    if (unread - 4 < body) {
        divert(at, body);
        return Next::partial;
    }
    view_at(at, body, frame);
    start_ += 4 + body;
    return Next::frame;
}

// Starts reading the rest of a large message's payload into a buffer of its
// own, once its head is here; what came of the payload so far moves there.
void FrameInput::divert(const std::uint8_t *at, std::uint32_t body) {
    const std::size_t unread = end_ - start_;
    if (divert_from_ == 0 || unread < 7) return;
    const auto checked = tcp::check_frame_head(at + 4, body);
    if (!checked || checked->type != tcp::kMessage) return;
    const std::size_t head = 7 + checked->name_length;
    const std::size_t payload = body - 3 - checked->name_length;
    if (unread < head || payload < divert_from_ || payload > divert_upto_) return;
    diverted_ = payload_source_(payload);
    diverted_.resize(payload);
    diverted_have_ = unread - head;
    std::memcpy(diverted_.data(), at + head, diverted_have_);
    end_ = start_ + head;
    diverting_ = true;
}

void FrameInput::discard() {
    start_ = end_ = 0;
    diverting_ = diverted_taken_ = false;
    diverted_.clear();
}

void FrameInput::release() {
    discard();
    diverted_ = {};
    buffer_.reset();
    capacity_ = 0;
}

void FrameInput::shrink() {
    const std::size_t unread = end_ - start_;
    if (unread == capacity_) return;
    if (unread == 0) {
        release();
        return;
    }
    auto smaller = std::make_unique_for_overwrite<std::uint8_t[]>(unread);
    std::memcpy(smaller.get(), buffer_.get() + start_, unread);
    buffer_ = std::move(smaller);
    capacity_ = end_ = unread;
    start_ = 0;
}

} // namespace zem::framing
