// The operation of a request that names a directory: the tree travels as
// one tar stream, read from `path` for a retrieve and extracted under
// `dest_path` for a store. The tree's root is opened beneath the served
// directory and handed to foldex as a descriptor; foldex never follows a
// link inside it. A removal of the tree runs in slices (tree_removal.h)
// and is answered when it ends.
#pragma once

#include <memory>

#include "diskops/disk_operations.h"
#include "diskops/sliced_walk.h"
#include "diskops/tree_removal.h"
#include "foldex.h"

class CDirAsFileOperations final : public CDiskOperations, public SlicedWalk {
public:
    CDirAsFileOperations(const zem_request_data *record, const ConfinedPath &where, IDiskOperationManager *manager);
    ~CDirAsFileOperations() override;

    int retrieve() override;
    int store() override;
    // 0 or a failure as for any remove when answered at once, else
    // ZEM_OP_REMOVING; the transfer may then have ended already.
    int remove() override;
    int complete_store() override;
    // A removal in progress is the host's own work, not a requester gone
    // quiet: the idle purge leaves it to its end.
    bool busy() const override { return removal_ != nullptr; }

    wgz_dir dir_stream = 0; // read mode after the first retrieve, write mode after the first store

protected:
    bool run_steps(int steps) override { return removal_->run(steps); }
    TransferEnd answer_walk(CZemSvc *service, int32_t id, int failure) override;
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
    // Reports a removal's status and gives its answer code.
    int removal_code(os_status status);

    uint64_t stream_size_ = 0;  // announced by the read-mode open
    bool opening_call_ = false; // the next chunk is the stream's first
    std::unique_ptr<TreeRemoval> removal_; // while the tree is being removed
};
