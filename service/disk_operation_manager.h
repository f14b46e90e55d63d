// The sending side of the service as operations see it. Buffers stay the
// caller's: they are released after the call returns.
#pragma once

class IDiskOperationManager {
public:
    // Status reply for a failed operation: -47 gives ZEM_NOT_FOUND, -46
    // ZEM_NO_SPACE, anything else ZEM_FAILED; cause goes in the reply's
    // offset (an errno value, a negative report code, or 0). The host's
    // result, or -1.
    virtual int send_error(int request_id, int code, int cause) = 0;
    // An encoded data chunk on the data channel; 0 means sent.
    virtual int send_data(const char *buffer, int length) = 0;
    // An encoded reply on the reply channel; 0 means sent.
    virtual int send_ack(const char *buffer, int length) = 0;
    // A buffer of at least `size` bytes that every operation encodes its data
    // chunks in, one after the other on the service thread: the manager's,
    // reused, its bytes left from earlier chunks. Null when it cannot be
    // allocated (nothing is reported).
    virtual char *chunk_buffer(int size) = 0;

protected:
    // Operations borrow the manager; they never delete it.
    ~IDiskOperationManager() = default;
};
