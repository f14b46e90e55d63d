// Raw NATS throughput, the ceiling for zem over NATS: one publisher connection
// sends COUNT messages of SIZE bytes to one subject, one subscriber connection
// receives them, and the program prints the subscriber's MiB/s.
//
//   nats_pubsub URL SIZE COUNT [TIMEOUT_SECONDS [SOURCE DEST]]
//
// With SOURCE and DEST the publisher reads each message from SOURCE and the
// subscriber writes it to DEST and syncs DEST after the last one: the work of
// a file transfer over NATS with nothing else, as socat's figure is for TCP.
// The clock runs from the first publish to the arrival (and, with DEST, the
// sync) of the last message.
// Exit status 0 when every message arrived, 1 when some were dropped or the
// wait timed out, 2 on bad arguments or when the server cannot be reached.
#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Receiver {
    std::mutex mutex;
    std::condition_variable done;
    std::int64_t expected = 0;
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
    int dest = -1;
    int write_error = 0;
    Clock::time_point last;
};

// Writes all of data, or returns errno.
int write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* receiver = static_cast<Receiver*>(closure);
    const int length = natsMsg_GetDataLength(msg);
    // Only this thread writes the file; the lock guards the counters.
    int error = 0;
    if (receiver->dest >= 0)
        error = write_all(receiver->dest, natsMsg_GetData(msg), static_cast<std::size_t>(length));
    natsMsg_Destroy(msg);
    std::lock_guard lock(receiver->mutex);
    if (error != 0 && receiver->write_error == 0) receiver->write_error = error;
    ++receiver->messages;
    receiver->bytes += length;
    if (receiver->messages == receiver->expected) {
        if (receiver->dest >= 0 && ::fsync(receiver->dest) != 0 && receiver->write_error == 0)
            receiver->write_error = errno;
        receiver->last = Clock::now();
        receiver->done.notify_one();
    }
}

bool parse_count(const char* text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

bool failed(natsStatus status, const char* what) {
    if (status == NATS_OK) return false;
    std::fprintf(stderr, "nats_pubsub: %s: %s\n", what, natsStatus_GetText(status));
    return true;
}

// Connections, the subscription and the files, released on every path.
struct Session {
    natsConnection* publisher = nullptr;
    natsConnection* subscriber = nullptr;
    natsSubscription* subscription = nullptr;
    int source = -1;
    int dest = -1;
    ~Session() {
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(publisher);
        natsConnection_Destroy(subscriber);
        nats_Close();
        if (source >= 0) ::close(source);
        if (dest >= 0) ::close(dest);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size = 0;
    std::int64_t count = 0;
    std::int64_t timeout_s = 120;
    if ((argc != 4 && argc != 5 && argc != 7) || !parse_count(argv[2], 1, 64 << 20, size) ||
        !parse_count(argv[3], 1, INT32_MAX, count) ||
        (argc >= 5 && !parse_count(argv[4], 1, 86400, timeout_s))) {
        std::fprintf(stderr, "usage: nats_pubsub URL SIZE COUNT [TIMEOUT_SECONDS [SOURCE DEST]]\n");
        return 2;
    }
    const std::string subject = "zem_bench_pubsub_" + std::to_string(getpid());
    std::vector<char> payload(static_cast<std::size_t>(size), 'z');

    Receiver receiver;
    receiver.expected = count;
    Session session;
    if (argc == 7) {
        session.source = ::open(argv[5], O_RDONLY | O_CLOEXEC);
        session.dest = ::open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (session.source < 0 || session.dest < 0) {
            std::fprintf(stderr, "nats_pubsub: cannot open %s: %s\n", session.source < 0 ? argv[5] : argv[6],
                         std::strerror(errno));
            return 2;
        }
        receiver.dest = session.dest;
    }
    if (failed(natsConnection_ConnectTo(&session.subscriber, argv[1]), "subscriber connect") ||
        failed(natsConnection_ConnectTo(&session.publisher, argv[1]), "publisher connect"))
        return 2;
    if (size > natsConnection_GetMaxPayload(session.publisher)) {
        std::fprintf(stderr, "nats_pubsub: %lld bytes exceed the server's maximum payload\n",
                     static_cast<long long>(size));
        return 2;
    }
    // Without raised limits the library drops a burst beyond 65536 messages or
    // 64 MiB as a slow consumer; the flush makes sure the server knows the
    // subscription before the first message is published.
    if (failed(natsConnection_Subscribe(&session.subscription, session.subscriber, subject.c_str(),
                                        on_message, &receiver),
               "subscribe") ||
        failed(natsSubscription_SetPendingLimits(session.subscription, -1, -1), "pending limits") ||
        failed(natsConnection_FlushTimeout(session.subscriber, 10000), "subscriber flush"))
        return 2;

    const auto start = Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
        ssize_t length = size;
        // The source's end makes the last message short; past it, a message is empty.
        if (session.source >= 0 && (length = ::pread(session.source, payload.data(), payload.size(), i * size)) < 0) {
            std::fprintf(stderr, "nats_pubsub: cannot read %s: %s\n", argv[5], std::strerror(errno));
            return 1;
        }
        if (failed(natsConnection_Publish(session.publisher, subject.c_str(), payload.data(),
                                          static_cast<int>(length)),
                   "publish"))
            return 1;
    }
    // The library buffers publishes; the flush sends what is left and waits
    // until the server has read all of it.
    if (failed(natsConnection_FlushTimeout(session.publisher, timeout_s * 1000), "publisher flush"))
        return 1;

    std::unique_lock lock(receiver.mutex);
    const bool complete = receiver.done.wait_for(lock, std::chrono::seconds(timeout_s), [&] {
        return receiver.messages == receiver.expected;
    });
    const std::int64_t messages = receiver.messages;
    const std::int64_t bytes = receiver.bytes;
    const auto last = receiver.last;
    const int write_error = receiver.write_error;
    lock.unlock();

    std::int64_t dropped = 0;
    natsSubscription_GetDropped(session.subscription, &dropped);
    if (!complete) {
        std::fprintf(stderr, "nats_pubsub: %lld of %lld messages arrived (%lld dropped)\n",
                     static_cast<long long>(messages), static_cast<long long>(count),
                     static_cast<long long>(dropped));
        return 1;
    }
    if (write_error != 0) {
        std::fprintf(stderr, "nats_pubsub: cannot write %s: %s\n", argv[6], std::strerror(write_error));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("%.1f MiB/s  (%lld messages of %lld bytes in %.3f s)\n",
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds,
                static_cast<long long>(count), static_cast<long long>(size), seconds);
    return 0;
}
