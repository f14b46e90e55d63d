// Stepwise compression of one file into a standard gzip file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foldex.h"
#include "corvel_io.h"

namespace {

// How much of the source one read takes at most, whatever the step size.
constexpr size_t kReadPiece = 64 * 1024;
// The output buffer that deflate fills before it is written out.
constexpr size_t kWritePiece = 64 * 1024;
// Window bits 15 plus 16 make deflate write a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;

class GzipFileOp {
public:
    GzipFileOp(const char *source, const char *target, int level)
        : source_(source), target_(target),
          level_(level >= 1 && level <= 9 ? level : Z_DEFAULT_COMPRESSION) {}

    // Works on the caller's descriptors: takes duplicates of both.
    GzipFileOp(int source_fd, int target_dir_fd, const char *target_name, int level)
        : source_("the source"), target_(target_name),
          level_(level >= 1 && level <= 9 ? level : Z_DEFAULT_COMPRESSION),
          source_fd_(fcntl(source_fd, F_DUPFD_CLOEXEC, 0)), target_dir_fd_(fcntl(target_dir_fd, F_DUPFD_CLOEXEC, 0)) {}

    // Writes into the caller's open image: takes duplicates of both.
    struct IntoImage {};
    GzipFileOp(IntoImage, int source_fd, int image_fd, int level)
        : source_("the source"), target_("the image"),
          level_(level >= 1 && level <= 9 ? level : Z_DEFAULT_COMPRESSION),
          source_fd_(fcntl(source_fd, F_DUPFD_CLOEXEC, 0)), image_fd_(fcntl(image_fd, F_DUPFD_CLOEXEC, 0)) {}

    ~GzipFileOp() {
        release();
        close_descriptors();
    }

    // False when the descriptors could not be duplicated (errno set).
    bool usable() const { return source_fd_ >= 0 && (target_dir_fd_ >= 0 || image_fd_ >= 0); }

    GzipFileOp(const GzipFileOp &) = delete;
    GzipFileOp &operator=(const GzipFileOp &) = delete;

    int step(size_t step_bytes) {
        if (state_ == State::complete)
            return 0;
        if (state_ == State::failed)
            return failure_;
        if (state_ == State::fresh && !start())
            return failure_;

        bool at_end = false;
        size_t done = 0;
        while (done < step_bytes && !at_end) {
            const size_t want = std::min(step_bytes - done, in_buffer_.size());
            size_t got = 0;
            if (!read_source(in_buffer_.data(), want, &got))
                return fail_reading(errno);
            at_end = got < want;
            done += got;
            if (!compress(in_buffer_.data(), got, Z_NO_FLUSH))
                return failure_;
        }
        // A step that has read the last byte also finishes the image, so a
        // file of k full steps takes k calls and an empty file takes one:
        // one byte is read ahead and goes first into the next step.
        if (!at_end) {
            unsigned char next = 0;
            size_t got = 0;
            if (!read_source(&next, 1, &got))
                return fail_reading(errno);
            if (got == 0)
                at_end = true;
            else
                held_ = next;
        }
        if (!at_end)
            return 1;
        return finish();
    }

    const char *error() const { return error_.c_str(); }

    // Ends the compression after a lack of memory; allocates nothing.
    int fail_without_memory() noexcept {
        error_ = "out of memory";
        failure_ = WGZ_ERR_MEMORY;
        state_ = State::failed;
        release();
        return failure_;
    }

private:
    enum class State { fresh, running, complete, failed };

    // Opens both files and starts deflate. The image is not created when
    // the source cannot be opened.
    bool start() {
        in_buffer_.resize(kReadPiece);
        out_buffer_.resize(kWritePiece);
        in_ = source_fd_ >= 0 ? std::exchange(source_fd_, -1)
                              : corvel::io().open(source_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
        if (in_ < 0) {
            const int error_number = errno;
            fail(WGZ_ERR_OPEN, "cannot open " + source_, error_number);
            return false;
        }
        if (image_fd_ >= 0)
            out_ = std::exchange(image_fd_, -1);
        else
            out_ = target_dir_fd_ >= 0 ? create_beside()
                                       : corvel::io().open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out_ < 0) {
            const int error_number = errno;
            fail(WGZ_ERR_OPEN, "cannot create " + target_, error_number);
            return false;
        }
        if (deflateInit2(&stream_, level_, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            fail(WGZ_ERR_ZLIB, "zlib refused to start a gzip stream", 0);
            return false;
        }
        stream_ready_ = true;
        state_ = State::running;
        return true;
    }

    // Feeds bytes to deflate and writes out whatever it produces.
    bool compress(unsigned char *data, size_t size, int flush) {
        stream_.next_in = data;
        stream_.avail_in = static_cast<uInt>(size);
        for (;;) {
            stream_.next_out = out_buffer_.data();
            stream_.avail_out = static_cast<uInt>(out_buffer_.size());
            const int result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) {
                fail(WGZ_ERR_ZLIB, "zlib failed while compressing " + source_, 0);
                return false;
            }
            const size_t have = out_buffer_.size() - stream_.avail_out;
            if (have > 0 && !write_image(out_buffer_.data(), have)) {
                const int error_number = errno;
                fail(WGZ_ERR_WRITE, "cannot write " + target_, error_number);
                return false;
            }
            if (flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_out != 0)
                return true;
        }
    }

