// The operation of a request that names a directory: the tree travels as
// one tar stream, read from `path` for a retrieve and extracted under
// `dest_path` for a store. The tree's root is opened beneath the served
// directory and handed to foldex as a descriptor; foldex never follows a
// link inside it.
#pragma once

#include "diskops/disk_operations.h"
#include "foldex.h"

class CDirAsFileOperations final : public CDiskOperations {
public:
    CDirAsFileOperations(const zem_request_data *record, const ConfinedPath &where, IDiskOperationManager *manager);
    ~CDirAsFileOperations() override;

    int retrieve() override;
    int store() override;
    int remove() override;
    int complete_store() override;

    wgz_dir dir_stream = 0; // read mode after the first retrieve, write mode after the first store

protected:
    int burst() override { return retrieve(); }
    const char *sender_name() const override { return "CDirAsFileOperations::retrieve()"; }

private:
    // Opens the tree to retrieve beneath the served directory: 0, or a
    // failure as for retrieve.
    int open_tree();
    // Opens (making it when missing) the directory a store extracts into:
    // 0, or the store's failure code.
    int open_destination();
    // Reports a failed write of a piece and gives the store result.
    int write_failed(int piece, int write_result);

    uint64_t stream_size_ = 0;  // announced by the read-mode open
    bool opening_call_ = false; // the next chunk is the stream's first
};
