// A tree's disk usage in progress: the transfer that owns its walk and the
// timer that runs the walk's next slice. Like every transfer it lives in
// the request table, counts against the tree bound and ends in one place
// (a terminate, the idle purge, the teardown or its answer), which closes
// the walk's descriptors and stops its timer.
#pragma once

#include <memory>

#include "diskops/disk_operations.h"
#include "diskops/sliced_walk.h"
#include "diskops/tree_usage.h"

class CUsageOperation final : public CDiskOperations, public SlicedWalk {
public:
    CUsageOperation(const zem_request_data *record, const ConfinedPath &where, IDiskOperationManager *manager);

    // A measurement takes no other action: its id may not carry one.
    int retrieve() override { return refuse(); }
    int store() override { return refuse(); }
    int remove() override { return refuse(); }
    int complete_store() override { return refuse(); }

    std::unique_ptr<TreeUsage> walk; // set once the tree's folder is open

    // A walk in progress is the host's own work, not a requester gone
    // quiet: the idle purge leaves it to its end.
    bool busy() const override { return walk != nullptr; }

protected:
    bool run_steps(int steps) override { return walk->run(steps); }
    TransferEnd answer_walk(CZemSvc *service, int32_t id, int failure) override;
    int burst() override { return refuse(); }
    const char *sender_name() const override { return "disk_usage()"; }

private:
    int refuse();
};