    int finish() {
        if (!compress(nullptr, 0, Z_FINISH))
            return failure_;
        deflateEnd(&stream_);
        stream_ready_ = false;
        corvel::io().close(std::exchange(in_, -1));
        // The image counts as written only when its close reports no error.
        if (corvel::io().close(std::exchange(out_, -1)) != 0)
            return fail(WGZ_ERR_WRITE, "cannot write " + target_, errno);
        state_ = State::complete;
        return 0;
    }

    // Reads up to size bytes of the source, going on after short reads and
    // interruptions; *got < size only at its end. False on a failure (errno).
    bool read_source(unsigned char *into, size_t size, size_t *got) {
        *got = 0;
        if (held_ && size > 0) {
            into[(*got)++] = *held_;
            held_.reset();
        }
        while (*got < size) {
            const ssize_t n = corvel::io().read(in_, into + *got, size - *got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            *got += static_cast<size_t>(n);
        }
        return true;
    }

    // Writes all of data to the image; false on a failure (errno).
    bool write_image(const unsigned char *data, size_t size) {
        while (size > 0) {
            const ssize_t n = corvel::io().write(out_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // The image in the target directory: never through a link in its place,
    // never anything but a regular file, never a wait on a FIFO.
    int create_beside() {
        int fd = corvel::io().openat(target_dir_fd_, target_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0)
            return -1;
        struct stat st {};
        const int error_number = corvel::io().fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
        if (error_number != 0) {
            corvel::io().close(fd);
            errno = error_number;
            return -1;
        }
        return fd;
    }

    void close_descriptors() {
        if (source_fd_ >= 0)
            corvel::io().close(source_fd_);
        if (target_dir_fd_ >= 0)
            corvel::io().close(target_dir_fd_);
        if (image_fd_ >= 0)
            corvel::io().close(image_fd_);
        source_fd_ = target_dir_fd_ = image_fd_ = -1;
    }

    int fail_reading(int error_number) { return fail(WGZ_ERR_READ, "cannot read " + source_, error_number); }

    int fail(int code, const std::string &what, int error_number) {
        error_ = what;
        if (error_number != 0) {
            error_ += ": ";
            error_ += std::strerror(error_number);
        }
        failure_ = code;
        state_ = State::failed;
        release();
        return code;
    }

    void release() {
        if (stream_ready_) {
            deflateEnd(&stream_);
            stream_ready_ = false;
        }
        if (in_ >= 0)
            corvel::io().close(std::exchange(in_, -1));
        if (out_ >= 0)
            corvel::io().close(std::exchange(out_, -1));
    }

    std::string source_;
    std::string target_;
    int level_;
    State state_ = State::fresh;
    int failure_ = 0;
    std::string error_;
    int in_ = -1;  // the source being read
    int out_ = -1; // the image being written
    std::optional<unsigned char> held_; // the byte read ahead of the next step
    z_stream stream_{};
    bool stream_ready_ = false;
    std::vector<unsigned char> in_buffer_;
    std::vector<unsigned char> out_buffer_;
    // Descriptors of the descriptor-based form: the source until the
    // compression starts with it, the directory the image is made in.
    int source_fd_ = -1;
    int target_dir_fd_ = -1;
    // The caller's open image, in the form that writes into one.
    int image_fd_ = -1;
};

GzipFileOp *from_handle(wgz_file_op op) { return reinterpret_cast<GzipFileOp *>(op); }

// The handle of an operation `make` creates, or 0 with errno when it cannot
// be made or is not usable.
template <typename Make>
wgz_file_op handle_of(Make make) {
    try {
        GzipFileOp *op = make();
        if (!op->usable()) {
            const int error_number = errno;
            delete op;
            errno = error_number;
            return 0;
        }
        return reinterpret_cast<wgz_file_op>(op);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
}

}  // namespace

extern "C" {

wgz_file_op wgzFileOpCreate(const char *source, const char *target, int level) {
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return 0;
    }
    try {
        return reinterpret_cast<wgz_file_op>(new GzipFileOp(source, target, level));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
}

wgz_file_op wgzFileOpCreateAt(int source_fd, int target_dir_fd, const char *target_name, int level) {
    if (source_fd < 0 || target_dir_fd < 0 || target_name == nullptr || *target_name == '\0' ||
        std::strchr(target_name, '/') != nullptr) {
        errno = EINVAL;
        return 0;
    }
    return handle_of([&] { return new GzipFileOp(source_fd, target_dir_fd, target_name, level); });
}

wgz_file_op wgzFileOpCreateInto(int source_fd, int image_fd, int level) {
    if (source_fd < 0 || image_fd < 0) {
        errno = EINVAL;
        return 0;
    }
    return handle_of([&] { return new GzipFileOp(GzipFileOp::IntoImage{}, source_fd, image_fd, level); });
}

int wgzFileOpExecOnSingleBuffer(wgz_file_op op, int step_bytes) {
    if (op == 0)
        return WGZ_ERR_STATE;
    const size_t step = step_bytes > 0 ? static_cast<size_t>(step_bytes) : WGZ_DEFAULT_STEP;
    GzipFileOp *gzip = from_handle(op);
    try {
        return gzip->step(step);
    } catch (const std::bad_alloc &) {
        return gzip->fail_without_memory();
    }
}

const char *wgzFileOpError(wgz_file_op op) {
    if (op == 0)
        return "no compression handle";
    return from_handle(op)->error();
}

void wgzFileOpDestroy(wgz_file_op op) { delete from_handle(op); }

}  // extern "C"
