#include "client/nats_transport.h"

#include "client/channels.h"
#include "client/record_codec.h"
#include "wire/request_id.h"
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

std::string nats_text(natsStatus s) { return nats_access::library_error(s); }

std::int32_t leading_id(const void *data, int size) {
    return static_cast<std::int32_t>(wire::request_id_of(data, size < 0 ? 0 : std::size_t(size)).value_or(0));
}

TransportStatus::Kind status_kind(nats_access::Refusal refusal) {
    switch (refusal) {
    case nats_access::Refusal::authentication: return TransportStatus::authentication;
    case nats_access::Refusal::authorization: return TransportStatus::authorization;
    case nats_access::Refusal::tls: return TransportStatus::tls;
    case nats_access::Refusal::connection: return TransportStatus::closed;
    }
    return TransportStatus::closed;
}

// What the server's "no responders" answer to a request on `channel` means.
std::string no_host_text(const std::string &channel) {
    const std::string subject = Channels::subject_of(channel);
    return (subject.empty() ? std::string("no host without a subject") : "no host on subject " + subject) +
           ": nothing on the server subscribes to " + channel;
}

} // namespace

struct NatsTransport::State {
    nats_access::ChallengeSigner signer; // the connection's options point to it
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
    std::string refused;      // what the server refused of this connection (authorization)
    bool no_host = false;     // the server answered a request with "no responders"
    std::string last_channel; // the channel of the last message sent
    bool closed = false; // no connection callback can run any more
    int completed = 0; // subscriptions whose handler can no longer run
    // The ids wanted, first to last (expect); 0: all.
    std::atomic<std::int64_t> expected{0};

    bool wanted(const void *data, int size) const {
        const std::int64_t range = expected.load(std::memory_order_relaxed);
        return range == 0 || in_id_range(leading_id(data, size), static_cast<std::int32_t>(range >> 32),
                                         static_cast<std::int32_t>(range & 0xffffffff));
    }

    static void on_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
        static_cast<State *>(closure)->take(msg);
        natsMsg_Destroy(msg);
    }

    // Queues a message of the expected request that came beneath the inbox
    // for a channel listened on; drops any other.
    void take(natsMsg *msg) {
        if (natsMsg_IsNoResponders(msg)) {
            // No one subscribes to the subject of a request that had this
            // reply subject.
            std::lock_guard lock(mutex);
            no_host = true;
            arrived.notify_all();
            return;
        }
        const void *data = natsMsg_GetData(msg);
        const int size = natsMsg_GetDataLength(msg);
        const std::string_view subject = natsMsg_GetSubject(msg);
        if (!wanted(data, size) || !subject.starts_with(inbox_prefix)) return;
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

    // Messages on the inbox itself: the server's "no responders" answers.
    static void on_inbox(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
        auto *self = static_cast<State *>(closure);
        if (natsMsg_IsNoResponders(msg)) {
            std::lock_guard lock(self->mutex);
            self->no_host = true;
            self->arrived.notify_all();
        }
        natsMsg_Destroy(msg);
    }

    // The library reports the server's asynchronous errors here: a
    // permission violation names its subject in the connection's last error.
    static void on_error(natsConnection *connection, natsSubscription *, natsStatus error, void *closure) {
        auto *self = static_cast<State *>(closure);
        std::string refused;
        if (error == NATS_NOT_PERMITTED) {
            const char *text = nullptr;
            natsConnection_GetLastError(connection, &text);
            const std::string what = nats_access::permission_violation(text ? text : "");
            refused = "the server does not permit this user to " + (what.empty() ? std::string("do this") : what);
        }
        std::lock_guard lock(self->mutex);
        if (error == NATS_SLOW_CONSUMER) self->overflow = true;
        if (!refused.empty() && self->refused.empty()) self->refused = std::move(refused);
        self->arrived.notify_all();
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

std::unique_ptr<NatsTransport> NatsTransport::connect(const NatsConnection &connection,
                                                      std::chrono::milliseconds timeout,
                                                      TransportStatus &status) {
    const std::string peer = nats_access::describe_servers(connection.settings.urls);
    auto state = std::make_unique<State>();
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s != NATS_OK) {
        status = TransportStatus::failure("cannot set up a NATS connection: " + nats_text(s));
        return nullptr;
    }
    std::string error = nats_access::apply(connection.settings, options, state->signer);
    if (error.empty()) {
        s = natsOptions_SetTimeout(options, timeout.count());
        // A transfer cannot survive lost messages; a dropped connection is an
        // error at once rather than a silent reconnect.
        if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, false);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, &State::on_disconnected, state.get());
        if (s == NATS_OK) s = natsOptions_SetClosedCB(options, &State::on_closed, state.get());
        if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, &State::on_error, state.get());
        // The library's own request-reply inboxes go beneath the prefix too.
        if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options, connection.inbox_prefix.c_str());
        if (s != NATS_OK) error = "cannot set up a NATS connection: " + nats_text(s);
    }
    if (!error.empty()) {
        natsOptions_Destroy(options);
        status = TransportStatus::failure(error);
        return nullptr;
    }
    s = nats_access::connect(&state->connection, options, state->signer);
    natsOptions_Destroy(options);
    if (s != NATS_OK) {
        const auto failure = nats_access::connect_failure(s, connection.settings);
        std::string text = peer + ": " + failure.text;
        if (failure.refusal == nats_access::Refusal::connection)
            text = "cannot connect to " + peer + ": " + failure.text + " (is the NATS server running?)";
        status = {status_kind(failure.refusal), std::move(text)};
        return nullptr;
    }
    std::unique_ptr<NatsTransport> transport(new NatsTransport(std::move(state), peer));
    if (const TransportStatus st = transport->subscribe_inbox(connection.inbox_prefix); !st) {
        status = {st.kind, peer + ": " + st.text};
        return nullptr;
    }
    return transport;
}

