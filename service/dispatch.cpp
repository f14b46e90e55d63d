#include "service/dispatch.h"

#include <cstring>
#include <new>

#include "diskops/disk_operations.h"
#include "diskops/disk_usage.h"
#include "frame/host_binding.h"
#include "frame/secure_paths.h"
#include "frame/zem_report.h"
#include "trellis.h"
#include "wire/xdr_zem_request_data.h"

namespace {

// A decoded message, released on every path. Its data is not copied: it
// points into the message, which the host keeps for the handler's call.
class DecodedRecord {
public:
    DecodedRecord() = default;
    ~DecodedRecord() { zem_release_in_place(&record); }
    DecodedRecord(const DecodedRecord &) = delete;
    DecodedRecord &operator=(const DecodedRecord &) = delete;

    // Decodes buffer; false after reporting a message that does not decode.
    bool decode(const void *buffer, int length)
    {
        if (!buffer || length < 0 ||
            zem_decode_record_in_place(buffer, length, &record, zem_attrib_int("zem_buffer_size"), &data_count) !=
                0) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_DECODE_FAILED, "xdr_zem_request_data", 0);
            return false;
        }
        return true;
    }

    zem_request_data record{};
    int data_count = 0; // bytes the message carried in `data`
};

} // namespace

int send_ack_reply(CZemSvc *service, int code, int request_id, int final, int cause, int flags)
{
    zem_request_data reply{};
    reply.request_id = request_id;
    reply.action = code == 0 ? ZEM_ACK : code;
    reply.flags = code == 0 ? flags : 0;
    reply.final = final;
    reply.offset = code == 0 ? 0 : cause;
    int sent = 0;
    return send_reply_record(service, reply, &sent) ? 0 : -1;
}

int send_retrieve_done(CZemSvc *service, int request_id)
{
    zem_request_data reply{};
    reply.request_id = request_id;
    reply.action = ZEM_RETRIEVE;
    reply.final = 1;
    int sent = 0;
    return send_reply_record(service, reply, &sent) ? sent : -1;
}

// A store chunk may only announce bytes it carries.
static bool chunk_is_whole(const zem_request_data *request, int data_count)
{
    return request->length <= 0 || (request->data && request->length <= data_count);
}

void answer_refusal(CZemSvc *service, const zem_request_data *request, int code)
{
    switch (request->action) {
    case ZEM_STORE: send_ack_reply(service, code, request->request_id, 0); break;
    case ZEM_REMOVE: send_ack_reply(service, code, request->request_id, 1); break;
    case ZEM_RETRIEVE:
    case ZEM_DISK_USAGE: service->send_status(request->request_id, ZEM_FAILED, code); break;
    default: break; // a prepare is never answered
    }
}

int store(CZemSvc *service, zem_request_data *request, int data_count)
{
    zem_request_log("store() : request = %d source = %s", request->request_id, request->source);
    const int id = request->request_id;
    if (!chunk_is_whole(request, data_count)) {
        // Nothing is opened or written for a chunk that would read past its data.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_DECODE_FAILED, "xdr_zem_request_data", 0);
        send_ack_reply(service, ZEM_OP_FAILED, id, 0);
        return 0;
    }
    if (service->idle_ended.contains(id) && !find_operation(service, id)) {
        // The rest of a store the purge ended: starting it anew would write
        // the file from offset 0 and call it whole.
        send_ack_reply(service, ZEM_RC_IDLE_ENDED, id, 0);
        return 0;
    }
    if ((request->flags & ZEM_FLAG_CONTINUES) && !find_operation(service, id)) {
        // A later chunk of a store that is no longer here (the host ended
        // it): taking it for a new store would write the file from here on.
        send_ack_reply(service, ZEM_RC_TRANSFER_ENDED, id, 0);
        return 0;
    }
    int failure = 0;
    CDiskOperations *operation = find_or_create_operation(service, request, &failure);
    if (!operation) {
        send_ack_reply(service, failure, id, 0);
        return 0;
    }
    // The digest follows the bytes in the order they are taken, whether or
    // not they can be written: a store that fails to write ends anyway.
    operation->digest_chunk();
    if (operation->is_tree()) {
        // A tree's files go in place while its chunks still come: each chunk
        // is checked before the extraction takes any of its bytes, and one
        // that fails ends the store there.
        const int checked = operation->check_store_digest(request->net_dir);
        if (checked < 0) {
            send_ack_reply(service, checked, id, 1, operation->cause);
            finish(service, id, TransferEnd::failed);
            return 0;
        }
    }
    int rc = operation->store();
    if (request->final && (rc >= 0 || operation->writes_open_destination())) {
        // The final acknowledgement promises the data is on disk and, when
        // a digest was asked for, that it is the requester's: check it, then
        // complete the store, and answer either failure instead. Bytes that
        // fail the check are dropped, never completed. A final chunk that
        // could not be written into the open file ends the store the same way.
        if (rc >= 0) {
            // A tree's chunks were checked as they came.
            if (!operation->is_tree()) rc = operation->check_store_digest(request->net_dir);
            if (rc == ZEM_RC_DIGEST_MISMATCH) operation->discard_store();
            else rc = operation->complete_store();
        }
        send_ack_reply(service, rc < 0 ? rc : 0, id, 1, operation->cause,
                       zem::digest_flags(operation->digest.algorithm()));
        finish(service, id, rc < 0 ? TransferEnd::failed : TransferEnd::completed);
        return 0;
    }
    send_ack_reply(service, rc < 0 ? rc : 0, id, 0, operation->cause);
    return 0;
}

