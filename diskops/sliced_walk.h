// A tree's walk run in slices from a host timer, for a transfer that owns
// it: each slice runs a bounded number of steps on the service thread, so
// that a large tree never holds the thread for long. The first slice runs
// in the request, so a small tree is answered there. The transfer derives
// from this; destroying it (a terminate, the idle purge, the teardown or its
// answer) stops the timer, so no slice runs and nothing is answered after.
#pragma once

#include <cstdint>

#include "service/transfers.h"
#include "zem/host_api.h"

class CZemSvc;

class SlicedWalk {
public:
    SlicedWalk() = default;
    virtual ~SlicedWalk();
    SlicedWalk(const SlicedWalk &) = delete;
    SlicedWalk &operator=(const SlicedWalk &) = delete;

    // Runs the first slice now and the others from a timer until the walk
    // ends; the ended walk is answered and the transfer of request_id ends.
    // Only once per walk.
    void start_slices(CZemSvc *service, int32_t request_id);

protected:
    // Runs at most `steps` steps: true once the walk has ended.
    virtual bool run_steps(int steps) = 0;
    // Answers the walk: ended, or with `failure` (an errno value) when it
    // cannot go on. How its transfer ends.
    virtual TransferEnd answer_walk(CZemSvc *service, int32_t id, int failure) = 0;

private:
    static int on_timer(void *context) noexcept;
    // One slice; may end the transfer, and so destroy this.
    void run_slice();

    CZemSvc *service_ = nullptr;
    int32_t request_id_ = 0;
    zem_handle timer_ = 0; // the slices' timer while one is set
};
