#include "client/tcp_transport.h"

#include "extensions/shown_text.h"
#include "framing/message_frame.h"
#include "zem/tcp_frame.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zem {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes received but not yet taken are capped: a host that floods a
// requester cannot grow its memory without bound.
constexpr std::size_t kMaxBufferedInput = 64u * 1024 * 1024;
// Room the input buffer keeps for one read beyond the frame it receives.
constexpr std::size_t kReadBlock = 256 * 1024;
// Messages up to this size are held back and written with the ones that
// follow, at the latest before the transport waits for anything.
constexpr std::size_t kHeldMessage = 64 * 1024;
// Held-back output is written once it holds this many bytes, or once this
// many bytes of messages were handed out since it began to fill (so that
// acknowledgements do not wait behind a long run of received chunks).
constexpr std::size_t kHeldOutput = 256 * 1024;

// A wait for input watches the socket this long before it sleeps. Over a
// fast link the next frame comes within it, and a thread that sleeps is
// woken for each one, which costs more than the watch where waking means an
// interrupt to another processor (a virtual machine's above all). A watch
// that finds nothing stops the next ones until a wait ends this soon again,
// so that a slow link costs one watch, not one per frame.
constexpr auto kWatch = std::chrono::microseconds(500);

// A number HELLO announces; 0 when it is absent or not a positive int.
int announced_number(const std::string &hello, std::string_view key) {
    const std::string text = tcp::hello_value(hello, key);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// A non-blocking connect that gives up at the deadline. -1 with `error` set.
int connect_one(const addrinfo *ai, Clock::time_point deadline, std::string &error) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, remaining_ms(deadline));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        error = "no answer within the timeout";
        ::close(fd);
        return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
        error = std::strerror(rc < 0 ? errno : (so_error ? so_error : errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<TcpTransport> TcpTransport::connect(const std::string &host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout, const std::string &secret,
                                                    TransportStatus &status) {
    const bool v6 = host.find(':') != std::string::npos;
    const std::string peer = "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (gai != 0) {
        status = TransportStatus::failure("cannot resolve " + host + ": " + ::gai_strerror(gai));
        return nullptr;
    }
    const auto deadline = Clock::now() + timeout;
    std::string why = "no address";
    int fd = -1;
    for (const addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) fd = connect_one(ai, deadline, why);
    ::freeaddrinfo(list);
    if (fd < 0) {
        status = TransportStatus::failure("cannot connect to " + peer + ": " + why + " (is zem-host running?)");
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<TcpTransport> transport(new TcpTransport(fd, peer));
    status = transport->greet(secret, deadline);
    if (!status) {
        status.text = peer + ": " + status.text;
        return nullptr;
    }
    return transport;
}

template <typename Done>
TransportStatus TcpTransport::wait_until(Done done, Clock::time_point deadline, const char *what) {
    for (;;) {
        // Nothing listens yet: a message before the greeting ends has no reader.
        Message ignored;
        while (next_frame(ignored)) {
        }
        if (!status_) return status_;
        if (done()) return TransportStatus::success();
        pollfd p{fd_, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0) return TransportStatus::failure(std::string("no ") + what + " from the host within the timeout");
        const int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno != EINTR) {
            status_ = TransportStatus::failure(std::string("poll: ") + std::strerror(errno));
            return status_;
        }
        if (rc > 0) read_available();
    }
}

TransportStatus TcpTransport::greet(const std::string &secret, Clock::time_point deadline) {
    TransportStatus st = wait_until([this] { return greeted_; }, deadline, "greeting (HELLO)");
    if (!st) return st;
    if (auth_ != "none") {
        if (auth_ != "secret")
            return TransportStatus::failure("the host asks for authentication of an unknown kind \"" + auth_ + "\"");
        if (secret.empty()) return {TransportStatus::refused, "the host requires a secret (--secret-file)"};
        hold(tcp::kAuth, std::string(tcp::kControlChannel), secret.data(), secret.size());
        st = write_out(nullptr, 0, deadline);
        if (!st) return st;
        st = wait_until([this] { return ready_; }, deadline, "answer to the secret (READY)");
        if (!st) return st;
    }
    // Short chunks both ways when the host reads them too; the frame goes
    // out with the first LISTEN.
    if (short_chunks_) {
        static constexpr std::string_view kShortChunks = "short_chunks=1\n";
        hold(tcp::kOptions, std::string(tcp::kControlChannel), kShortChunks.data(), kShortChunks.size());
    }
    return st;
}

TcpTransport::TcpTransport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)), input_(kReadBlock) {}

