// The transfers in progress. Each is one CDiskOperations owned by its
// request-table entry, created in one place (find_or_create_operation: its
// kind fixed, its path through the path policy, its idle stamp set) and
// ended in one place (finish): a completed or failed transfer, a terminate,
// an acknowledgement that ends a retrieve, the purge and the teardown all
// end it there, by deleting its entry, which closes its file or stream,
// joins its worker thread and frees it.
#pragma once

#include "service/zem_svc.h"

class CDiskOperations;

// Why a transfer ends.
enum class TransferEnd {
    completed,  // its last chunk went out or in, or its one action ran
    failed,     // its action failed (a remove)
    terminated, // ZEM_TERMINATE, or an acknowledgement that ends a retrieve
    idle,       // no record for zem_idle_timeout seconds (reported, a store's id marked, a
                // measurement answered with -51967)
    teardown,   // the service stops
};

// The transfer of the request's id: found, or made on first sight. A record
// reaches a transfer only when it is of the transfer's kind (its action,
// and ZEM_FLAG_DIRECTORY or not); a prepared transfer takes the kind of the
// first store, retrieve or remove that reaches it and resolves that
// action's path then. The record's data becomes the transfer's chunk and
// the transfer counts as active. Null when the record is refused or the
// transfer cannot be made; that is reported, nothing changes, and *failure
// (when given) holds the code to answer with: a report code of the path
// policy (-51970, -51984, -51968), -51966 for a record of another kind, or
// -40.
CDiskOperations *find_or_create_operation(CZemSvc *service, const zem_request_data *request,
                                          int *failure = nullptr);
// The transfer of a request id, or null.
CDiskOperations *find_operation(CZemSvc *service, int request_id);
// Ends the transfer of the request id, if there is one.
void finish(CZemSvc *service, int request_id, TransferEnd why);
// One tick of the purge timer: ends finished file retrievals, and every
// transfer idle for zem_idle_timeout seconds as a terminate would.
void purge_transfers(CZemSvc *service);
// Ends every transfer (teardown).
void finish_all_transfers(CZemSvc *service);

// Host attribute zem_idle_timeout: whole seconds from 1 on; 120 when
// absent or not such a number.
int idle_timeout_seconds();
#define ZEM_DEFAULT_IDLE_SECONDS 120
// Host attribute zem_max_tree_transfers: tree stores, retrieves, removals
// and disk-usage measurements at once, host-wide, from 1 to 4096; 64 when absent or not such a number. One more
// is refused with -51958, never given a thread.
int max_tree_transfers();
#define ZEM_DEFAULT_TREE_TRANSFERS 64
// How long a store ended by the purge stays marked, in idle timeouts.
#define ZEM_IDLE_MARK_TIMEOUTS 10
