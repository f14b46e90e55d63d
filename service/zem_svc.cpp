/*
 * Sets up the service's four channels in one of two modes: point-to-point, with two registered
 * services receiving requests and acknowledgements and two opened connections for data and
 * replies, or publish/subscribe, with subscriptions and publishers named after a subject. The
 * constructor also opens the request table and starts the purge timer. The destructor closes the
 * channels, ends every transfer while the table still exists, and then deletes the table.
 * send_data and send_ack pick the connection or the publisher by point_to_point, and replies are
 * encoded on the stack.
 */
#include "service/zem_svc.h"

#include <cstring>
#include <new>
#include <string>

#include "frame/host_binding.h"
#include "frame/service_factory.h"
#include "frame/zem_report.h"
#include "service/dispatch.h"
#include "service/transfers.h"
#include "wire/xdr_zem_request_data.h"

static const host_binding &binding_a()
{
    return *g_binding_a;
}

CZemSvc::CZemSvc()
{
    const host_binding &a = binding_a();
    const char *subject = zem_get_attrib("zem_ps_subject");
    // A non-empty zem_ps_subject selects publish/subscribe; an absent or empty one keeps the
    // member's default of point-to-point.
    if (subject && *subject) point_to_point = 0;

    if (point_to_point) {
        // A failed registration or open is only reported: its handle stays 0, and the destructor
        // skips zero handles.
        request_service = a.api->host_register_service(a.handle, ZEM_REQUEST_CHANNEL, this, handle_request);
        if (!request_service) zem_report(ZEM_MSG_ERROR, ZEM_RC_REGISTER_FAILED, ZEM_REQUEST_CHANNEL, 0);
        ack_service = a.api->host_register_service(a.handle, ZEM_ACK_CHANNEL, this, handle_ack);
        if (!ack_service) zem_report(ZEM_MSG_ERROR, ZEM_RC_REGISTER_FAILED, ZEM_ACK_CHANNEL, 0);
        data_connection = a.api->host_open_service(a.handle, ZEM_DATA_CHANNEL, 0);
        if (!data_connection) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, ZEM_DATA_CHANNEL, 0);
        reply_connection = a.api->host_open_service(a.handle, ZEM_REPLY_CHANNEL, 0);
        if (!reply_connection) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, ZEM_REPLY_CHANNEL, 0);
    } else {
        // Names are built in strings: a subject of any length fits.
        const auto name = [subject](const char *base) { return std::string(base) + '_' + subject; };
        // With subject "S", the request channel becomes "ZemBrQkService_S".
        const std::string request = name(ZEM_REQUEST_CHANNEL), ack = name(ZEM_ACK_CHANNEL);
        const std::string data = name(ZEM_DATA_CHANNEL), reply = name(ZEM_REPLY_CHANNEL);
        request_subscription = a.api->host_subscribe(a.handle, request.c_str(), handle_request, this, 0);
        if (!request_subscription) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, request.c_str(), 0);
        ack_subscription = a.api->host_subscribe(a.handle, ack.c_str(), handle_ack, this, 0);
        if (!ack_subscription) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, ack.c_str(), 0);
        data_publisher = a.api->host_create_publisher(a.handle, data.c_str(), 3);
        if (!data_publisher) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, data.c_str(), 0);
        reply_publisher = a.api->host_create_publisher(a.handle, reply.c_str(), 3);
        if (!reply_publisher) zem_report(ZEM_MSG_ERROR, ZEM_RC_OPEN_CHANNEL_FAILED, reply.c_str(), 0);
    }

    table = new CRequestTable;
    // A table that does not open is discarded, leaving table null; purge_requests and the
    // destructor both check for that.
    if (table && !table->is_open()) {
        delete table;
        table = nullptr;
    }
    if (!table) zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
    secure = a.api->host_is_secure_mode();
    // The timer is added last, with this object as its context, and fires every
    // ZEM_PURGE_PERIOD_MS.
    purge_timer = a.api->host_add_timer(a.handle, purge_requests, this, ZEM_PURGE_PERIOD_MS);
}

CZemSvc::~CZemSvc()
{
    const host_binding &a = binding_a();
    if (point_to_point) {
        if (data_connection) a.api->host_close_service(a.handle, data_connection);
        if (reply_connection) a.api->host_close_service(a.handle, reply_connection);
        if (request_service) a.api->host_unregister_service(a.handle, request_service);
        if (ack_service) a.api->host_unregister_service(a.handle, ack_service);
    } else {
        if (data_publisher) a.api->host_destroy_publisher(a.handle, data_publisher);
        if (reply_publisher) a.api->host_destroy_publisher(a.handle, reply_publisher);
        if (request_subscription) a.api->host_unsubscribe(a.handle, request_subscription);
        if (ack_subscription) a.api->host_unsubscribe(a.handle, ack_subscription);
    }
    if (table) {
        // finish_all_transfers works through the table, so it must run before the table is
        // deleted.
        finish_all_transfers(this);
        delete table;
        table = nullptr;
    }
    if (purge_timer) a.api->host_remove_timer(a.handle, purge_timer);
    maw_free(chunk_buffer_);
    g_binding_b->api->host_thread_end(g_binding_b->handle);
}

