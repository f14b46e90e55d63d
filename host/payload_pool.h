// Buffers of received payloads kept for the next message.
//
// A transport reads a message into a buffer on its own thread and the
// service thread frees it once handled: a stream of chunks would make the
// allocator grow and shrink its heap for every burst (fresh pages faulted
// in, then given back). The service thread gives each buffer back instead,
// and the next message of at least `smallest` bytes is read into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zem::host {

// What the transports keep: buffers of chunk-sized messages (not of
// acknowledgements), up to 8 MiB, freed once unused for a while.
inline constexpr std::size_t kPooledPayload = 4 * 1024;
inline constexpr std::size_t kMaxPooledPayloads = 8 * 1024 * 1024;

class PayloadPool {
public:
    // Keeps buffers of at least `smallest` bytes, at most `most` bytes of
    // them together.
    PayloadPool(std::size_t smallest, std::size_t most) : smallest_(smallest), most_(most) {}

    // A buffer to read `size` bytes into: one kept, or a new one.
    std::vector<std::uint8_t> take(std::size_t size) {
        if (size >= smallest_) {
            std::lock_guard lock(mutex_);
            used_ = true;
            if (!free_.empty()) {
                auto payload = std::move(free_.back());
                free_.pop_back();
                kept_ -= payload.capacity();
                return payload;
            }
        }
        return {};
    }
    // A buffer keeps its size: resized to the size of the next payload of
    // that size, it is not filled with zeros first.
    void give_back(std::vector<std::uint8_t> &&payload) {
        if (payload.capacity() < smallest_) return;
        std::lock_guard lock(mutex_);
        if (kept_ + payload.capacity() > most_) return;
        kept_ += payload.capacity();
        free_.push_back(std::move(payload));
    }

    // Frees the buffers when none was taken since the last call.
    void release_unused() {
        std::vector<std::vector<std::uint8_t>> unused;
        std::lock_guard lock(mutex_);
        if (!std::exchange(used_, false)) {
            unused.swap(free_);
            kept_ = 0;
        }
    }

private:
    const std::size_t smallest_;
    const std::size_t most_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t kept_ = 0;
    bool used_ = false;
};

} // namespace zem::host