TransportStatus NatsTransport::subscribe_inbox(const std::string &prefix) {
    natsInbox *inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    if (s != NATS_OK) return TransportStatus::failure("cannot make an inbox: " + nats_text(s));
    // The library's inbox is "_INBOX.<unique id>": the id goes beneath the prefix.
    const std::string made = inbox;
    natsInbox_Destroy(inbox);
    state_->inbox = prefix + made.substr(made.find('.'));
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
    natsSubscription *own = nullptr;
    s = natsConnection_Subscribe(&own, state_->connection, state_->inbox.c_str(), &State::on_inbox, state_.get());
    if (s != NATS_OK)
        return TransportStatus::failure("cannot subscribe to " + state_->inbox + ": " + nats_text(s));
    state_->subscriptions.push_back(own);
    natsSubscription_SetOnCompleteCB(own, &State::on_complete, state_.get());
    // The subscriptions are in force on the server once a round trip
    // returns, and a refused one has been reported by then.
    s = natsConnection_FlushTimeout(state_->connection, 10000);
    if (s != NATS_OK) return TransportStatus::failure("cannot subscribe to " + subject + ": " + nats_text(s));
    const char *text = nullptr;
    if (natsConnection_GetLastError(state_->connection, &text) == NATS_NOT_PERMITTED) {
        const std::string what = nats_access::permission_violation(text ? text : "");
        if (what.find(state_->inbox) != std::string::npos)
            return {TransportStatus::authorization,
                    "the server does not permit this user to " + what +
                        " (the inbox prefix is " + prefix + "; --inbox-prefix names another)"};
    }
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
    // The disconnected and closed callbacks run later, on the library's own
    // thread: the state must outlive them.
    natsConnection_Close(state_->connection);
    bool closed = false;
    {
        std::unique_lock lock(state_->mutex);
        closed = state_->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return state_->closed; });
    }
    // Only now: the library's reader may still be handing a message that
    // arrived before the unsubscription to the subscription it found.
    for (natsSubscription *sub : state_->subscriptions) natsSubscription_Destroy(sub);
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
    std::lock_guard lock(state_->mutex);
    state_->last_channel = channel;
    return TransportStatus::success();
}

TransportStatus NatsTransport::receive(Message &out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const bool got = state_->arrived.wait_for(lock, timeout, [&] {
        return !state_->queue.empty() || state_->overflow || state_->disconnected || !state_->refused.empty() ||
               state_->no_host;
    });
    if (!state_->refused.empty()) return {TransportStatus::authorization, state_->refused};
    if (state_->no_host) return {TransportStatus::no_host, no_host_text(state_->last_channel)};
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
    // The host answers on the reply subject as it stands: "<inbox>.<hello
    // subject>" is a channel beneath the inbox, which the server's "no
    // responders" answer reaches as well.
    const std::string hello = zem::nats::hello_subject(subject);
    listen(hello);
    const std::string reply = state_->inbox_prefix + hello;
    const natsStatus s = natsConnection_PublishRequest(state_->connection, hello.c_str(), reply.c_str(), "", 0);
    if (s != NATS_OK) return TransportStatus::failure("cannot publish on " + hello + ": " + nats_text(s));
    {
        std::lock_guard lock(state_->mutex);
        state_->last_channel = hello;
    }
    // A host answers at once from the library's thread; an older one, or an
    // answer the server's permissions hold back, is not waited for long.
    Message answer;
    TransportStatus st = receive(answer, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(2)));
    {
        std::lock_guard lock(state_->mutex);
        state_->channels.erase(hello);
        // A server that does not let this user ask goes without the
        // announcement; the refusal is not the transfer's.
        if (st.kind == TransportStatus::authorization && st.text.find(hello) != std::string::npos) {
            state_->refused.clear();
            st = TransportStatus::success();
        }
    }
    if (st.kind == TransportStatus::timeout) return TransportStatus::success();
    if (!st || answer.channel != hello) return st;
    const std::string text(answer.payload.begin(), answer.payload.end());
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

void NatsTransport::expect(std::int32_t first, std::int32_t last) {
    const std::int64_t range =
        first == 0 ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32) |
                                                  static_cast<std::uint32_t>(last));
    state_->expected.store(range, std::memory_order_relaxed);
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->queue, [&](const Message &m) {
        return !state_->wanted(m.payload.data(), static_cast<int>(m.payload.size()));
    });
}

} // namespace zem
