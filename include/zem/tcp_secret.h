// The shared secret of the TCP transport, as zem-host and zem read it from a
// file: the file's bytes with one trailing newline ("\n" or "\r\n") removed.
// Both sides read it the same way, so a file written by `echo` works.
#pragma once

#include "zem/tcp_frame.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zem::tcp {

struct SecretFile {
    std::string secret;  // set when error is empty
    std::string error;   // why the file cannot be used
    bool exposed = false; // the file is readable by its group or by others
};

inline SecretFile read_secret_file(const std::string &path) {
    SecretFile result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = "cannot read the secret file " + path + ": " + std::strerror(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = "the secret file " + path + " is not a regular file";
        ::close(fd);
        return result;
    }
    result.exposed = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    char buffer[kMaxSecret + 3];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = "cannot read the secret file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return result;
        }
        if (n == 0 || have + static_cast<std::size_t>(n) == sizeof buffer) {
            have += static_cast<std::size_t>(n);
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string secret(buffer, have);
    if (!secret.empty() && secret.back() == '\n') {
        secret.pop_back();
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    }
    if (secret.empty()) {
        result.error = "the secret file " + path + " is empty";
    } else if (secret.size() > kMaxSecret) {
        result.error = "the secret in " + path + " is longer than " + std::to_string(kMaxSecret) + " bytes";
    } else {
        result.secret = std::move(secret);
    }
    return result;
}

} // namespace zem::tcp
