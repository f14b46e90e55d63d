#include "diskops/sliced_walk.h"

#include <cerrno>

#include "frame/host_binding.h"
#include "frame/zem_report.h"

// How many steps of a walk run at a time, and how often.
static const int kStepsPerSlice = 1024;
static const int kSliceMs = 1;

SlicedWalk::~SlicedWalk()
{
    // No slice runs after the walk's transfer has ended.
    if (timer_) g_binding_a->api->host_remove_timer(g_binding_a->handle, timer_);
}

void SlicedWalk::start_slices(CZemSvc *service, int32_t request_id)
{
    service_ = service;
    request_id_ = request_id;
    run_slice();
}

void SlicedWalk::run_slice()
{
    CZemSvc *service = service_;
    const int32_t id = request_id_;
    try {
        if (!run_steps(kStepsPerSlice)) {
            if (timer_) return;
            const host_binding &a = *g_binding_a;
            timer_ = a.api->host_add_timer(a.handle, on_timer, this, kSliceMs);
            if (timer_) return;
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
            finish(service, id, answer_walk(service, id, ENOMEM));
            return;
        }
        finish(service, id, answer_walk(service, id, 0));
    } catch (...) {
        // Out of memory midway: the walk ends with a failure.
        try {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
            finish(service, id, answer_walk(service, id, ENOMEM));
        } catch (...) {
        }
    }
}

int SlicedWalk::on_timer(void *context) noexcept
{
    static_cast<SlicedWalk *>(context)->run_slice();
    return 0;
}
