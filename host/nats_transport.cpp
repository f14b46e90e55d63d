/*
 * Carries the plug-in's channels over NATS. open connects, starts answering on the hello subject
 * and starts a thread that expires idle requester mappings. listen subscribes a channel to
 * on_message, which passes each message through InboxRoutes: the request id is rewritten, or the
 * message is dropped or answered with a refusal, and delivered messages go to the MessageSink.
 * send routes the service's output back through InboxRoutes to the requester's reply subject.
 * Every mapping that ends becomes a terminate record for the plug-in. The closing flag is shared
 * with the library's callback threads and turns them into no-ops once close has begun.
 */
#include "nats_transport.h"

#include "host_log.h"
#include "inbox_routes.h"
#include "payload_pool.h"
#include "request_ids.h"
#include "service_channels.h"
#include "settings_check.h"
#include "wire/zem_request_data.h"
#include "zem/nats_hello.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zem::host {

namespace {

// A subscription may hold this much unhandled input inside the library
// before the server's messages for it are dropped as a slow consumer.
constexpr int kPendingMessages = 1000000;
// 256 MiB of pending input per subscription, in addition to the message count above.
constexpr int kPendingBytes = 256 * 1024 * 1024;
// How long a flush waits for the server to confirm a subscription or take published messages.
constexpr std::int64_t kFlushTimeoutMs = 5000;
// At most one line per this time about dropped messages.
constexpr auto kDropLogInterval = std::chrono::seconds(10);

// The text comes from nats_access, so the whole host describes library errors the same way.
std::string status_text(natsStatus status) { return nats_access::library_error(status); }

// Lines about what a requester can cause many times: it controls how many
// messages it sends, and the reply subjects the host may not publish to, so
// one line per interval says how many more there were since the last one.
class DropLog {
public:
    // The first note is logged at once. Later notes within 10 s of the last line are only counted,
    // and the next logged line adds that count. Notes at 0 s, 3 s, 7 s and 12 s give lines at 0 s
    // and 12 s, the second with "(and 2 more since the last line)". A count left when notes stop
    // is not reported.
    explicit DropLog(std::string lead) : lead_(std::move(lead)) {}
    void note(const std::string &what) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < kDropLogInterval) {
            ++unlogged_;
            return;
        }
        std::string line = lead_ + what;
        if (unlogged_ > 0) line += " (and " + std::to_string(unlogged_) + " more since the last line)";
        log_warning(line);
        logged_ = true;
        last_ = now;
        unlogged_ = 0;
    }

private:
    const std::string lead_;
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t unlogged_ = 0;
};

} // namespace

// Holds the connection, its subscriptions, the inbox routes and the expiry thread behind
// NatsTransport. The channel names and the idle timeout come from the attributes and stay fixed.
// The routes use InboxLimits' defaults.
struct NatsTransport::Impl {
    Impl(NatsOptions nats_options, const std::map<std::string, std::string> &attributes,
         MessageSink &message_sink)
        : options(std::move(nats_options)), sink(message_sink),
          request_channel(zem::host::request_channel(attributes)),
          reply_channel(zem::host::reply_channel(attributes)),
          idle_timeout(zem::host::idle_timeout(attributes)), routes(InboxLimits{}) {
        const auto subject = attributes.find("zem_ps_subject");
        connection_name = "zem-host";
        if (subject != attributes.end() && !subject->second.empty())
            connection_name += " " + subject->second;
        // An absent or empty zem_ps_subject gives the hello subject for plain channel names.
        hello_subject = zem::nats::hello_subject(subject != attributes.end() ? subject->second : "");
        // With 262144-byte chunks and a window of 20, the text is
        // "version=1\nbuffer_size=262144\nwindow=20\n".
        hello_text = "version=1\nbuffer_size=" + std::to_string(configured_buffer_size(attributes)) +
                     "\nwindow=" + std::to_string(configured_window_size(attributes)) + "\n";
    }

