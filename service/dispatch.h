// The receiving side: requests and acknowledgements, routed to handlers.
#pragma once

#include "service/transfers.h"
#include "service/zem_svc.h"

// Host handlers of the request and acknowledgement channels; the context
// is the CZemSvc. Nothing unwinds into the host: a request whose handling
// fails midway (out of memory) ends its transfer and is answered with a
// failure.
int handle_request(void *context, const void *buffer, int length) noexcept;
int handle_ack(void *context, const void *buffer, int length) noexcept;

// data_count is the number of bytes the message carried in `data`.
int store(CZemSvc *service, zem_request_data *request, int data_count);
int retrieve(CZemSvc *service, zem_request_data *request);
int remove(CZemSvc *service, zem_request_data *request);
int terminate(CZemSvc *service, zem_request_data *request);

// An acknowledgement: ZEM_ACK for code 0 (with `flags`: the digest flags of
// a checked store's final acknowledgement), else code in action and the
// failure's cause (as a status reply carries it) in offset.
int send_ack_reply(CZemSvc *service, int code, int request_id, int final, int cause = 0, int flags = 0);
int send_retrieve_done(CZemSvc *service, int request_id);

// The failure answer of a request's action, carrying code: a store's
// acknowledgement (final 0) and a remove's (final 1) with code in action;
// ZEM_FAILED with code as its cause for a retrieve and a disk usage; none
// for a prepare.
void answer_refusal(CZemSvc *service, const zem_request_data *request, int code);

// Answer code of a request whose path cannot be mapped.
#define ZEM_RESULT_BAD_PATH (-51970)
