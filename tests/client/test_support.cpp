/*
 * Helpers that let the client tests scan a scratch directory for hidden entries, point a requester
 * at a fake service, filter the recorded messages, and play a host that answers a retrieve with
 * chunks inside a window. FileSender keeps its request's state between calls. A retrieve resets
 * that state and sends a first burst. Each matching acknowledgement frees one slot and sends more,
 * so the chunk stream is paced by acknowledgements.
 */
#include "test_support.h"

#include "wire/zem_request_data.h"

#include <filesystem>

namespace zem::test {

std::vector<std::string> ScratchDir::hidden_entries() const {
    std::vector<std::string> names;
    // Walks every level below the scratch path and keeps the full paths of entries whose name
    // starts with a dot.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path())) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] == '.') names.push_back(entry.path().string());
    }
    return names;
}

// A window of 0 leaves the choice to the host, as the store tests expect.
std::unique_ptr<Requester> connect_to(const FakeService &fake, int window, std::chrono::milliseconds timeout) {
    RequesterOptions options;
    options.url = fake.url();
    options.window = window; // the chunk size is the one the fake announces

    options.timeout = timeout;
    Result result;
    auto requester = Requester::connect(options, result);
    EXPECT_TRUE(requester) << result.message;
    return requester;
}

std::vector<Received> select(const std::vector<Received> &all, const std::string &channel, int action) {
    std::vector<Received> out;
    for (const auto &m : all)
        if (m.channel == channel && m.action == action) out.push_back(m);
    return out;
}

void FileSender::operator()(FakeService &fake, const Received &message) {
    if (message.channel == kRequestChannel && message.action == ZEM_RETRIEVE) {
        id_ = message.request_id;
        // An offset of zero or less starts from the beginning.
        position_ = message.offset > 0 ? static_cast<std::size_t>(message.offset) : 0;
        used_ = 0;
        first_ = true;
        done_ = false;
        burst(fake);
    } else if (message.channel == kAckChannel && message.request_id == id_ && message.action == ZEM_ACK) {
        // Each acknowledgement frees one slot of the window.
        --used_;
        if (!done_) {
            burst(fake);
            // Once the last chunk has gone out after an acknowledgement, a retrieve reply with
            // final 1 closes the request.
            if (done_) fake.reply(id_, ZEM_RETRIEVE, 1);
        }
    }
}

void FileSender::burst(FakeService &fake) {
    const std::size_t size = fake.buffer_size();
    const std::size_t end = std::min(content.size(), cut_at);
    while (!done_ && used_ < window) {
        // n is a full buffer or the remainder before end, and 0 once position_ reaches end.
        const std::size_t n = position_ < end ? std::min(size, end - position_) : 0;
        // With a buffer of 4 and 10 bytes, the chunks are 4, 4, 2, the short one final. With 8
        // bytes, an empty final chunk follows the two full ones. Reaching cut_at also ends the
        // stream.
        const bool final = n < size || position_ + n >= cut_at;
        // UINT64_MAX in announced means the real content size is announced.
        const std::uint64_t total = announced == UINT64_MAX ? content.size() : announced;
        // The pointer is clamped to the content's end, so an empty chunk past it still points
        // inside the string.
        fake.chunk(id_, content.data() + std::min(position_, content.size()), static_cast<int>(n), final ? 1 : 0,
                   first_ ? total : 0);
        first_ = false;
        // Empty chunks use no window slot.
        if (n > 0) ++used_;
        position_ += n;
        done_ = final;
    }
}

} // namespace zem::test
