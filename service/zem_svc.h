// The one service object: its four channels, the request table, the secure
// flag and the purge timer. Built and destroyed on the service thread; every
// entry point runs there, one at a time.
#pragma once

#include <cstdint>

#include "service/disk_operation_manager.h"
#include "service/idle_ended_ids.h"
#include "service/request_table.h"
#include "zem/host_api.h"

// The channel base names; with a publish/subscribe subject S each becomes
// "<name>_<S>".
#define ZEM_REQUEST_CHANNEL "ZemBrQkService"
#define ZEM_ACK_CHANNEL "ZemBrQkAckSvc"
#define ZEM_DATA_CHANNEL "ZemQkBrService"
#define ZEM_REPLY_CHANNEL "ZemQkBrAckSvc"
// How often the purge runs (finished file retrievals, idle transfers).
#define ZEM_PURGE_PERIOD_MS 60000

class CZemSvc final : public IDiskOperationManager {
public:
    CZemSvc();
    ~CZemSvc();
    CZemSvc(const CZemSvc &) = delete;
    CZemSvc &operator=(const CZemSvc &) = delete;

    int send_error(int request_id, int code, int cause = 0) override;
    int send_data(const char *buffer, int length) override;
    int send_ack(const char *buffer, int length) override;
    char *chunk_buffer(int size) override;

    // A status reply (ZEM_NOT_FOUND, ZEM_NO_SPACE, ZEM_FAILED): request_id
    // and action, and the cause of the failure in offset: 0 when none is
    // known, an errno value of the failing call (EISDIR, ENOTDIR, ...), or
    // the negative report code of a refusal (-51970, -51984, -51986, ...).
    // Peers that do not know it ignore it. The host's result or -1.
    int send_status(int request_id, int action, int cause = 0);
    // Timer callback: the purge (transfers.h).
    static int purge_requests(void *context);

    // The idle stamp a record gives its transfer: the end of the current
    // purge period, so that the purge never ends a transfer early.
    int64_t activity_stamp() const { return clock_ms + ZEM_PURGE_PERIOD_MS; }

    CRequestTable *table = nullptr;
    zem_handle request_service = 0;
    zem_handle ack_service = 0;
    zem_handle data_connection = 0;
    zem_handle reply_connection = 0;
    int secure = 0;
    int point_to_point = 1;
    zem_handle purge_timer = 0;
    zem_handle data_publisher = 0;
    zem_handle reply_publisher = 0;
    zem_handle request_subscription = 0;
    zem_handle ack_subscription = 0;
    // The purge clock: the purge period times the ticks so far, in ms.
    int64_t clock_ms = 0;
    // Stores that the purge ended for being idle.
    IdleEndedIds idle_ended;
    // Tree transfers in the table (each store runs an extraction thread).
    int tree_transfers = 0;

private:
    // The one buffer data chunks are encoded in (maw_malloc), grown to the
    // largest chunk asked for and kept until the service ends.
    char *chunk_buffer_ = nullptr;
    int chunk_capacity_ = 0;
};

// Encodes a reply record (no strings, no data) into a 56-byte block and
// sends it on the reply channel, storing the host's result. False after
// reporting a block that could not be allocated or a failed encoding.
bool send_reply_record(CZemSvc *service, const zem_request_data &reply, int *send_result);
