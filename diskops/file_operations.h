// The operation of a request that names a single file: store chunks into
// it, retrieve it in bursts under the window (optionally as a gzip image
// made on the fly), or remove it. The file is opened once per transfer,
// beneath the served directory, and only when it is a regular file; it is
// read and written with plain system calls, from and into the chunks
// themselves.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "diskops/disk_operations.h"
#include "diskops/store_part.h"
#include "foldex.h"
#include "zem/host_api.h"
#include "zem/writeback.h"

class CFileOperations final : public CDiskOperations {
public:
    CFileOperations(const zem_request_data *record, const ConfinedPath &where, IDiskOperationManager *manager);
    CFileOperations(const zem_request_data *record, const ConfinedPath &where, const char *data, int length);
    ~CFileOperations() override;

    int retrieve() override;
    int store() override;
    int remove() override;
    int complete_store() override;
    void discard_store() override;
    bool busy() const override { return gz_op != 0; }
    bool writes_open_destination() const override { return action == ZEM_STORE && (fd_ >= 0 || write_failure_); }

    // One burst of data chunks; 2, 1, or a failure as for retrieve.
    int send_chunks();

    wgz_file_op gz_op = 0;   // compression of a .gzl image in progress
    zem_handle gz_timer = 0; // the timer driving it

protected:
    // No chunk of an image goes out before the image is whole.
    int burst() override { return gz_op ? 0 : send_chunks(); }
    const char *sender_name() const override { return "CFileOperations::retrieve()"; }

private:
    // Opens the source for reading and positions it at `offset`: 0, or a
    // failure as for retrieve (a missing source reported unless quiet).
    int open_source(bool quiet_when_missing);
    // The same for a source already open, which it takes (a finished image).
    int take_source(int fd);
    // Hashes the source's bytes before `offset` into first_words_
    // (`prefix=`): 0, or a failure as for retrieve.
    int digest_prefix();
    // Reads a retrieve's next chunk of up to `size` bytes at position_,
    // fewer only at the end of the file; -1 with errno on failure. Small
    // chunks come from a block read ahead, so that a file of 7 KiB chunks
    // costs a read per block rather than per chunk.
    ssize_t read_chunk(char *out, size_t size);
    // Closes a written file; reports a failure as the destructor would.
    // 0, -46 (no space) or -51979.
    int close_written_file();
    // Writes bytes of a store into the destination: 0, or -46 (no space)
    // or -51979 after reporting.
    int write_out(const char *data, int length);
    // Writes the small chunks that wait behind: as write_out.
    int flush_behind();
    // The compressed image: whether `path` names one, start making it, end
    // (and so remove) it, and end the retrieve when making it failed.
    bool names_image() const;
    int start_compression();
    void end_compression();
    // Gives the whole image at fd its name beside the plain file.
    void name_image(int fd);
    int compression_failed(int error_number, int result);
    // The host timer's callback; never throws.
    static int compress_step(void *context) noexcept;
    void compress_tick();

    int fd_ = -1;               // the open source or destination (a replacing store's part)
    std::unique_ptr<StorePart> part_; // a replacing store's part, until it takes the target's name
    uint64_t resume_at_ = 0;          // where a store that goes on with the kept part continues it
    off_t position_ = 0;        // where the next chunk of a retrieve is read
    uint64_t source_size_ = 0;  // of the open source, for the first chunk
    bool first_chunk_ = false;  // the next chunk is the first of the file
    zem::ExtensionText first_words_; // extension words of the first chunk of a retrieve
    std::unique_ptr<char[]> ahead_; // bytes read ahead of the chunks, while reading
    off_t ahead_at_ = 0;            // where in the file they start
    size_t ahead_length_ = 0;
    std::unique_ptr<char[]> behind_; // small chunks of a store not yet written
    int behind_length_ = 0;
    int write_failure_ = 0;     // what the first failed write of a store returned
    zem::WritebackStarter writeback_;
    int image_fd_ = -1;         // the image without a name, while it is made
    int image_dir_ = -1;        // the folder the image is named in once whole
    std::string image_name_;    // its name there (the requested P.gzl)
    int plain_cause_ = 0;       // what is known to fail the compression (EISDIR)
};

// Opens the destination of a store for writing beneath the served
// directory, creating missing parent directories: with `part`, an empty
// part beside the target that the part owns (the target is left alone);
// else the target itself, appending with append or truncated. The
// descriptor, or -1 after reporting. With resume_at, the kept part is
// opened to go on at that byte instead (the cause ENOENT, EBUSY or ERANGE
// says why it cannot). *refusal is set to -51986 or -51987
// when the path was refused rather than failed, *error to the errno value
// of the call that failed.
int open_for_write(const ConfinedPath &where, const char *shown, int append, int *refusal, int *error,
                   StorePart *part = nullptr, const StoreAttributes &attributes = {},
                   const uint64_t *resume_at = nullptr);
