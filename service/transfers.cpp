#include "service/transfers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "diskops/dir_operations.h"
#include "diskops/file_operations.h"
#include "diskops/kept_parts.h"
#include "diskops/usage_operation.h"
#include "frame/host_binding.h"
#include "frame/secure_paths.h"
#include "frame/zem_report.h"
#include "trellis.h"

int idle_timeout_seconds()
{
    // Large enough for any sensible timeout, small enough for the clock's ms.
    return zem_attrib_whole("zem_idle_timeout", 1, INT_MAX / 1000, ZEM_DEFAULT_IDLE_SECONDS);
}

int max_tree_transfers()
{
    return zem_attrib_whole("zem_max_tree_transfers", 1, 4096, ZEM_DEFAULT_TREE_TRANSFERS);
}

CDiskOperations *find_operation(CZemSvc *service, int request_id)
{
    zem_request_data *entry = service->table->Get(RequestKey(request_id).text);
    return entry ? static_cast<CDiskOperations *>(entry->operation) : nullptr;
}

// Whether a record may reach a transfer: the same kind, or a prepared
// transfer's first store, retrieve or remove.
static bool is_of_kind(const CDiskOperations *operation, const zem_request_data *request)
{
    if (operation->is_tree() != ((request->flags & ZEM_FLAG_DIRECTORY) != 0)) return false;
    if (operation->action == ZEM_PREPARE)
        return request->action == ZEM_PREPARE || request->action == ZEM_STORE ||
               request->action == ZEM_RETRIEVE || request->action == ZEM_REMOVE;
    return request->action == operation->action;
}

static CDiskOperations *new_operation(CZemSvc *service, const zem_request_data *copy, const ConfinedPath &where)
{
    if (copy->action == ZEM_DISK_USAGE) return new (std::nothrow) CUsageOperation(copy, where, service);
    if (copy->flags & ZEM_FLAG_DIRECTORY) return new (std::nothrow) CDirAsFileOperations(copy, where, service);
    if (copy->action == ZEM_STORE)
        return new (std::nothrow) CFileOperations(copy, where, copy->data, copy->length);
    return new (std::nothrow) CFileOperations(copy, where, service);
}

// The one place a transfer is made.
static CDiskOperations *create_transfer(CZemSvc *service, const zem_request_data *request, int &failure)
{
    ConfinedPath where;
    if (const int refused = resolve_request_path(request, request->action, &where)) {
        failure = refused;
        return nullptr;
    }
    // Every tree transfer (a store, a retrieve, a measurement, a removal)
    // may outlive its request and so counts against the bound.
    const bool counted = (request->flags & ZEM_FLAG_DIRECTORY) != 0;
    if (counted && service->tree_transfers >= max_tree_transfers()) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_TREES_BUSY, where.shown().c_str(), service->tree_transfers, 0);
        failure = ZEM_RC_TREES_BUSY;
        return nullptr;
    }
    // The copy keeps the requester's strings: data chunks echo them.
    // Both are released on every path (an allocation that throws included)
    // until the table holds them.
    std::unique_ptr<zem_request_data, void (*)(zem_request_data *)> copy(zem_request_data_copy(request),
                                                                       zem_request_data_free);
    std::unique_ptr<CDiskOperations> made(copy ? new_operation(service, copy.get(), where) : nullptr);
    if (!made || !made->constructed() || service->table->Add(RequestKey(request->request_id).text, copy.get()) != 0) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        return nullptr;
    }
    CDiskOperations *operation = made.release();
    copy.release()->operation = operation;
    operation->last_seen = service->activity_stamp();
    if (counted) {
        operation->holds_tree_slot = true;
        ++service->tree_transfers;
    }
    return operation;
}

CDiskOperations *find_or_create_operation(CZemSvc *service, const zem_request_data *request, int *failure)
{
    int unused = 0;
    int &code = failure ? *failure : unused;
    code = ZEM_OP_FAILED;
    zem_request_data *entry = service->table->Get(RequestKey(request->request_id).text);
    if (!entry) return create_transfer(service, request, code);

    auto *operation = static_cast<CDiskOperations *>(entry->operation);
    if (!is_of_kind(operation, request)) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_TRANSFER_REFUSED, request->request_id, request->action, 0);
        code = ZEM_RC_TRANSFER_REFUSED;
        return nullptr;
    }
    if (operation->action == ZEM_PREPARE && request->action != ZEM_PREPARE) {
        // The path is the prepared record's, as that action would use it.
        ConfinedPath where;
        if (const int refused = resolve_request_path(entry, request->action, &where)) {
            code = refused;
            return nullptr;
        }
        if (!operation->bind(request->action, where)) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
            return nullptr;
        }
    }
    operation->last_seen = service->activity_stamp();
    operation->set_chunk(request);
    return operation;
}

void finish(CZemSvc *service, int request_id, TransferEnd why)
{
    const RequestKey key(request_id);
    zem_request_data *entry = service->table->Get(key.text);
    if (!entry) return;
    if (why == TransferEnd::idle) {
        const auto *operation = static_cast<const CDiskOperations *>(entry->operation);
        zem_report(ZEM_MSG_ERROR, ZEM_RC_IDLE_ENDED, request_id, idle_timeout_seconds(), 0);
        if (operation && operation->action == ZEM_STORE) service->idle_ended.add(request_id, service->clock_ms);
    }
    const auto *operation = static_cast<const CDiskOperations *>(entry->operation);
    if (operation && operation->holds_tree_slot) --service->tree_transfers;
    // Deleting the entry destroys the operation through the table's
    // value-free callback: file closed, stream completed, worker joined.
    service->table->Delete(key.text);
}

void purge_transfers(CZemSvc *service)
{
    service->clock_ms += ZEM_PURGE_PERIOD_MS;
    const int64_t idle_ms = int64_t(idle_timeout_seconds()) * 1000;
    service->idle_ended.expire(service->clock_ms, ZEM_IDLE_MARK_TIMEOUTS * idle_ms);
    expire_kept_parts(service->clock_ms);
    CJovHashEnumerator<const char *> *enumerator = service->table->Enumerate();
    if (!enumerator) return; // tried again at the next tick
    while (zem_request_data *entry = service->table->Next(enumerator)) {
        auto *operation = static_cast<CDiskOperations *>(entry->operation);
        if (!operation) continue;
        if (!operation->is_tree() && operation->action == ZEM_RETRIEVE && operation->finished)
            finish(service, entry->request_id, TransferEnd::completed);
        else if (operation->busy())
            operation->last_seen = service->activity_stamp();
        else if (service->clock_ms - operation->last_seen >= idle_ms)
            finish(service, entry->request_id, TransferEnd::idle);
    }
    delete enumerator;
}

void finish_all_transfers(CZemSvc *service)
{
    if (CJovHashEnumerator<const char *> *enumerator = service->table->Enumerate()) {
        while (zem_request_data *entry = service->table->Next(enumerator))
            finish(service, entry->request_id, TransferEnd::teardown);
        delete enumerator;
    }
    // Whatever an enumerator could not reach goes the same way.
    service->table->Clear();
    service->tree_transfers = 0;
    forget_kept_parts();
}
