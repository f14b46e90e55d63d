// Channels as subjects on a NATS server or cluster.
//
// Each channel the service listens on is a subscription whose messages the
// library's threads hand to the sink. A message that carries a reply subject
// comes from the requester of that subject: its request id is mapped to a
// host id before the plug-in sees it, and what the service sends for that id
// is published with the requester's id on "<reply subject>.<channel>" only
// (inbox_routes.h). Other messages pass unchanged and their answers go on
// the channel's own subject. A mapping that sees no message for
// zem_idle_timeout seconds ends, and so does one forgotten to keep within the
// bounds: the plug-in then gets a terminate for its host id on its request
// channel, so that the transfer ends as well.
#pragma once

#include "host_options.h"
#include "transport.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zem::host {

class NatsTransport final : public Transport {
public:
    // attributes: the plug-in's attributes (zem_ps_subject names the request
    // channel and the connection; zem_idle_timeout ends idle mappings).
    NatsTransport(NatsOptions options, const std::map<std::string, std::string> &attributes,
                  MessageSink &sink);
    ~NatsTransport() override;

    std::string open() override;
    std::string describe() const override;
    bool listen(const std::string &channel) override;
    void unlisten(const std::string &channel) override;
    int send(const std::string &channel, const void *data, std::size_t size) override;
    void close() override;

    // The largest message the server accepts (valid after open).
    std::size_t max_payload() const;
    // The channels whose subscription failed (the server refused it, say),
    // in the order listen was called for them.
    std::vector<std::string> failed_listens() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Releases the NATS library's process-wide resources; call once at exit,
// after every NatsTransport is closed.
void nats_shutdown();

} // namespace zem::host