    static void on_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure);
    static void on_hello(natsConnection *, natsSubscription *, natsMsg *msg, void *closure);
    // Answers on the hello subject from now on; a refusal is logged, not fatal.
    void subscribe_hello();
    static void on_error(natsConnection *, natsSubscription *sub, natsStatus err, void *closure);
    static void on_disconnected(natsConnection *, void *closure);
    static void on_reconnected(natsConnection *, void *closure);

    std::string configure(natsOptions *opts);
    // The servers, without credentials, for log lines.
    std::string servers() const { return nats_access::describe_servers(options.connection.urls); }
    int publish(const std::string &subject, const void *data, std::size_t size);
    // Tells the plug-in to end the transfers of host ids whose mapping ended.
    void end_transfers(const std::vector<std::uint32_t> &host_ids);
    // Answers a requester's record the host refuses itself, on its reply
    // subject and with its own id, as the service answers its refusals.
    void refuse(const std::string &reply, const std::vector<std::uint8_t> &payload, int code);
    void run_expiry();
    void stop_expiry();

    const NatsOptions options;
    MessageSink &sink;
    const std::string request_channel;
    const std::string reply_channel;
    const std::chrono::seconds idle_timeout;
    std::string connection_name;
    // Requesters learn the service's chunk size and window here (nats_hello.h).
    std::string hello_subject;
    std::string hello_text;
    natsSubscription *hello_subscription = nullptr;
    nats_access::ChallengeSigner signer; // the connection's options point to it
    natsConnection *connection = nullptr;
    // Set once, by close. Message, hello and disconnect callbacks check it so they stop acting
    // during teardown.
    std::atomic<bool> closing{false};
    // Lets publish log only transitions: one line when publishing starts to fail, one when it
    // works again.
    std::atomic<bool> publish_failing{false};

    InboxRoutes routes;
    // Shared ownership lets each delivered payload's release callback keep the pool alive, and
    // return the buffer, after the sink has handed it on.
    const std::shared_ptr<PayloadPool> payloads = std::make_shared<PayloadPool>(kPooledPayload, kMaxPooledPayloads);
    DropLog drops{"nats: dropped "};
    DropLog refusals{"nats: "};

    mutable std::mutex subscriptions_mutex;
    std::map<std::string, natsSubscription *> subscriptions;
    std::vector<std::string> failed_listens;

    std::thread expiry;
    std::mutex expiry_mutex;
    std::condition_variable expiry_wake;
    bool expiry_stopping = false;
};

void NatsTransport::Impl::on_message(natsConnection *, natsSubscription *, natsMsg *msg,
                                     void *closure) {
    // The closure is the Impl given to natsConnection_Subscribe in listen.
    auto *impl = static_cast<Impl *>(closure);
    // Waiting here lets the library's pending limits bound what piles up
    // while the service thread is behind.
    while (impl->sink.backlogged() && !impl->closing)
        impl->sink.wait_for_room(std::chrono::milliseconds(50));
    // A message arriving after close began is destroyed without being routed or delivered.
    if (!impl->closing) {
        const std::string channel = natsMsg_GetSubject(msg);
        const auto *data = reinterpret_cast<const std::uint8_t *>(natsMsg_GetData(msg));
        const int length = natsMsg_GetDataLength(msg);
        // A negative length from the library is treated as an empty payload.
        const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
        // A pooled buffer is reused when one is free; assign copies the library's bytes into it
        // before the message is destroyed.
        std::vector<std::uint8_t> payload = impl->payloads->take(size);
        payload.assign(data, data + size);
        const char *reply = natsMsg_GetReply(msg);
        std::vector<std::uint32_t> ended;
        const auto verdict =
            impl->routes.inbound(reply ? reply : "", payload, ended,
                                 channel == impl->request_channel ? InboxRoutes::Channel::request
                                                                  : InboxRoutes::Channel::ack);
        // Transfers ended to make room are terminated before this message is delivered, so the
        // plug-in ends them before it sees the newcomer.
        impl->end_transfers(ended);
        switch (verdict) {
        case InboxRoutes::Inbound::deliver:
            impl->sink.deliver(channel, std::move(payload),
                               [pool = impl->payloads](std::vector<std::uint8_t> &&done) {
                                   pool->give_back(std::move(done));
                               });
            break;
        case InboxRoutes::Inbound::bad_reply_subject:
            impl->drops.note("a message on " + channel +
                             " whose reply subject is not a plain subject of 1 to 255 printable "
                             "characters without wildcards");
            break;
        // The dropped id is shown as 0 when the payload carries no readable id.
        case InboxRoutes::Inbound::id_taken:
            impl->drops.note("a message on " + channel +
                             " without a reply subject whose request id " +
                             std::to_string(request_id_of(payload.data(), payload.size()).value_or(0)) +
                             " belongs to a requester with a reply subject");
            break;
        case InboxRoutes::Inbound::no_transfer:
            // A terminate or an acknowledgement of a transfer that is over:
            // nothing is left to end or to drive.
            break;
        case InboxRoutes::Inbound::ended:
            // The requester gets ZEM_RC_TRANSFER_ENDED on its reply subject, so a store whose
            // mapping ended stops instead of waiting.
            impl->refuse(reply, payload, ZEM_RC_TRANSFER_ENDED);
            break;
        case InboxRoutes::Inbound::busy:
            impl->refusals.note("refused a request from " + std::string(reply) +
                                ": the host holds as many running transfers as it may");
            // Both the log line and the answer are limited: the line by the DropLog interval, the
            // answer to one per refused message.
            impl->refuse(reply, payload, ZEM_RC_HOST_BUSY);
            break;
        }
    }
    // Destroyed on every path, including the closing one, since the callback owns the message.
    natsMsg_Destroy(msg);
}

