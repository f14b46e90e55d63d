/*
 * Reads a whole secret file into a string after checking, through the open descriptor, that it is
 * a regular file within kMaxSecretFile, and wipes the string when reading fails.
 */
#include "nats_access/secret_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zem::nats_access {

std::string read_secret_file(const std::string &path, const char *what, std::string &content) {
    content.clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxSecretFile) {
        ::close(fd);
        return std::string("the ") + what + " " + path + " is not a regular file of at most " +
               std::to_string(kMaxSecretFile) + " bytes";
    }
    content.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    int error = 0;
    while (have < content.size()) {
        // Reads until the size fstat gave or end of file; EINTR retries, and a file that shrank
        // meanwhile is cut to the bytes read.
        const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error != 0) {
        wipe(content);
        return std::string("cannot read the ") + what + " " + path + ": " + std::strerror(error);
    }
    content.resize(have);
    return {};
}

void wipe(std::string &text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

} // namespace zem::nats_access
