/*
 * Starts zem-host as a child process with the test plug-in and catalogue directory, and talks to
 * it over loopback TCP in length-prefixed frames. start_tcp_host picks a port, launches the host
 * through run_host and host_args, and waits for its "service started" line. FrameClient then
 * connects, reads the host's greeting frame at once, and may authenticate before listening or
 * sending. Each frame read uses one deadline for both its length prefix and its body, and sync
 * uses an echo request to make sure that earlier sends have reached the host.
 */
#include "host_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zem::host_test {

std::vector<std::string> host_args(const std::vector<std::string> &extra) {
    // The defaults come first and the extra arguments follow, so extra {"--x"} gives --plugin, the
    // plug-in path, --attr, qk_dat_dir=..., --x.
    std::vector<std::string> args = {"--plugin", ZEM_TEST_PLUGIN, "--attr",
                                     std::string("qk_dat_dir=") + ZEM_HOST_TEST_DATA};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::unique_ptr<ChildProcess> run_host(const std::vector<std::string> &args,
                                       const std::filesystem::path &output) {
    auto process = std::make_unique<ChildProcess>(ZEM_HOST_BINARY, host_args(args), output);
    // Killing the host on destruction keeps a failed test from leaving it running; sanitizer
    // reports in its output are watched under the name "zem-host".
    process->kill_when_destroyed();
    process->watch_for_sanitizer_reports("zem-host");
    return process;
}

TcpHost start_tcp_host(const ScratchDir &dir, const std::vector<std::string> &extra) {
    // The chosen port was only free when it was checked, so the host may still find it taken. A
    // retry happens only when the output mentions "in use". Any other failure returns the host as
    // it is, so its output can still be read.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TcpHost host;
        host.port = free_loopback_port();
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(host.port)};
        args.insert(args.end(), extra.begin(), extra.end());
        host.process = run_host(args, dir.path() / "host.log");
        if (host.process->wait_for_output("service started", 10s)) return host;
        if (host.process->output().find("in use") == std::string::npos) {
            ADD_FAILURE() << "zem-host did not start:\n" << host.process->output();
            return host;
        }
    }
    // After five taken ports the result is an empty TcpHost, with port 0 and no process.
    ADD_FAILURE() << "no free port for zem-host";
    return {};
}

std::vector<std::uint8_t> request(std::uint32_t id, char command,
                                  const std::vector<std::uint32_t> &words) {
    std::vector<std::uint8_t> bytes;
    // Each word is written most significant byte first: 0x01020304 becomes the bytes 1, 2, 3, 4.
    auto put = [&bytes](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(v >> shift));
    };
    // The layout is four id bytes, one command byte, then four bytes per word, so request(7, 'E')
    // is 5 bytes long.
    put(id);
    bytes.push_back(static_cast<std::uint8_t>(command));
    for (const auto word : words) put(word);
    return bytes;
}

std::uint32_t request_id(const std::vector<std::uint8_t> &payload) {
    // A payload shorter than four bytes gives 0, so it only matches a caller that waits for id 0.
    if (payload.size() < 4) return 0;
    return (std::uint32_t(payload[0]) << 24) | (std::uint32_t(payload[1]) << 16) |
           (std::uint32_t(payload[2]) << 8) | std::uint32_t(payload[3]);
}

FrameClient::FrameClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to zem-host on port " + std::to_string(port));
    const int one = 1;
    // TCP_NODELAY sends small frames at once instead of holding them back to coalesce them.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    greeting_ = read_frame(5s);
}

std::optional<zem::tcp::Frame> FrameClient::authenticate(const std::string &secret) {
    send_raw(zem::tcp::encode_control(zem::tcp::kAuth, secret));
    return read_frame(5s);
}

std::string payload_text(const zem::tcp::Frame &frame) {
    return std::string(frame.payload.begin(), frame.payload.end());
}

FrameClient::~FrameClient() {
    if (fd_ >= 0) close(fd_);
}

bool FrameClient::try_send_raw(const std::vector<std::uint8_t> &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a send on a
        // connection the host closed return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void FrameClient::send_raw(const std::vector<std::uint8_t> &bytes) {
    if (!try_send_raw(bytes)) throw std::runtime_error("send to zem-host failed");
}

void FrameClient::listen(const std::string &channel) {
    send_raw(zem::tcp::encode_frame(zem::tcp::kListen, channel, nullptr, 0));
}

void FrameClient::send(const std::string &channel, const std::vector<std::uint8_t> &payload) {
    send_raw(zem::tcp::encode_frame(zem::tcp::kMessage, channel, payload.data(), payload.size()));
}

bool FrameClient::read_exact(std::uint8_t *buffer, std::size_t size,
                             std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so partial reads cannot stretch the total wait
        // past the deadline. Less than 1 ms left counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = recv(fd_, buffer + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<zem::tcp::Frame> FrameClient::read_frame(std::chrono::milliseconds timeout) {
    // A single deadline covers both the prefix and the body, so timeout bounds the whole frame.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t prefix[4];
    if (!read_exact(prefix, sizeof prefix, deadline)) return std::nullopt;
    std::vector<std::uint8_t> body(zem::tcp::frame_body_length(prefix));
    if (!read_exact(body.data(), body.size(), deadline)) return std::nullopt;
    return zem::tcp::decode_frame_body(body.data(), body.size());
}

bool FrameClient::closed_by_host(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Data that is still arriving is discarded in 64 KiB reads. Only recv returning 0 or an error
    // counts as closed.
    std::vector<std::uint8_t> sink(1 << 16);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = recv(fd_, sink.data(), sink.size(), 0);
        if (n <= 0) return true; // end of stream or reset
    }
}

void FrameClient::sync(std::uint32_t id) {
    // Frames that carry other ids are skipped. Each read waits at most 1 s, so the last one can
    // run up to 1 s past the 5 s limit before the throw.
    send(kRequestChannel, request(id, 'E'));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = read_frame(1s);
        if (frame && request_id(frame->payload) == id) return;
    }
    throw std::runtime_error("no answer to the sync request " + std::to_string(id));
}

} // namespace zem::host_test
