#include "client/nats_transport.h"

#include "zem/nats_hello.h"
#include "zem/tcp_frame.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zem {
namespace {

// Messages queued for the requester at most; the host's transfer window keeps
// a well-behaved transfer far below it.
constexpr std::size_t kMaxQueued = 65536;

std::string nats_text(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    const char *last = nats_GetLastError(nullptr);
    if (last && *last && text.find(last) == std::string::npos) text += std::string(" (") + last + ")";
    return text;
}

std::int32_t leading_id(const void *data, int size) {
    if (size < 4) return 0;
    const auto *p = static_cast<const unsigned char *>(data);
    return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                     (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
}

// A URL for messages, without the credentials it may carry.
std::string without_credentials(const std::string &url) {
    const auto scheme = url.find("://");
    const auto at = url.find('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

} // namespace

struct NatsTransport::State {
    natsConnection *connection = nullptr;
    std::vector<natsSubscription *> subscriptions;
    std::string inbox;
    std::string inbox_prefix; // "<inbox>."

    std::mutex mutex;
    std::set<std::string> channels; // the channels listened on
    std::condition_variable arrived;
    std::deque<Message> queue;
    bool overflow = false;
    bool disconnected = false;
    bool closed = false; // no connection callback can run any more
    int completed = 0; // subscriptions whose handler can no longer run
    std::atomic<std::int32_t> expected{0};

    static void on_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
        static_cast<State *>(closure)->take(msg);
        natsMsg_Destroy(msg);
    }

    // Queues a message of the expected request that came beneath the inbox
    // for a channel listened on; drops any other.
    void take(natsMsg *msg) {
        const void *data = natsMsg_GetData(msg);
        const int size = natsMsg_GetDataLength(msg);
        const std::int32_t want = expected.load(std::memory_order_relaxed);
        const std::string_view subject = natsMsg_GetSubject(msg);
        if ((want != 0 && leading_id(data, size) != want) || !subject.starts_with(inbox_prefix)) return;
        Message m;
        m.channel = subject.substr(inbox_prefix.size());
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        if (size > 0) m.payload.assign(bytes, bytes + size);
        std::lock_guard lock(mutex);
        if (!channels.contains(m.channel)) return;
        if (queue.size() >= kMaxQueued) {
            overflow = true;
        } else {
            queue.push_back(std::move(m));
            arrived.notify_one();
        }
    }

    static void on_disconnected(natsConnection *, void *closure) {
        auto *self = static_cast<State *>(closure);
        std::lock_guard lock(self->mutex);
        self->disconnected = true;
        self->arrived.notify_all();
    }

    // The library's last callback of a connection, after any disconnected one.
    static void on_closed(natsConnection *, void *closure) {
        auto *self = static_cast<State *>(closure);
        std::lock_guard lock(self->mutex);
        self->closed = true;
        self->arrived.notify_all();
    }

    static void on_complete(void *closure) {
        auto *self = static_cast<State *>(closure);
        std::lock_guard lock(self->mutex);
        ++self->completed;
        self->arrived.notify_all();
    }
};

std::unique_ptr<NatsTransport> NatsTransport::connect(const std::string &url,
                                                      std::chrono::milliseconds timeout,
                                                      std::string &error) {
    const std::string peer = without_credentials(url);
    auto state = std::make_unique<State>();
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK) s = natsOptions_SetURL(options, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, timeout.count());
    if (s == NATS_OK) s = natsOptions_SetName(options, "zem");
    // A transfer cannot survive lost messages; a dropped connection is an
    // error at once rather than a silent reconnect.
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, &State::on_disconnected, state.get());
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, &State::on_closed, state.get());
    if (s == NATS_OK) s = natsConnection_Connect(&state->connection, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK) {
        error = "cannot connect to " + peer + ": " + nats_text(s);
        return nullptr;
    }
    std::unique_ptr<NatsTransport> transport(new NatsTransport(std::move(state), peer));
    if (const TransportStatus st = transport->subscribe_inbox(); !st) {
        error = peer + ": " + st.text;
        return nullptr;
    }
    return transport;
}