TcpTransport::~TcpTransport() {
    // What was held back (a terminate, say) still goes out, briefly.
    if (status_ && !output_.empty()) write_out(nullptr, 0, Clock::now() + std::chrono::seconds(1));
    ::close(fd_);
}

TransportStatus TcpTransport::listen(const std::string &channel) {
    if (!status_) return status_;
    hold(tcp::kListen, channel, nullptr, 0);
    return write_out(nullptr, 0, Clock::now() + std::chrono::seconds(30));
}

TransportStatus TcpTransport::send(const std::string &channel, const void *data, std::size_t size,
                                   std::chrono::milliseconds timeout) {
    if (!status_) return status_;
    if (channel.empty() || channel.size() > 255 || size + 3 + channel.size() > tcp::kMaxFrame)
        return TransportStatus::failure("message too large for a frame");
    const auto frame = framing::message_frame(channel, data, size, short_chunks_);
    const std::size_t at = output_.size();
    if (frame.payload <= kHeldMessage) {
        output_.resize(at + frame.size());
        framing::write_message_frame(frame, channel, data, frame.payload, output_.data() + at);
        if (output_.size() < kHeldOutput) return TransportStatus::success();
        return write_out(nullptr, 0, Clock::now() + timeout);
    }
    // A large message goes out from where it lies, behind its frame's head
    // (and a chunk's rewritten data count).
    const std::size_t rewritten = frame.rewritten();
    output_.resize(at + frame.head + rewritten);
    framing::write_message_frame(frame, channel, data, rewritten, output_.data() + at);
    return write_out(static_cast<const std::uint8_t *>(data) + rewritten, frame.payload - rewritten,
                     Clock::now() + timeout);
}

TransportStatus TcpTransport::flush(std::chrono::milliseconds timeout) {
    if (!status_ || output_.empty()) return status_;
    return write_out(nullptr, 0, Clock::now() + timeout);
}

void TcpTransport::hold(std::uint8_t type, const std::string &channel, const void *data, std::size_t size) {
    const std::size_t at = output_.size();
    output_.resize(at + tcp::frame_head_size(channel) + size);
    const std::size_t head = tcp::encode_frame_head(type, channel, size, output_.data() + at);
    if (size) std::memcpy(output_.data() + at + head, data, size);
}

TransportStatus TcpTransport::write_out(const void *data, std::size_t size, Clock::time_point deadline) {
    if (!status_) return status_;
    iovec pieces[2] = {{output_.data(), output_.size()}, {const_cast<void *>(data), data ? size : 0}};
    std::size_t first = 0;
    while (first < 2) {
        if (pieces[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = 2 - first;
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n > 0) {
            for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < 2;) {
                const std::size_t step = std::min(left, pieces[first].iov_len);
                pieces[first].iov_base = static_cast<std::uint8_t *>(pieces[first].iov_base) + step;
                pieces[first].iov_len -= step;
                left -= step;
                if (pieces[first].iov_len == 0) ++first;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const std::string why = std::string("connection to the host lost: ") + std::strerror(errno);
            // The host may have said why it closed: read what is left.
            read_available();
            lost(why);
            return status_;
        }
        // While the host's side is full, keep reading what it sends so that
        // neither side waits for the other.
        pollfd p{fd_, POLLOUT, 0};
        if (input_.unread() < kMaxBufferedInput) p.events |= POLLIN;
        const int wait = remaining_ms(deadline);
        if (wait == 0) return {TransportStatus::timeout, "the host does not take messages"};
        const int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno != EINTR) {
            status_ = TransportStatus::failure(std::string("poll: ") + std::strerror(errno));
            return status_;
        }
        if (rc > 0 && (p.revents & POLLIN) && !read_available(true)) return status_;
    }
    output_.clear();
    handed_out_ = 0;
    return TransportStatus::success();
}