void NatsTransport::Impl::on_hello(natsConnection *connection, natsSubscription *, natsMsg *msg,
                                   void *closure) {
    auto *impl = static_cast<Impl *>(closure);
    const char *reply = natsMsg_GetReply(msg);
    // Only a message with a non-empty reply subject is answered. The answer is published directly,
    // bypassing publish, so its failures are not logged.
    if (reply && *reply && !impl->closing)
        natsConnection_Publish(connection, reply, impl->hello_text.data(),
                               static_cast<int>(impl->hello_text.size()));
    natsMsg_Destroy(msg);
}

void NatsTransport::Impl::subscribe_hello() {
    natsStatus status = natsConnection_Subscribe(&hello_subscription, connection, hello_subject.c_str(), on_hello, this);
    // The flush makes the server process the subscription, so a refusal has arrived by the time
    // the last error is read.
    if (status == NATS_OK) status = natsConnection_FlushTimeout(connection, kFlushTimeoutMs);
    std::string why = status == NATS_OK ? std::string() : status_text(status);
    const char *last = nullptr;
    // A refusal arrives as the connection's last error. It is compared with this subject so that
    // an earlier refusal of another action is not taken for this one.
    if (status == NATS_OK && natsConnection_GetLastError(connection, &last) == NATS_NOT_PERMITTED &&
        nats_access::permission_violation(last ? last : "") == "subscribe to " + hello_subject) {
        status = NATS_NOT_PERMITTED;
        why = "the server does not permit this host to subscribe to it";
    }
    if (status == NATS_OK) return;
    // The service works without it: requesters then store in chunks of the
    // plug-in's default size unless told otherwise.
    log_warning("nats: cannot subscribe to " + hello_subject + ": " + why +
                "; requesters cannot learn the chunk size from this host");
    if (hello_subscription) {
        natsSubscription_Unsubscribe(hello_subscription);
        natsSubscription_Destroy(hello_subscription);
        hello_subscription = nullptr;
    }
}

void NatsTransport::Impl::end_transfers(const std::vector<std::uint32_t> &host_ids) {
    for (const std::uint32_t host_id : host_ids) {
        // An empty record is skipped; the sink is given only well-formed terminate records.
        auto record = terminate_record(host_id);
        if (!record.empty()) sink.deliver(request_channel, std::move(record));
    }
}

void NatsTransport::Impl::refuse(const std::string &reply, const std::vector<std::uint8_t> &payload,
                                 int code) {
    const auto id = request_id_of(payload.data(), payload.size());
    const auto action = action_of(payload.data(), payload.size());
    // A payload without a readable id and action gets no answer, since none could be addressed to
    // its transfer.
    if (!id || !action) return;
    const auto answer = refusal_record(*id, *action, code);
    // Published on "R.<reply channel>", the form InboxRoutes uses for the service's own answers,
    // with the requester's original id as read from the payload.
    if (!answer.empty()) publish(reply + "." + reply_channel, answer.data(), answer.size());
}

// With an idle timeout of 120 s a quarter is 30 s, which is clamped to 5 s; with 1 s the period is
// 250 ms.
void NatsTransport::Impl::run_expiry() {
    // Checked a few times per idle time, so that a mapping ends at most a
    // quarter of it late.
    const auto period = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout) / 4,
        std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
    std::unique_lock lock(expiry_mutex);
    // wait_for returns true once stopping is set, which ends the loop, and false on a timeout,
    // which runs one expiry round.
    while (!expiry_wake.wait_for(lock, period, [this] { return expiry_stopping; })) {
        // The lock is released during the round so that stop_expiry is not held up by expire or by
        // delivery.
        lock.unlock();
        end_transfers(routes.expire(InboxRoutes::Clock::now() - idle_timeout));
        payloads->release_unused();
        lock.lock();
    }
}

void NatsTransport::Impl::stop_expiry() {
    {
        std::lock_guard lock(expiry_mutex);
        // Set under the mutex so the flag cannot change between the waiter's check of the
        // predicate and its wait, where the notify would be lost.
        expiry_stopping = true;
    }
    expiry_wake.notify_all();
    // Joinable is false when open never started the thread, so close works after a failed open
    // too.
    if (expiry.joinable()) expiry.join();
}