int retrieve(CZemSvc *service, zem_request_data *request)
{
    zem_request_log("retrieve() : request = %d source = %s", request->request_id, request->source);
    const int id = request->request_id;
    int failure = 0;
    CDiskOperations *operation = find_or_create_operation(service, request, &failure);
    if (!operation) {
        service->send_status(id, ZEM_FAILED, failure);
        return failure;
    }
    const int rc = operation->retrieve();
    if (rc == ZEM_OP_FINAL_SENT) {
        if (operation->is_tree()) send_retrieve_done(service, id);
        finish(service, id, TransferEnd::completed);
    } else if (rc < 0) {
        // Every failure is answered at once; the transfer stays until a
        // terminate or the purge ends it.
        service->send_error(id, rc, operation->cause);
    }
    return rc;
}

int remove(CZemSvc *service, zem_request_data *request)
{
    zem_request_log("remove() : request = %d source = %s", request->request_id, request->source);
    const int id = request->request_id;
    int failure = 0;
    CDiskOperations *operation = find_or_create_operation(service, request, &failure);
    if (!operation) {
        send_ack_reply(service, failure, id, 1);
        return failure;
    }
    const int rc = operation->remove();
    // A tree's removal in slices answers and ends itself.
    if (rc == ZEM_OP_REMOVING) return 0;
    if (rc == ZEM_RC_TRANSFER_REFUSED) {
        // The id's removal goes on; only this record is refused.
        send_ack_reply(service, rc, id, 1);
        return rc;
    }
    send_ack_reply(service, rc, id, 1, operation->cause);
    finish(service, id, rc == 0 ? TransferEnd::completed : TransferEnd::failed);
    return rc;
}

int terminate(CZemSvc *service, zem_request_data *request)
{
    zem_request_log("terminate() : request = %d", request->request_id);
    // A terminated id may be used again, also for a store.
    service->idle_ended.erase(request->request_id);
    if (!find_operation(service, request->request_id)) return -1;
    finish(service, request->request_id, TransferEnd::terminated);
    return 0;
}

// Whether the action works on a path (and so is subject to the path policy).
static bool uses_path(int action)
{
    return action == ZEM_STORE || action == ZEM_RETRIEVE || action == ZEM_REMOVE || action == ZEM_DISK_USAGE ||
           action == ZEM_PREPARE;
}

// A request that does not decode (malformed, or with no memory left for its
// strings) is still answered when its id and action can be read, so that
// its requester does not wait for an answer that never comes.
static void answer_undecodable(CZemSvc *service, const void *buffer, int length)
{
    zem_request_data head{};
    if (zem_peek_record_head(buffer, length, &head.request_id, &head.action) == 0)
        answer_refusal(service, &head, ZEM_RC_DECODE_FAILED);
}

// A request whose handling ran out of memory (or failed otherwise) midway:
// its transfer ends, so that nothing half made stays, and its requester
// hears a failure, when its id and action can be read. Allocates as little
// as it can and never throws.
static void answer_exhausted(CZemSvc *service, const void *buffer, int length) noexcept
{
    try {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        zem_request_data head{};
        if (zem_peek_record_head(buffer, length, &head.request_id, &head.action) != 0) return;
        if (service->table && head.action != ZEM_TERMINATE && find_operation(service, head.request_id))
            finish(service, head.request_id, TransferEnd::failed);
        answer_refusal(service, &head, ZEM_RC_NO_MEMORY);
    } catch (...) {
        // Nothing more can be done for this request; the next one is served.
    }
}

