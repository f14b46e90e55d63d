// Disk usage: the bytes a file or a tree occupies. A file is measured and
// answered in one step; a tree is a measurement of its own
// (usage_operation.h) whose walk runs in bounded slices on the service
// thread. The path passes the path policy like any other request's, and the
// walk never leaves the served directory.
#pragma once

#include "service/transfers.h"
#include "wire/zem_request_data.h"

class CUsageOperation;
class CZemSvc;

// Answers a ZEM_DISK_USAGE request: 0 once the size reply went out or a
// tree's measurement goes on in slices (answered when it ends), else -1.
int disk_usage(CZemSvc *service, const zem_request_data *request);
// Answers a tree's measurement: its ended walk, or `failure` (an errno
// value) when the walk cannot go on. How its transfer ends.
TransferEnd answer_tree_usage(CZemSvc *service, int32_t request_id, const CUsageOperation &operation, int failure);