int NatsTransport::Impl::publish(const std::string &subject, const void *data, std::size_t size) {
    // The size is narrowed to int for the library; chunk sizes were checked against max_payload at
    // start.
    const natsStatus status =
        natsConnection_Publish(connection, subject.c_str(), data, static_cast<int>(size));
    if (status != NATS_OK) {
        // One line when publishing starts to fail, not one per message.
        if (!publish_failing.exchange(true))
            log_error("nats: cannot publish on " + subject + ": " + status_text(status));
        return -1;
    }
    if (publish_failing.exchange(false)) log_info("nats: publishing works again");
    return 0;
}

void NatsTransport::Impl::on_error(natsConnection *connection, natsSubscription *sub, natsStatus err,
                                   void *closure) {
    auto *impl = static_cast<Impl *>(closure);
    // Permission refusals mostly concern reply subjects that requesters chose, so they go through
    // the rate-limited log. Every other error is logged each time.
    if (err == NATS_NOT_PERMITTED) {
        // The server names the subject in the connection's last error. A
        // requester chooses the reply subjects the host publishes to, so
        // these lines are limited like those of dropped messages.
        const char *last = nullptr;
        natsConnection_GetLastError(connection, &last);
        const std::string what = nats_access::permission_violation(last ? last : "");
        impl->refusals.note(what.empty() ? std::string("the server refused an action (") + (last ? last : "") + ")"
                                         : "the server does not permit this host to " + what);
        return;
    }
    std::string text = "nats: ";
    if (sub) text += std::string("subscription ") + natsSubscription_GetSubject(sub) + ": ";
    text += natsStatus_GetText(err);
    if (err == NATS_SLOW_CONSUMER) text += " (messages were dropped)";
    log_error(text);
}

void NatsTransport::Impl::on_disconnected(natsConnection *, void *closure) {
    if (!static_cast<Impl *>(closure)->closing)
        log_warning("nats: disconnected from the server; reconnecting");
}

void NatsTransport::Impl::on_reconnected(natsConnection *, void *) {
    log_info("nats: reconnected to the server");
}

std::string NatsTransport::Impl::configure(natsOptions *opts) {
    // A copy, because options is const and the connection name is added only for this connect.
    nats_access::ConnectSettings settings = options.connection;
    settings.name = connection_name;
    if (std::string error = nats_access::apply(settings, opts, signer); !error.empty()) return "nats: " + error;
    // A host keeps trying to reach its server for as long as it runs.
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetErrorHandler(opts, on_error, this);
    natsOptions_SetDisconnectedCB(opts, on_disconnected, this);
    natsOptions_SetReconnectedCB(opts, on_reconnected, this);
    return {};
}

NatsTransport::NatsTransport(NatsOptions options,
                             const std::map<std::string, std::string> &attributes,
                             MessageSink &sink)
    : impl_(std::make_unique<Impl>(std::move(options), attributes, sink)) {}

NatsTransport::~NatsTransport() { close(); }

std::string NatsTransport::open() {
    natsOptions *opts = nullptr;
    natsStatus status = natsOptions_Create(&opts);
    if (status != NATS_OK) return "nats: " + status_text(status);
    std::string error = impl_->configure(opts);
    if (error.empty()) {
        // The signer is passed along because the connection's options refer to it for nkey and
        // creds challenges.
        status = nats_access::connect(&impl_->connection, opts, impl_->signer);
        if (status != NATS_OK) {
            // Left null so that send, listen and max_payload see no connection after a failed
            // open.
            impl_->connection = nullptr;
            const auto failure = nats_access::connect_failure(status, impl_->options.connection);
            error = "nats: cannot connect to " + impl_->servers() + ": " + failure.text;
        }
    }
    // Destroyed on both paths, and only after the connect attempt that used it.
    natsOptions_Destroy(opts);
    if (!error.empty()) return error;
    log_info("nats: connected to " + impl_->servers());
    // The hello subscription and the expiry thread start only after a successful connect.
    impl_->subscribe_hello();
    impl_->expiry = std::thread([impl = impl_.get()] { impl->run_expiry(); });
    return {};
}

std::string NatsTransport::describe() const { return "nats " + impl_->servers(); }

std::size_t NatsTransport::max_payload() const {
    // 0 when not connected or when the server reports no positive limit. check_chunk_fits in serve
    // then sees 0.
    if (!impl_->connection) return 0;
    const std::int64_t payload = natsConnection_GetMaxPayload(impl_->connection);
    return payload > 0 ? static_cast<std::size_t>(payload) : 0;
}

