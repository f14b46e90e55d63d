// Writeback started while a file is still being written, so that the sync
// that completes it waits for the last few MiB rather than the whole file.
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace zem {

class WritebackStarter {
public:
    // After `bytes` more were written to `fd`: every few MiB, the disk
    // starts on what is dirty. Only starts writeback, never waits for it.
    void wrote(int fd, std::uint64_t bytes) {
        since_ += bytes;
        if (since_ < kStep) return;
        since_ = 0;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

private:
    static constexpr std::uint64_t kStep = 8u << 20;
    std::uint64_t since_ = 0;
};

} // namespace zem