char *CZemSvc::chunk_buffer(int size)
{
    // The buffer only grows. At capacity 7168, a request for 100 returns the same buffer, and one
    // for 9000 replaces it without copying. When growth fails, null is returned and the old buffer
    // and capacity stay as they were.
    if (size <= chunk_capacity_) return chunk_buffer_;
    char *larger = static_cast<char *>(maw_malloc(static_cast<size_t>(size)));
    if (!larger) return nullptr;
    maw_free(chunk_buffer_);
    chunk_buffer_ = larger;
    chunk_capacity_ = size;
    return chunk_buffer_;
}

int CZemSvc::send_error(int request_id, int code, int cause)
{
    // -47 becomes ZEM_NOT_FOUND, -46 becomes ZEM_NO_SPACE, and any other code becomes ZEM_FAILED;
    // cause travels in the reply's offset.
    const int action = code == -47 ? ZEM_NOT_FOUND : code == -46 ? ZEM_NO_SPACE : ZEM_FAILED;
    return send_status(request_id, action, cause);
}

int CZemSvc::send_data(const char *buffer, int length)
{
    const host_binding &a = binding_a();
    if (point_to_point) return a.api->host_send(a.handle, data_connection, buffer, length);
    return a.api->host_publish(a.handle, data_publisher, buffer, length, 0);
}

int CZemSvc::send_ack(const char *buffer, int length)
{
    const host_binding &a = binding_a();
    if (point_to_point) return a.api->host_send(a.handle, reply_connection, buffer, length);
    return a.api->host_publish(a.handle, reply_publisher, buffer, length, 0);
}

int CZemSvc::send_status(int request_id, int action, int cause)
{
    // Zero-initialised, so net_dir is null and send_reply_record counts no extension words.
    zem_request_data reply{};
    reply.request_id = request_id;
    reply.action = action;
    reply.offset = cause;
    int sent = 0;
    // The host's send result, or -1 when the encoding failed and nothing was sent.
    return send_reply_record(this, reply, &sent) ? sent : -1;
}

bool send_reply_record(CZemSvc *service, const zem_request_data &reply, int *send_result)
{
    // A reply has no strings, but for the extension words some carry.
    const size_t words = reply.net_dir ? std::strlen(reply.net_dir) : 0;
    // With 10 extension characters the encoding may use ZEM_REPLY_BUFFER_BYTES + 14 bytes, which
    // is within the stack buffer's fixed maximum.
    if (words > ZEM_EXTENSION_TEXT_MAX) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "xdr_zem_request_data", 0);
        return false;
    }
    // Replies are small and bounded: encoded on the stack, so that a host
    // out of memory can still tell the requester why its request failed.
    char buffer[ZEM_REPLY_BUFFER_BYTES + ZEM_EXTENSION_TEXT_MAX + 4];
    const int size = ZEM_REPLY_BUFFER_BYTES + static_cast<int>(words) + 4;
    zem_request_data record = reply;
    const int length = zem_encode_record(&record, buffer, size, zem_attrib_int("zem_buffer_size"));
    // send_result is written only after a successful encoding.
    if (length >= 0) *send_result = service->send_ack(buffer, length);
    else zem_report(ZEM_MSG_ERROR, ZEM_RC_ENCODE_FAILED, "xdr_zem_request_data", 0);
    return length >= 0;
}

int CZemSvc::purge_requests(void *context)
{
    auto *service = static_cast<CZemSvc *>(context);
    // Nothing may unwind into the host's timer; a null table means the constructor failed to open
    // it.
    try {
        if (service->table) purge_transfers(service);
    } catch (...) {
        // Out of memory: the purge is tried again at the next tick.
    }
    return 0;
}

static CZemSvc *g_service = nullptr;

CZemSvc *zem_service_create()
{
    // nothrow: on failure both the result and the instance pointer are null.
    g_service = new (std::nothrow) CZemSvc;
    return g_service;
}

void zem_service_destroy(CZemSvc *service)
{
    // The instance pointer is cleared only when it is the one being destroyed.
    if (service == g_service) g_service = nullptr;
    delete service;
}

CZemSvc *zem_service_instance()
{
    return g_service;
}
