/*
 * Supplies the helpers the integration tests share: starting zem-host, optionally beside a NATS
 * server, running zem as a child process, comparing files and trees, polling for conditions,
 * reading process figures from /proc, and speaking the TCP frame protocol by hand. A Deployment
 * fills in HostSettings and builds a Host, which turns them into a command line, launches a
 * ChildProcess and waits for "service started". Deployment::zem then puts the host's URL and
 * subject and a timeout in front of each zem command, and run_zem_with runs it and collects its
 * status, output and run time. A process-wide serial keeps the file names of several hosts in one
 * scratch directory apart.
 */
#include "integration_support.h"

#include "loopback.h"
#include "zem/tcp_frame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace zem::integration {

namespace {

// Block size for the reads of compare_files and copy_range, so a large file never has to be held
// in memory whole.
constexpr std::size_t kBlock = 1 << 20;

// A process-wide counter that keeps the names of output files apart.
int next_serial() {
    // Starts at zero, so the first call returns 1.
    static int serial = 0;
    return ++serial;
}

} // namespace

std::string transport_name(Transport transport) { return transport == Transport::tcp ? "tcp" : "nats"; }

Host::Host(const fs::path &workdir, HostSettings settings) : settings_(std::move(settings)) {
    const int serial = next_serial();
    std::vector<std::string> args = {"--plugin", ZEM_PLUGIN, "--attr", std::string("qk_dat_dir=") + ZEM_CONF_DIR};
    // Zero or less passes no attribute, leaving the setting to the host.
    if (settings_.buffer_size > 0)
        args.insert(args.end(), {"--attr", "zem_buffer_size=" + std::to_string(settings_.buffer_size)});
    if (settings_.window > 0)
        args.insert(args.end(), {"--attr", "zem_window_size=" + std::to_string(settings_.window)});
    if (!settings_.subject.empty()) args.insert(args.end(), {"--subject", settings_.subject});
    if (settings_.secure) args.push_back("--secure");
    for (const auto &attribute : settings_.attributes) args.insert(args.end(), {"--attr", attribute});
    // The section is written under a "[host]" header into a file named by the serial; serial 3,
    // for example, gives host-3.ini.
    if (!settings_.host_section.empty()) {
        const fs::path config = workdir / ("host-" + std::to_string(serial) + ".ini");
        write_file(config, "[host]\n" + settings_.host_section);
        args.insert(args.end(), {"--config", config.string()});
    }
    // The served directory is the last, positional argument.
    args.push_back(settings_.netdir.string());

    // Each TCP attempt probes a fresh port, and its --listen option goes in front of the other
    // arguments.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> run_args = args;
        if (settings_.transport == Transport::tcp) {
            const std::string port = std::to_string(test_support::free_loopback_port());
            run_args.insert(run_args.begin(), {"--listen", "127.0.0.1:" + port});
            url_ = "tcp://127.0.0.1:" + port;
        } else {
            run_args.insert(run_args.begin(), {"--nats", settings_.nats_url});
            url_ = settings_.nats_url;
        }
        std::string program = ZEM_HOST_BINARY;
        // The wrapper's first word becomes the program, and its other words and the host binary go
        // before the host's arguments: {"valgrind", "-q"} gives valgrind -q ZEM_HOST_BINARY
        // --listen ...
        if (!settings_.wrapper.empty()) {
            run_args.insert(run_args.begin(), ZEM_HOST_BINARY);
            run_args.insert(run_args.begin(), settings_.wrapper.begin() + 1, settings_.wrapper.end());
            program = settings_.wrapper.front();
        }
        // Each attempt logs to its own file, host-<serial>-<attempt>.log, so a retry keeps the log
        // of the failed start.
        process_ = std::make_unique<ChildProcess>(
            program, run_args, workdir / ("host-" + std::to_string(serial) + "-" + std::to_string(attempt) + ".log"),
            settings_.env);
        started_ = process_->wait_for_output("service started", 30s);
        if (started_) return;
        // Another process may have taken the port between the probe and the bind.
        if (settings_.transport == Transport::nats || process_->output().find("in use") == std::string::npos) break;
        process_->stop();
    }
    // Reached when no attempt printed "service started"; started_ stays false.
    ADD_FAILURE() << "zem-host did not start:\n" << process_->output();
}

