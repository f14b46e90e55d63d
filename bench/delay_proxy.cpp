// A TCP relay on loopback that holds every byte for a fixed time in each
// direction: a slow link for bench/compare.sh --sweep where the kernel has no
// netem queueing discipline. It models the round trip a transfer's window has
// to cover, not a link's bandwidth or loss.
//
//   delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT and relays each connection to
// 127.0.0.1:TARGET_PORT. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side but not yet written to the other. The bound
// stands for a link's buffer: a reader waits while it is full.
constexpr std::size_t kQueueLimit = 64u << 20;
// Each read asks for up to 256 KiB, so queued_ can pass kQueueLimit by less than one read before
// the reader waits.
constexpr std::size_t kReadSize = 256u << 10;

// One read's bytes and the earliest time they may be sent: with a 200 ms delay, bytes read at t
// leave no sooner than t + 200 ms.
struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the reading side ended
};

// One direction of a connection: the reader pushes pieces under mutex_, the writer pops them in
// order and sleeps until each is due. Every due time is the read time plus the same delay, so
// queue order is due order.
class DelayedPipe {
public:
    DelayedPipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {}

    // The writer starts before the first read; run returns once the writer has sent the end marker
    // or both loops have stopped after a failed send.
    void run() {
        std::thread writer([this] { write_loop(); });
        read_loop();
        writer.join();
    }

private:
    void read_loop() {
        for (;;) {
            // A fresh buffer for each read, moved into its piece; shrink_to_fit asks to free the
            // unused tail so memory follows the bytes actually read.
            std::vector<char> buffer(kReadSize);
            const ssize_t n = ::read(from_, buffer.data(), buffer.size());
            // EINTR retries; 0 and every other error become an empty piece, the end marker.
            if (n < 0 && errno == EINTR) continue;
            buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            buffer.shrink_to_fit();
            std::unique_lock lock(mutex_);
            // Waits while kQueueLimit or more bytes wait to be sent; a failed send wakes it to
            // stop.
            changed_.wait(lock, [&] { return queued_ < kQueueLimit || failed_; });
            // After a failure nothing more is queued; the writer has already returned.
            if (failed_) return;
            // The writer subtracts a piece's size only after sending it.
            queued_ += buffer.size();
            const bool end = buffer.empty();
            queue_.push_back(Piece{Clock::now() + delay_, std::move(buffer)});
            changed_.notify_all();
            // The end marker is delayed like data, so the half-close also reaches the far side one
            // delay later.
            if (end) return;
        }
    }

    void write_loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            // The lock is released before sleeping, so the reader keeps queuing during the delay.
            changed_.wait(lock, [&] { return !queue_.empty(); });
            Piece piece = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // A due time already past returns at once, so a backlog goes out with no extra wait.
            std::this_thread::sleep_until(piece.due);
            // Half-closes the target's sending side so its peer sees end of stream, while the
            // opposite pipe can still carry data.
            if (piece.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            if (!write_all(piece.bytes)) {
                // The far side is gone: stop reading too, so both ends close.
                lock.lock();
                failed_ = true;
                changed_.notify_all();
                lock.unlock();
                ::shutdown(from_, SHUT_RD);
                return;
            }
            lock.lock();
            // Bytes count against the limit until sent, so a slow far side holds the reader back.
            queued_ -= piece.bytes.size();
            changed_.notify_all();
        }
    }

    bool write_all(const std::vector<char>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL: a closed peer gives EPIPE instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(to_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A failed send, or one that sent 0 bytes, ends the pipe.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int from_;
    int to_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::size_t queued_ = 0;
    bool failed_ = false;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One thread per connection: each direction gets its own DelayedPipe, up on a new thread and down
// on this one. Both descriptors close only after both pipes end, because each pipe uses both.
void relay(int client, int target_port, std::chrono::milliseconds delay) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(target_port);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("delay_proxy: connect");
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    // Nagle is turned off on both sockets so a piece goes out when due instead of waiting to
    // coalesce.
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    DelayedPipe up(client, server, delay);
    DelayedPipe down(server, client, delay);
    // The lambda holds up by reference; the join below keeps up alive until its run returns.
    std::thread upstream([&] { up.run(); });
    down.run();
    upstream.join();
    ::close(server);
    ::close(client);
}

// Returns -1 for an empty or partly numeric text, a negative value or one over max: "8080x" and
// "70000" give -1.
int parse(const char* text, int max) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= max ? static_cast<int>(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Ports take 0 to 65535; the delay takes 0 to 60000 ms.
    const int listen_port = argc == 4 ? parse(argv[1], 65535) : -1;
    const int target_port = argc == 4 ? parse(argv[2], 65535) : -1;
    const int delay_ms = argc == 4 ? parse(argv[3], 60000) : -1;
    if (listen_port < 0 || target_port < 0 || delay_ms < 0) {
        std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(listen_port);
    // Backlog of 64 pending connections.
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            // EINTR and ECONNABORTED retry; any other accept error ends the program with status 1.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("delay_proxy: accept");
            return 1;
        }
        // Detached: relay closes its own descriptors, and main never waits for a connection.
        std::thread(relay, client, target_port, std::chrono::milliseconds(delay_ms)).detach();
    }
}
