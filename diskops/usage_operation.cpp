/*
 * Builds the usage transfer, hands a finished walk's failure to the shared tree-usage answer, and
 * refuses every other action.
 */
#include "diskops/usage_operation.h"

#include "diskops/disk_usage.h"
#include "frame/zem_report.h"

CUsageOperation::CUsageOperation(const zem_request_data *record, const ConfinedPath &where_,
                                 IDiskOperationManager *manager_)
    : CDiskOperations(record, where_, manager_)
{
}

TransferEnd CUsageOperation::answer_walk(CZemSvc *service, int32_t id, int failure)
{
    return answer_tree_usage(service, id, *this, failure);
}

int CUsageOperation::refuse()
{
    // Every refused action records this cause, then fails.
    cause = ZEM_RC_TRANSFER_REFUSED;
    return ZEM_OP_FAILED;
}