// After the host is stopped, its whole output is checked for a sanitizer report.
Host::~Host() {
    if (process_->running()) process_->stop();
    expect_no_sanitizer_report("zem-host", process_->output());
}

// The options carry only the URL and the subject.
std::vector<std::string> Host::zem_options() const {
    // zem learns the host's chunk size from the host itself.
    std::vector<std::string> options = {"--url", url_};
    if (!settings_.subject.empty()) options.insert(options.end(), {"--subject", settings_.subject});
    return options;
}

std::uint16_t Host::port() const {
    if (settings_.transport != Transport::tcp) return 0;
    return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

// Returns the exit status, or an empty optional if the host still runs when the grace period ends.
std::optional<int> Host::terminate(std::chrono::milliseconds grace) {
    process_->signal(SIGTERM);
    return process_->wait_exit(grace);
}

// For NATS, the server starts in the scratch directory first and the host is given its URL. If the
// server does not start, the constructor returns without creating a host.
Deployment::Deployment(Transport transport, HostSettings settings) {
    settings.transport = transport;
    if (transport == Transport::nats) {
        nats_ = std::make_unique<NatsServer>(scratch_.path());
        if (!nats_->ready()) {
            ADD_FAILURE() << "nats-server did not start";
            return;
        }
        settings.nats_url = nats_->url();
    }
    // An empty netdir defaults to "net" inside the scratch directory.
    if (settings.netdir.empty()) settings.netdir = scratch_ / "net";
    host_ = std::make_unique<Host>(scratch_.path(), std::move(settings));
}

// Host options come first, then "--timeout N", then the command: {"get", "a", "b"} with timeout 2
// gives --url <url> --timeout 2 get a b.
std::vector<std::string> Deployment::zem(const std::vector<std::string> &more, int timeout) const {
    return join(join(host_->zem_options(), {"--timeout", std::to_string(timeout)}), more);
}

// Names the instances of parameterized tests "tcp" and "nats".
std::string transport_param_name(const ::testing::TestParamInfo<Transport> &info) {
    return transport_name(info.param);
}

ZemRun run_zem(const std::vector<std::string> &args, std::chrono::seconds limit) { return run_zem(args, {}, limit); }

ZemRun run_zem(const std::vector<std::string> &args, const std::vector<std::string> &env,
               std::chrono::seconds limit) {
    return run_zem_with({}, {}, args, limit, env);
}

ZemRun run_zem_with(const std::vector<std::string> &wrapper, const fs::path &input,
                    const std::vector<std::string> &args, std::chrono::seconds limit,
                    const std::vector<std::string> &env) {
    ScratchDir scratch;
    const fs::path out = scratch / "out", err = scratch / "err";
    std::string program = ZEM_BINARY;
    std::vector<std::string> command = args;
    command.insert(command.begin(), ZEM_BINARY);
    // Here $0 is ZEM_BINARY and "$@" its arguments, so the redirection applies to zem alone.
    if (!input.empty()) {
        // The shell puts the file on standard input and then becomes zem.
        command.insert(command.begin(), {"-c", "exec \"$0\" \"$@\" < " + test_support::shell_quote(input.string())});
        command.insert(command.begin(), "/bin/sh");
    }
    // A wrapper goes in front of everything, including the shell.
    if (!wrapper.empty()) command.insert(command.begin(), wrapper.begin(), wrapper.end());
    // The first word becomes the program, and the words after it are passed as its arguments.
    program = command.front();
    command.erase(command.begin());
    ZemRun run;
    // A developer's own NATS settings must not reach the zem under test.
    std::vector<std::string> environment = {"NATS_USER", "NATS_PASSWORD", "NATS_TOKEN", "NATS_CREDS", "NATS_NKEY",
                                            "NATS_CA",   "NATS_CERT",     "NATS_KEY",   "NATS_INBOX_PREFIX"};
    // The caller's entries come after the NATS names.
    environment.insert(environment.end(), env.begin(), env.end());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess zem(program, command, out, environment, err);
    // On a timeout, zem is killed and each argument is reported as a failure of its own;
    // run.status keeps its default value.
    if (const auto status = zem.wait_exit(limit)) {
        run.status = *status;
    } else {
        zem.kill();
        ADD_FAILURE() << "zem did not end within " << limit.count() << " s: zem";
        for (const auto &arg : args) ADD_FAILURE() << "  argument: " << arg;
    }
    // The time is measured whether zem exited or was killed.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.out = read_file(out);
    run.err = read_file(err);
    expect_no_sanitizer_report("zem", run.err);
    return run;
}

// Unlike run_zem, the process keeps running, and the caller controls it through the returned
// pointer.
std::unique_ptr<ChildProcess> start_zem(const std::vector<std::string> &args, const fs::path &output) {
    return std::make_unique<ChildProcess>(ZEM_BINARY, args, output);
}

// base is taken by value, so the caller's vector is left unchanged.
std::vector<std::string> join(std::vector<std::string> base, const std::vector<std::string> &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Returns an empty string when both files match byte for byte, and otherwise one line saying why
// they differ. Sizes are compared first, so the block loop below reads equal lengths; for example,
// a mismatch three bytes into the second block is reported as byte 1048579.
std::string compare_files(const fs::path &a, const fs::path &b) {
    std::error_code ec_a, ec_b;
    const auto size_a = fs::file_size(a, ec_a), size_b = fs::file_size(b, ec_b);
    if (ec_a) return a.string() + ": " + ec_a.message();
    if (ec_b) return b.string() + ": " + ec_b.message();
    if (size_a != size_b)
        return a.string() + " has " + std::to_string(size_a) + " bytes, " + b.string() + " has " +
               std::to_string(size_b);
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> block_a(kBlock), block_b(kBlock);
    for (std::uint64_t offset = 0; offset < size_a;) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        const auto got = static_cast<std::size_t>(in_a.gcount());
        // A read that gives nothing, or that gives the two files different counts, is reported as
        // unreadable rather than as a difference.
        if (got == 0 || static_cast<std::size_t>(in_b.gcount()) != got) return "cannot read " + a.string();
        if (std::memcmp(block_a.data(), block_b.data(), got) != 0) {
            std::size_t i = 0;
            while (block_a[i] == block_b[i]) ++i;
            return a.string() + " and " + b.string() + " differ at byte " + std::to_string(offset + i);
        }
        offset += got;
    }
    return {};
}

// Copies size bytes starting at offset into a truncated destination. A source that ends early
// throws, after the bytes that were read have been written.
void copy_range(const fs::path &from, const fs::path &to, std::uint64_t offset, std::uint64_t size) {
    std::ifstream in(from, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> block(kBlock);
    for (std::uint64_t done = 0; done < size;) {
        const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done));
        in.read(block.data(), piece);
        out.write(block.data(), in.gcount());
        if (in.gcount() != piece) throw std::runtime_error(from.string() + " is shorter than the range");
        done += static_cast<std::uint64_t>(piece);
    }
}