TransportStatus NatsTransport::subscribe_inbox() {
    natsInbox *inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    if (s != NATS_OK) return TransportStatus::failure("cannot make an inbox: " + nats_text(s));
    state_->inbox = inbox;
    natsInbox_Destroy(inbox);
    state_->inbox_prefix = state_->inbox + ".";
    const std::string subject = state_->inbox_prefix + ">";
    natsSubscription *sub = nullptr;
    s = natsConnection_Subscribe(&sub, state_->connection, subject.c_str(), &State::on_message,
                                 state_.get());
    if (s != NATS_OK) return TransportStatus::failure("cannot subscribe to " + subject + ": " + nats_text(s));
    state_->subscriptions.push_back(sub);
    natsSubscription_SetOnCompleteCB(sub, &State::on_complete, state_.get());
    // A burst of a whole window must not be cut by the library's defaults.
    natsSubscription_SetPendingLimits(sub, 1000000, 1024 * 1024 * 1024);
    // The subscription is in force on the server once a round trip returns.
    s = natsConnection_FlushTimeout(state_->connection, 10000);
    if (s != NATS_OK) return TransportStatus::failure("cannot subscribe to " + subject + ": " + nats_text(s));
    return TransportStatus::success();
}

const std::string &NatsTransport::inbox() const { return state_->inbox; }

NatsTransport::NatsTransport(std::unique_ptr<State> state, std::string peer)
    : state_(std::move(state)), peer_(std::move(peer)) {}

NatsTransport::~NatsTransport() {
    // Unsubscribe, then wait until no handler can touch the state any more.
    int closing = 0;
    for (natsSubscription *sub : state_->subscriptions)
        if (natsSubscription_Unsubscribe(sub) == NATS_OK) ++closing;
    {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return state_->completed >= closing; });
    }
    for (natsSubscription *sub : state_->subscriptions) natsSubscription_Destroy(sub);
    // The disconnected and closed callbacks run later, on the library's own
    // thread: the state must outlive them.
    natsConnection_Close(state_->connection);
    bool closed = false;
    {
        std::unique_lock lock(state_->mutex);
        closed = state_->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return state_->closed; });
    }
    natsConnection_Destroy(state_->connection);
    if (!closed) state_.release(); // a late callback may still come: leave it the state
}

TransportStatus NatsTransport::listen(const std::string &channel) {
    std::lock_guard lock(state_->mutex);
    state_->channels.insert(channel);
    return TransportStatus::success();
}

TransportStatus NatsTransport::send(const std::string &channel, const void *data, std::size_t size,
                                    std::chrono::milliseconds) {
    if (size > static_cast<std::size_t>(natsConnection_GetMaxPayload(state_->connection)))
        return TransportStatus::failure("message larger than the server's maximum payload");
    const natsStatus s = natsConnection_PublishRequest(state_->connection, channel.c_str(),
                                                       state_->inbox.c_str(), data,
                                                       static_cast<int>(size));
    if (s != NATS_OK) return TransportStatus::failure("cannot publish on " + channel + ": " + nats_text(s));
    return TransportStatus::success();
}

TransportStatus NatsTransport::receive(Message &out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const bool got = state_->arrived.wait_for(lock, timeout, [&] {
        return !state_->queue.empty() || state_->overflow || state_->disconnected;
    });
    if (state_->overflow) return TransportStatus::failure("messages from the server were lost (queue full)");
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return TransportStatus::success();
    }
    if (got) return TransportStatus::failure("the connection to " + peer_ + " was closed");
    return {TransportStatus::timeout, "no message within the timeout"};
}

TransportStatus NatsTransport::discover(const std::string &subject, std::chrono::milliseconds timeout) {
    const std::string hello = zem::nats::hello_subject(subject);
    // A host answers from the library's thread at once; one that does not
    // know the subject is not waited for long.
    const auto wait = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5));
    natsMsg *reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, state_->connection, hello.c_str(), "", 0, wait.count());
    if (s == NATS_NO_RESPONDERS)
        return TransportStatus::failure("no zem-host serves " +
                                        (subject.empty() ? std::string("without a subject") : "subject " + subject) +
                                        " on this server (is it running, with this --subject?)");
    if (s != NATS_OK) return TransportStatus::success(); // a host that does not announce itself
    const std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    auto number = [&text](std::string_view key) {
        const std::string value = tcp::hello_value(text, key);
        int n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        return ec == std::errc() && end == value.data() + value.size() && n > 0 ? n : 0;
    };
    announced_.buffer_size = number("buffer_size");
    announced_.window = number("window");
    return TransportStatus::success();
}

void NatsTransport::expect(std::int32_t request_id) {
    state_->expected.store(request_id, std::memory_order_relaxed);
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->queue, [&](const Message &m) {
        return request_id != 0 && leading_id(m.payload.data(), static_cast<int>(m.payload.size())) != request_id;
    });
}

} // namespace zem
