#include "diskops/usage_operation.h"

#include "frame/host_binding.h"
#include "frame/zem_report.h"

CUsageOperation::CUsageOperation(const zem_request_data *record, const ConfinedPath &where_,
                                 IDiskOperationManager *manager_)
    : CDiskOperations(record, where_, manager_)
{
}

CUsageOperation::~CUsageOperation()
{
    // No slice runs after the measurement has ended.
    if (timer) g_binding_a->api->host_remove_timer(g_binding_a->handle, timer);
}

int CUsageOperation::refuse()
{
    cause = ZEM_RC_TRANSFER_REFUSED;
    return ZEM_OP_FAILED;
}