// Returns -1 for a path with no size, such as one that does not exist.
long long size_of(const fs::path &path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

// ready is called at least once, even with a zero timeout, and is then called again about once a
// millisecond until the deadline passes.
bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Lays out the files in blocks of 50 per directory, in two levels: i = 2617 goes into d1/e2, the
// directory that i = 2600 created. The two empty directories are not counted in the summary.
TreeSummary make_tree(const fs::path &root, std::size_t files, std::uint64_t seed) {
    TreeSummary summary;
    fs::create_directories(root / "empty" / "also empty");
    const char *const names[] = {"plain", "with space", "ünïcödé", "dots.in.name", "-dash"};
    for (std::size_t i = 0; i < files; ++i) {
        // Up to 50 files a directory, two levels deep.
        const fs::path dir = root / ("d" + std::to_string(i / 2500)) / ("e" + std::to_string(i / 50 % 50));
        if (i % 50 == 0) fs::create_directories(dir);
        const std::uint64_t r = test_support::splitmix64(seed + i);
        std::size_t size = 0;
        switch (i % 10) {
        case 0: size = 0; break;
        case 1: size = 512; break;                               // one tar block exactly
        case 2: size = 7168; break;                              // the default chunk exactly
        case 3: size = 1 + r % 100; break;
        default: size = r % 6000; break;
        }
        // This overrides the size chosen by i % 10; i = 5 and i = 1002 are large files.
        if (i % 997 == 5) size = 1536 * 1024 + r % 4096;         // a few large files
        // The name cycles through the five stems: i = 7 gives "ünïcödé-7.bin".
        write_file(dir / (std::string(names[i % 5]) + "-" + std::to_string(i) + ".bin"), test_support::pattern(size, r));
        summary.files += 1;
        summary.bytes += size;
    }
    return summary;
}

// Also records symbolic links as "l", checked first, and any other kind of entry as "?". At most
// ten differences are listed; with 13 differences the result is ten lines and "3 more
// differences".
std::string compare_trees(const fs::path &a, const fs::path &b) {
    // Relative path -> "d" for a directory, "f<size>" for a regular file.
    auto scan = [](const fs::path &root, std::map<std::string, std::string> &entries) -> std::string {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = fs::relative(it->path(), root).string();
            if (it->is_symlink()) entries[name] = "l";
            else if (it->is_directory()) entries[name] = "d";
            else if (it->is_regular_file()) entries[name] = "f" + std::to_string(it->file_size());
            else entries[name] = "?";
        }
        // An error while iterating ends the scan, and the error message is returned.
        return ec ? root.string() + ": " + ec.message() : std::string();
    };
    std::map<std::string, std::string> entries_a, entries_b;
    if (std::string error = scan(a, entries_a); !error.empty()) return error;
    if (std::string error = scan(b, entries_b); !error.empty()) return error;
    std::string differences;
    int shown = 0;
    auto note = [&](const std::string &text) {
        if (++shown <= 10) differences += text + "\n";
    };
    for (const auto &[name, kind] : entries_a) {
        const auto other = entries_b.find(name);
        if (other == entries_b.end()) note("only in " + a.string() + ": " + name);
        else if (other->second != kind) note(name + ": " + kind + " against " + other->second);
        else if (kind[0] == 'f') {
            if (std::string diff = compare_files(a / name, b / name); !diff.empty()) note(diff);
        }
    }
    for (const auto &[name, kind] : entries_b)
        if (!entries_a.contains(name)) note("only in " + b.string() + ": " + name);
    if (shown > 10) differences += std::to_string(shown - 10) + " more differences\n";
    return differences;
}