static int serve_request(CZemSvc *service, const void *buffer, int length)
{
    DecodedRecord decoded;
    if (!decoded.decode(buffer, length)) {
        answer_undecodable(service, buffer, length);
        return 0;
    }
    zem_request_data *request = &decoded.record;
    if (request->net_dir && std::strlen(request->net_dir) > ZEM_NET_DIR_MAX) {
        // Every data chunk of a transfer echoes its net_dir (a requester's
        // netdir_path, or extension words): one longer than a path is
        // refused, never kept or copied into each chunk.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_DECODE_FAILED, "xdr_zem_request_data", 0);
        answer_refusal(service, request, ZEM_RC_DECODE_FAILED);
        return 0;
    }
    if ((request->flags & ZEM_FLAG_LOCAL_PATH) && uses_path(request->action) && !host_paths_allowed()) {
        // Host paths are an administrator's opt-in.
        const char *path = action_path(request, request->action);
        zem_report(ZEM_MSG_ERROR, ZEM_RC_HOST_PATHS_REFUSED, path ? path : "", 0);
        answer_refusal(service, request, ZEM_RC_HOST_PATHS_REFUSED);
        return 0;
    }
    if (service->secure && !check_request_paths(request)) {
        // Refused at once, so that the requester learns why instead of waiting.
        answer_refusal(service, request, ZEM_RC_NOT_SECURE);
        return 0;
    }
    if (!service->table) { // nothing can be kept without the table
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        return 0;
    }

    switch (request->action) {
    case ZEM_STORE: store(service, request, decoded.data_count); break;
    case ZEM_RETRIEVE: retrieve(service, request); break;
    case ZEM_REMOVE: remove(service, request); break;
    case ZEM_DISK_USAGE: disk_usage(service, request); break;
    case ZEM_PREPARE:
        if (CDiskOperations *operation = find_or_create_operation(service, request)) operation->prepare();
        break;
    case ZEM_TERMINATE: terminate(service, request); break;
    default:
        zem_report(ZEM_MSG_ERROR, ZEM_RC_UNKNOWN_ACTION, request->action, "zem_actions_e", 0);
        break;
    }
    return 0;
}

int handle_request(void *context, const void *buffer, int length) noexcept
{
    auto *service = static_cast<CZemSvc *>(context);
    try {
        return serve_request(service, buffer, length);
    } catch (...) {
        answer_exhausted(service, buffer, length);
    }
    return 0;
}

static int serve_ack(CZemSvc *service, const void *buffer, int length)
{
    DecodedRecord decoded;
    if (!decoded.decode(buffer, length)) return 0;
    const zem_request_data &ack = decoded.record;
    if (!service->table) return 0;

    // Acknowledgements act on retrieves alone: one for any other transfer
    // changes nothing (ending a store here would let its later chunks start
    // the file anew).
    CDiskOperations *operation = find_operation(service, ack.request_id);
    if (!operation || operation->action != ZEM_RETRIEVE) return 0;
    if (ack.action != ZEM_ACK || ack.final) {
        finish(service, ack.request_id, TransferEnd::terminated);
        return 0;
    }
    operation->last_seen = service->activity_stamp();
    const int rc = operation->on_ack(&ack);
    if (rc == ZEM_OP_FINAL_SENT) {
        send_retrieve_done(service, ack.request_id);
        finish(service, ack.request_id, TransferEnd::completed);
    } else if (rc < 0) {
        service->send_error(ack.request_id, rc, operation->cause);
    }
    return 0;
}

int handle_ack(void *context, const void *buffer, int length) noexcept
{
    auto *service = static_cast<CZemSvc *>(context);
    try {
        return serve_ack(service, buffer, length);
    } catch (...) {
        // The retrieve the acknowledgement was for cannot go on reliably.
        try {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
            zem_request_data head{};
            if (zem_peek_record_head(buffer, length, &head.request_id, &head.action) == 0 && service->table &&
                find_operation(service, head.request_id)) {
                service->send_error(head.request_id, ZEM_OP_FAILED, ENOMEM);
                finish(service, head.request_id, TransferEnd::failed);
            }
        } catch (...) {
        }
    }
    return 0;
}