bool NatsTransport::listen(const std::string &channel) {
    if (!impl_->connection) return false;
    natsSubscription *sub = nullptr;
    natsStatus status =
        natsConnection_Subscribe(&sub, impl_->connection, channel.c_str(), Impl::on_message,
                                 impl_.get());
    // Raises the library's per-subscription limits; on_message's wait for the sink relies on them
    // to hold the backlog.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(sub, kPendingMessages, kPendingBytes);
    // The server knows of the subscription once the flush returns, so that
    // a requester that starts after the host is ready is heard; a refused
    // subscription has been reported by then.
    if (status == NATS_OK) status = natsConnection_FlushTimeout(impl_->connection, kFlushTimeoutMs);
    std::string why = status == NATS_OK ? std::string() : status_text(status);
    const char *last = nullptr;
    // The same check as in subscribe_hello: a refusal of this exact subscription, found in the
    // last error, counts as failure.
    if (status == NATS_OK && natsConnection_GetLastError(impl_->connection, &last) == NATS_NOT_PERMITTED &&
        nats_access::permission_violation(last ? last : "") == "subscribe to " + channel) {
        status = NATS_NOT_PERMITTED;
        why = "the server does not permit this host to subscribe to it";
    }
    if (status != NATS_OK) {
        log_error("nats: cannot subscribe to " + channel + ": " + why);
        // A subscription the library created is removed even though the server refused it.
        if (sub) {
            natsSubscription_Unsubscribe(sub);
            natsSubscription_Destroy(sub);
        }
        std::lock_guard lock(impl_->subscriptions_mutex);
        // Recorded for serve, which stops the service when any channel cannot be heard.
        impl_->failed_listens.push_back(channel);
        return false;
    }
    std::lock_guard lock(impl_->subscriptions_mutex);
    // A second listen on the same channel replaces the stored pointer, and unlisten then finds
    // only the newer one.
    impl_->subscriptions[channel] = sub;
    return true;
}

std::vector<std::string> NatsTransport::failed_listens() const {
    std::lock_guard lock(impl_->subscriptions_mutex);
    return impl_->failed_listens;
}

void NatsTransport::unlisten(const std::string &channel) {
    natsSubscription *sub = nullptr;
    {
        std::lock_guard lock(impl_->subscriptions_mutex);
        const auto it = impl_->subscriptions.find(channel);
        if (it == impl_->subscriptions.end()) return;
        // Taken out under the lock; the library calls below run outside it.
        sub = it->second;
        impl_->subscriptions.erase(it);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
}

int NatsTransport::send(const std::string &channel, const void *data, std::size_t size) {
    // -1 before open, after a failed open and once close has begun.
    if (!impl_->connection || impl_->closing) return -1;
    const auto route =
        impl_->routes.outbound(channel, static_cast<const std::uint8_t *>(data), size);
    switch (route.kind) {
    case InboxRoutes::Outbound::requester:
        // The payload here carries the requester's own id, restored by the routes.
        return impl_->publish(route.subject, route.payload.data(), route.payload.size());
    case InboxRoutes::Outbound::drop:
        // The transfer's requester is gone and the plug-in has been told to
        // end it; what it still sends belongs to nobody.
        return 0;
    case InboxRoutes::Outbound::plain:
        break;
    }
    // A plain route publishes the service's bytes unchanged on the channel's own subject.
    return impl_->publish(channel, data, size);
}

void NatsTransport::close() {
    // The exchange makes a second call, such as the destructor's after an explicit close, return
    // at once.
    if (impl_->closing.exchange(true)) return;
    // Stopped first, so no expiry round delivers terminate records while the subscriptions and the
    // connection go away.
    impl_->stop_expiry();
    std::map<std::string, natsSubscription *> subscriptions;
    {
        std::lock_guard lock(impl_->subscriptions_mutex);
        // Swapped out under the lock and destroyed outside it.
        subscriptions.swap(impl_->subscriptions);
    }
    for (const auto &[channel, sub] : subscriptions) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    if (impl_->hello_subscription) {
        natsSubscription_Unsubscribe(impl_->hello_subscription);
        natsSubscription_Destroy(impl_->hello_subscription);
        impl_->hello_subscription = nullptr;
    }
    if (impl_->connection) {
        // Messages already published reach the server before the close.
        natsConnection_FlushTimeout(impl_->connection, 1000);
        natsConnection_Close(impl_->connection);
        natsConnection_Destroy(impl_->connection);
        impl_->connection = nullptr;
    }
}

// Releases the NATS library as a whole. serve's Cleanup calls it only after the transport has
// closed.
void nats_shutdown() { nats_Close(); }

} // namespace zem::host