// Names are sorted so that tests can compare the list with a literal vector. A directory that
// cannot be read gives an empty list.
std::vector<std::string> list_dir(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the number on the field's line in /proc/<pid>/status, which is in KiB: "VmRSS:   12345
// kB" gives 12345, since strtol skips the spaces. A missing field gives -1.
long memory_kib(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// The receive buffer is set before connecting, so a small buffer limits what the host can push
// from the start. The constructor throws when it cannot connect.
RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("cannot connect to zem-host on port " + std::to_string(port));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

// Sends until every byte is out. MSG_NOSIGNAL turns a write to a closed peer into an error instead
// of SIGPIPE. A send that returns zero or fails gives false.
bool RawConnection::send_bytes(const std::vector<std::uint8_t> &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A listen frame names the channel and carries no payload.
bool RawConnection::listen(const std::string &channel) {
    return send_bytes(zem::tcp::encode_frame(zem::tcp::kListen, channel, nullptr, 0));
}

bool RawConnection::send(const std::string &channel, const std::vector<std::uint8_t> &payload) {
    return send_bytes(zem::tcp::encode_frame(zem::tcp::kMessage, channel, payload.data(), payload.size()));
}

// All reads share one deadline, and each poll waits only for the time left. A timeout, an error or
// the end of the stream gives false.
bool RawConnection::read_exact(std::uint8_t *buffer, std::size_t size,
                               std::chrono::steady_clock::time_point deadline) {
    for (std::size_t got = 0; got < size;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = recv(fd_, buffer + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the 4-byte length prefix and then a body of the length it gives, both within one deadline.
// A body that does not decode gives an empty optional.
std::optional<RawConnection::Frame> RawConnection::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t prefix[4];
    if (!read_exact(prefix, sizeof prefix, deadline)) return std::nullopt;
    std::vector<std::uint8_t> body(zem::tcp::frame_body_length(prefix));
    if (!read_exact(body.data(), body.size(), deadline)) return std::nullopt;
    auto frame = zem::tcp::decode_frame_body(std::move(body));
    if (!frame) return std::nullopt;
    return Frame{frame->type, std::move(frame->channel), std::move(frame->payload)};
}

// Reads and discards any data until a recv returns zero or fails, which counts as closed. Silence
// until the deadline, or data that keeps arriving until then, gives false.
bool RawConnection::closed_by_host(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> sink(1 << 16);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        if (recv(fd_, sink.data(), sink.size(), 0) <= 0) return true;
    }
}

// Counts the entries of /proc/<pid>/fd, or gives -1 if the directory cannot be read.
long open_descriptors(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

} // namespace zem::integration