bool TcpTransport::read_available(bool backlog) {
    for (;;) {
        // The frame at the front always fits whole; frames behind it wait
        // in the socket until it is taken, except while a write waits: then
        // everything the host sends is read, up to a limit.
        const auto room = input_.room(backlog ? kMaxBufferedInput : kReadBlock);
        if (room.empty()) return true;
        const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        if (n > 0) {
            input_.received(static_cast<std::size_t>(n));
            // Less than asked for: the socket has nothing more just now.
            if (static_cast<std::size_t>(n) < room.size()) return true;
            continue;
        }
        if (n == 0) {
            lost("the host closed the connection");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        lost(std::string("connection to the host lost: ") + std::strerror(errno));
        return false;
    }
}

void TcpTransport::lost(const std::string &why) {
    if (!status_) return;
    // A REFUSED frame not yet taken says better why the host closed.
    const bool said = input_.any([this](const framing::FrameView &frame) {
        if (frame.type != tcp::kRefused) return false;
        refused(std::string(reinterpret_cast<const char *>(frame.payload.data()), frame.payload.size()));
        return true;
    });
    if (!said) status_ = TransportStatus::failure(why);
}

void TcpTransport::refused(std::string reason) {
    if (reason.empty()) reason = "no reason given";
    if (reason.rfind(tcp::kBusyReason, 0) == 0) {
        status_ = TransportStatus::failure(text::escaped(reason) + "; try again later");
    } else {
        status_ = {TransportStatus::refused, "the host refused the connection: " + text::escaped(reason) +
                                                 " (is --secret-file the host's secret?)"};
    }
}

bool TcpTransport::next_frame(Message &out) {
    for (;;) {
        framing::FrameView frame;
        switch (input_.next(frame)) {
        case framing::FrameInput::Next::partial: return false;
        case framing::FrameInput::Next::bad_length:
            status_ = TransportStatus::failure(input_.announced() > tcp::kMaxFrame
                                                   ? "the host sent a frame larger than the limit"
                                                   : "the host sent a malformed frame");
            return false;
        case framing::FrameInput::Next::malformed:
            status_ = TransportStatus::failure("the host sent a malformed frame");
            return false;
        case framing::FrameInput::Next::frame: break;
        }
        const auto text = [&] {
            return std::string(reinterpret_cast<const char *>(frame.payload.data()), frame.payload.size());
        };
        if (frame.type == tcp::kHello) {
            const std::string hello = text();
            greeted_ = true;
            auth_ = tcp::hello_value(hello, "auth");
            announced_.buffer_size = announced_number(hello, "buffer_size");
            announced_.window = announced_number(hello, "window");
            short_chunks_ = tcp::hello_value(hello, "short_chunks") == "1";
            continue;
        }
        if (frame.type == tcp::kReady) {
            ready_ = true;
            continue;
        }
        if (frame.type == tcp::kRefused) {
            // The host closes after it; what it says is the better reason
            // than the end of the stream that follows.
            refused(text());
            input_.discard();
            return false;
        }
        if (frame.type != tcp::kMessage) continue; // nothing on this side listens for a host
        out.channel.assign(frame.channel);
        out.payload.clear();
        out.lent = frame.payload;
        return true;
    }
}

TransportStatus TcpTransport::receive(Message &out, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Acknowledgements held back behind a long run of received chunks
        // go out now, before the next chunk is lent (writing may move the
        // input buffer).
        if (status_ && !output_.empty() && handed_out_ >= kHeldOutput) {
            const TransportStatus st = write_out(nullptr, 0, deadline);
            if (!st) return st;
        }
        // Frames parsed before a failure are still delivered.
        if (next_frame(out)) {
            if (!output_.empty()) handed_out_ += out.lent.size();
            return TransportStatus::success();
        }
        if (!status_) return status_;
        // Nothing complete is here: what was held back goes out before the wait.
        if (!output_.empty()) {
            const TransportStatus st = write_out(nullptr, 0, deadline);
            if (!st) return st;
        }
        pollfd p{fd_, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0) return {TransportStatus::timeout, "no message within the timeout"};
        const int rc = wait_for(p, deadline);
        if (rc < 0 && errno != EINTR) {
            status_ = TransportStatus::failure(std::string("poll: ") + std::strerror(errno));
            return status_;
        }
        if (rc > 0) read_available();
    }
}

int TcpTransport::wait_for(pollfd &p, Clock::time_point deadline) {
    if (watching_ && waits_end_soon_) {
        const auto until = std::min(Clock::now() + kWatch, deadline);
        do {
            const int rc = ::poll(&p, 1, 0);
            if (rc != 0) return rc;
        } while (Clock::now() < until);
        waits_end_soon_ = false;
    }
    const auto slept = Clock::now();
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) waits_end_soon_ = Clock::now() - slept < kWatch;
    return rc;
}

} // namespace zem
