// A requester that writes its own records over a raw TCP connection, as a
// hostile one would: tests choose every field and every byte.
#pragma once

#include "integration_support.h"

#include "wire/zem_request_data.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem::integration {

// The fields of a request a test sends; strings may be null.
struct RawRecord {
    std::int32_t request_id = 0;
    std::int32_t action = 0;
    std::int32_t flags = 0;
    const char *source = nullptr;
    const char *destination = nullptr;
    std::int32_t offset = 0;
    std::int32_t final = 0;
    std::vector<std::uint8_t> data;
};

// One record the host sent, with the channel it came on.
struct ReceivedRecord {
    std::string channel;
    std::int32_t request_id = 0;
    std::int32_t action = 0;
    std::int32_t offset = 0;
    std::int32_t final = 0;
    std::vector<std::uint8_t> data;
};

// A raw connection that has read the host's greeting and listens on the
// data and reply channels.
class RawRequester {
public:
    explicit RawRequester(std::uint16_t port);
    bool request(const RawRecord &record);
    bool ack(const RawRecord &record);
    // The next record on the data or reply channel; nullopt on a timeout or
    // a closed connection.
    std::optional<ReceivedRecord> next_record(std::chrono::milliseconds timeout);
    // Every record that arrives within `quiet` of the previous one.
    std::vector<ReceivedRecord> drain(std::chrono::milliseconds quiet);
    RawConnection &connection() { return connection_; }

private:
    RawConnection connection_;
};

} // namespace zem::integration
