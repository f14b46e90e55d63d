// A loopback proxy between zem and zem-host's TCP transport that alters
// what passes, to show what the end-to-end digest catches. It reads the
// transport's frames (include/zem/tcp_frame.h) in both directions and
// forwards each one, changed as it was told:
//  - flip: one byte of the data of the first record on `channel` that
//    carries data bytes (put: the request channel; get: the data channel),
//    or of a later one when told how many such records to let pass;
//  - strip: the digest flags of every record sent to the host, as a host of
//    the original protocol that never sees them.
// It runs on threads of the test, listening on a free loopback port, and
// ends them all in its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zem::integration {

class TamperProxy {
public:
    enum class Mode { flip, strip };
    TamperProxy(std::uint16_t host_port, Mode mode, std::string channel = {}, int pass = 0);
    ~TamperProxy();
    TamperProxy(const TamperProxy &) = delete;
    TamperProxy &operator=(const TamperProxy &) = delete;

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Whether a byte was flipped (flip) or a flag taken away (strip).
    bool tampered() const { return tampered_.load(); }

private:
    void accept_loop();
    // Copies frames from one socket to the other until either ends.
    void pump(int from, int to, bool to_host);
    void tamper(std::uint8_t type, const std::string &channel, std::vector<std::uint8_t> &payload, bool to_host);

    std::uint16_t host_port_;
    Mode mode_;
    std::string channel_;
    std::atomic<int> pass_{0}; // records with data that go through untouched before the flip
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> tampered_{false};
    std::thread acceptor_;
    std::mutex mutex_; // guards sockets_ and pumps_
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

} // namespace zem::integration
