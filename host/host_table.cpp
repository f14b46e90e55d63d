/*
 * Fills the host_api table with free functions that find the one live HostTable through a
 * process-wide pointer, check the caller's handle and forward to its members, turning every
 * exception into a logged failure result. Inbound registrations are counted per channel, so the
 * transport listens on a channel with its first registration and stops with its last; outbound
 * handles only name a channel to send on. Received messages queue in an inbox and are handled in
 * batches on the service loop. The byte backlog they form pauses readers past a limit and, once it
 * drains after a large peak, memory is given back to the system at most once per second.
 */
#include "host_table.h"

#include "handles.h"
#include "host_log.h"
#include "parlance.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <utility>

namespace zem::host {

namespace {

// The message id that makes a report a TRACE line that leaves the last error alone; a report under
// any other id is logged as ERROR and kept.
constexpr std::uint32_t kTraceMessage = 0x70000011;
// Received bytes the service thread may have waiting before readers pause.
constexpr std::size_t kBacklogLimit = 64u * 1024 * 1024;
// A backlog at least this large is given back to the system once it is
// handled (see release_backlog).
constexpr std::size_t kBacklogTrimmed = 1024 * 1024;
// Memory is given back at most this often: a stream of large messages
// drains the backlog after each one, and giving its memory back every time
// would make the next one fault its pages in again.
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Channel names travel in TCP frames with a one-byte-wide limit.
constexpr std::size_t kMaxChannelName = 255;

// Set at the end of the constructor and cleared by the destructor; while it is null every slot
// returns its failure value (-1, 0 or null).
std::atomic<HostTable *> g_table{nullptr};

// The table for a call that carries handle h, or null for a wrong handle.
HostTable *table_for(zem_handle h) {
    HostTable *table = g_table.load();
    // A handle from an earlier table, or any other value, finds nothing, so a stale call fails
    // instead of reaching the current table.
    return table && table->handle() == h ? table : nullptr;
}

// Runs body and turns an exception into a log line and the fallback result:
// nothing may unwind into the plug-in.
template <typename Result, typename Body>
Result guarded(const char *slot, Result fallback, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &e) {
        // Logging is wrapped too: building the line may throw, and an exception leaving this
        // noexcept function would terminate the process.
        try {
            log_error(std::string(slot) + " failed: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log_error(std::string(slot) + " failed");
        } catch (...) {
        }
    }
    return fallback;
}

int slot_report(std::uint32_t msg_id, int code, va_list args) {
    HostTable *table = g_table.load();
    // host_report carries no handle, so only the table's existence is checked.
    if (!table) return -1;
    va_list copy;
    // report works on this copy, which is ended here; the caller's list is left as it was.
    va_copy(copy, args);
    const int result = guarded("host_report", -1, [&] { return table->report(msg_id, code, copy); });
    va_end(copy);
    return result;
}

const char *slot_get_attrib(zem_handle h, const char *name) {
    HostTable *table = table_for(h);
    // A null name returns null without reaching the attribute store.
    if (!table || !name) return nullptr;
    return guarded("host_get_attrib", static_cast<const char *>(nullptr),
                   [&] { return table->get_attrib(name); });
}

int slot_set_attrib(zem_handle h, const char *name, const char *value) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_set_attrib", -1, [&] { return table->set_attrib(name, value); });
}

zem_handle slot_register_service(zem_handle h, const char *channel, void *context,
                                 zem_msg_handler fn) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_register_service", zem_handle{0},
                   [&] { return table->add_inbound(channel, context, fn); });
}

int slot_unregister_service(zem_handle h, zem_handle registration) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_unregister_service", -1,
                   [&] { return table->remove_inbound(registration); });
}

zem_handle slot_open_service(zem_handle h, const char *channel, int) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_open_service", zem_handle{0}, [&] { return table->add_outbound(channel); });
}

int slot_close_service(zem_handle h, zem_handle connection) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_close_service", -1, [&] { return table->remove_outbound(connection); });
}

int slot_send(zem_handle h, zem_handle connection, const void *buffer, int length) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_send", -1, [&] { return table->send(connection, buffer, length); });
}

zem_handle slot_add_timer(zem_handle h, zem_timer_fn fn, void *context, int ms) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_add_timer", zem_handle{0}, [&] { return table->add_timer(fn, context, ms); });
}

int slot_remove_timer(zem_handle h, zem_handle timer) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_remove_timer", -1, [&] { return table->remove_timer(timer); });
}

zem_handle slot_create_event(zem_handle h, int) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_create_event", zem_handle{0}, [&] { return table->threads().create_event(); });
}

int slot_close_event(zem_handle h, zem_handle event) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_close_event", -1, [&] { return table->threads().close_event(event); });
}

int slot_wait_event(zem_handle h, zem_handle event, int ms) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_wait_event", -1, [&] { return table->threads().wait_event(event, ms); });
}

// Only the thread's main function is used; the other arguments fit the table's signature and are
// ignored.
zem_handle slot_create_thread(zem_handle h, zem_handle, zem_thread_main main, zem_noop_fn, int,
                              zem_noop_fn, zem_noop_fn, int) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_create_thread", zem_handle{0},
                   [&] { return table->threads().create_thread(main); });
}

int slot_stop_thread(zem_handle h, zem_handle thread, int, int ms) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_stop_thread", -1, [&] { return table->threads().stop_thread(thread, ms); });
}

int slot_run_loop(zem_handle h, int) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_run_loop", -1, [&] { return table->threads().run_loop(); });
}

// Publishers and subscriptions share the members behind open_service and register_service, so a
// publisher handle and an opened service handle can each be closed, or sent on, through either set
// of slots.
zem_handle slot_create_publisher(zem_handle h, const char *subject, int) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_create_publisher", zem_handle{0},
                   [&] { return table->add_outbound(subject); });
}

int slot_destroy_publisher(zem_handle h, zem_handle publisher) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_destroy_publisher", -1, [&] { return table->remove_outbound(publisher); });
}

zem_handle slot_subscribe(zem_handle h, const char *subject, zem_msg_handler fn, void *context,
                          int) {
    HostTable *table = table_for(h);
    if (!table) return 0;
    return guarded("host_subscribe", zem_handle{0},
                   [&] { return table->add_inbound(subject, context, fn); });
}

int slot_unsubscribe(zem_handle h, zem_handle subscription) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_unsubscribe", -1, [&] { return table->remove_inbound(subscription); });
}

int slot_publish(zem_handle h, zem_handle publisher, const void *buffer, int length, int) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_publish", -1, [&] { return table->send(publisher, buffer, length); });
}

int slot_is_secure_mode() {
    HostTable *table = g_table.load();
    return table ? table->is_secure() : 0;
}

int slot_thread_begin(zem_handle h, zem_handle argument, zem_noop_fn, int, int) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_thread_begin", -1, [&] { return table->threads().begin(argument); });
}

zem_handle slot_thread_context(zem_handle h) {
    // The plug-in hands this value back to host_create_thread, which needs
    // nothing from it; it only has to be nonzero.
    return table_for(h) ? h : 0;
}

// Nothing is kept per thread, so ending one only checks the handle.
int slot_thread_end(zem_handle h) { return table_for(h) ? 0 : -1; }

int slot_set_event(zem_handle h, zem_handle event) {
    HostTable *table = table_for(h);
    if (!table) return -1;
    return guarded("host_set_event", -1, [&] { return table->threads().set_event(event); });
}

} // namespace

// threads_ is built on loop_, which the class declares before it, so the loop already exists.
HostTable::HostTable(const std::map<std::string, std::string> &attributes, bool secure)
    : handle_(next_handle()), secure_(secure), attributes_(attributes),
      threads_(loop_) {
    api_.host_report = slot_report;
    api_.host_get_attrib = slot_get_attrib;
    api_.host_set_attrib = slot_set_attrib;
    api_.host_register_service = slot_register_service;
    api_.host_unregister_service = slot_unregister_service;
    api_.host_open_service = slot_open_service;
    api_.host_close_service = slot_close_service;
    api_.host_send = slot_send;
    api_.host_add_timer = slot_add_timer;
    api_.host_remove_timer = slot_remove_timer;
    api_.host_create_event = slot_create_event;
    api_.host_close_event = slot_close_event;
    api_.host_wait_event = slot_wait_event;
    api_.host_create_thread = slot_create_thread;
    api_.host_stop_thread = slot_stop_thread;
    api_.host_run_loop = slot_run_loop;
    api_.host_create_publisher = slot_create_publisher;
    api_.host_destroy_publisher = slot_destroy_publisher;
    api_.host_subscribe = slot_subscribe;
    api_.host_unsubscribe = slot_unsubscribe;
    api_.host_publish = slot_publish;
    api_.host_is_secure_mode = slot_is_secure_mode;
    api_.host_thread_begin = slot_thread_begin;
    api_.host_thread_context = slot_thread_context;
    api_.host_thread_end = slot_thread_end;
    api_.host_set_event = slot_set_event;
    // The table is published only after every slot has been filled.
    g_table = this;
}

HostTable::~HostTable() { g_table = nullptr; }

std::string HostTable::take_last_error() {
    std::lock_guard lock(error_mutex_);
    // The error is cleared as it is taken, so each report's text is returned at most once.
    return std::exchange(last_error_, std::string());
}

int HostTable::report(std::uint32_t msg_id, int code, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    // needed is treated as the full text's length without its terminator, negative when the text
    // cannot be formatted.
    const int needed = parlance_vformat(code, copy, small, sizeof small);
    va_end(copy);
    std::string text;
    if (needed < 0) {
        text = "(the report cannot be formatted)";
    } else if (static_cast<std::size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(needed));
    } else {
        // A text too long for the stack buffer is formatted again from a fresh copy of args: for
        // needed = 1500 the string grows to 1501 for the terminator, then is cut back to 1500.
        text.resize(static_cast<std::size_t>(needed) + 1);
        va_copy(copy, args);
        parlance_vformat(code, copy, text.data(), text.size());
        va_end(copy);
        text.resize(static_cast<std::size_t>(needed));
    }
    const bool trace = msg_id == kTraceMessage;
    log_line(trace ? "TRACE" : "ERROR", std::to_string(code) + " " + text);
    // Traces do not replace the last error, so a failing init or start still reports its real
    // reason.
    if (!trace) {
        std::lock_guard lock(error_mutex_);
        last_error_ = std::move(text);
    }
    return 0;
}

const char *HostTable::get_attrib(const char *name) const { return attributes_.get(name); }

int HostTable::set_attrib(const char *name, const char *value) {
    // A null name or value is refused; nothing is stored.
    if (!name || !value) return -1;
    attributes_.set(name, value);
    return 0;
}

zem_handle HostTable::add_inbound(const char *channel, void *context, zem_msg_handler fn) {
    if (!channel || !fn) return 0;
    const std::size_t length = std::strlen(channel);
    // Checked before any lock is taken, since a longer name could not be carried in a TCP frame.
    if (length == 0 || length > kMaxChannelName) {
        log_error("cannot register channel \"" + std::string(channel) +
                  "\": a channel name has 1 to 255 bytes");
        return 0;
    }
    // Held across the transport's listen, so two first registrations of one channel cannot both
    // call listen and no registration is counted before its listen has succeeded.
    std::lock_guard registration(registration_mutex_);
    bool first = false;
    {
        std::lock_guard lock(channels_mutex_);
        // first is true when no registration is counted on the channel yet.
        first = listened_[channel] == 0;
    }
    // channels_mutex_ is not held here, so deliveries and sends go on while the transport waits; a
    // failed or missing transport returns 0 and counts nothing.
    if (first && (!transport_ || !transport_->listen(channel))) return 0;
    const zem_handle handle = next_handle();
    std::lock_guard lock(channels_mutex_);
    ++listened_[channel];
    inbound_.emplace(handle, Inbound{channel, context, fn});
    return handle;
}

// An unknown handle returns -1; the transport stops listening only when the channel's last
// registration goes.
int HostTable::remove_inbound(zem_handle registration) {
    std::lock_guard registration_lock(registration_mutex_);
    std::string channel;
    bool last = false;
    {
        std::lock_guard lock(channels_mutex_);
        const auto it = inbound_.find(registration);
        if (it == inbound_.end()) return -1;
        channel = it->second.channel;
        inbound_.erase(it);
        const auto count = listened_.find(channel);
        last = --count->second == 0;
        if (last) listened_.erase(count);
    }
    // Called outside channels_mutex_ but still under registration_mutex_, so a registration racing
    // this one cannot see the channel as listened to while it is being dropped.
    if (last && transport_) transport_->unlisten(channel);
    return 0;
}

zem_handle HostTable::add_outbound(const char *channel) {
    if (!channel) return 0;
    const std::size_t length = std::strlen(channel);
    if (length == 0 || length > kMaxChannelName) {
        log_error("cannot open channel \"" + std::string(channel) +
                  "\": a channel name has 1 to 255 bytes");
        return 0;
    }
    // Opening a channel makes no transport call; the name is only checked and remembered.
    const zem_handle handle = next_handle();
    std::lock_guard lock(channels_mutex_);
    outbound_.emplace(handle, channel);
    return handle;
}

int HostTable::remove_outbound(zem_handle outlet) {
    std::lock_guard lock(channels_mutex_);
    return outbound_.erase(outlet) ? 0 : -1;
}

int HostTable::send(zem_handle outlet, const void *buffer, int length) {
    // A negative length is refused; a null buffer is accepted only with length 0.
    if (length < 0 || (!buffer && length > 0)) return -1;
    std::string channel;
    {
        std::lock_guard lock(channels_mutex_);
        const auto it = outbound_.find(outlet);
        if (it == outbound_.end()) return -1;
        // The name is copied so that the transport's send runs without channels_mutex_.
        channel = it->second;
    }
    // Before attach, every send fails.
    if (!transport_) return -1;
    return transport_->send(channel, buffer, static_cast<std::size_t>(length));
}

zem_handle HostTable::add_timer(zem_timer_fn fn, void *context, int ms) {
    // A null function or a period of zero or less is refused with 0.
    if (!fn || ms <= 0) return 0;
    // The handle is made before the timer is added, so the loop and remove_timer know it by the
    // same value.
    const zem_handle handle = next_handle();
    loop_.add_timer(handle, ms, [fn, context] { fn(context); });
    return handle;
}

int HostTable::remove_timer(zem_handle timer) { return loop_.remove_timer(timer) ? 0 : -1; }

bool HostTable::deliver(const std::string &channel, std::vector<std::uint8_t> payload,
                        Handled handled) {
    {
        std::lock_guard lock(channels_mutex_);
        // A message for a channel nobody listens to returns false and is not counted in the
        // backlog.
        if (!listened_.contains(channel)) return false;
    }
    const std::size_t bytes = payload.size();
    // The backlog grows before the message is queued, so readers see it at once through
    // backlogged.
    const std::size_t backlog = backlog_ += bytes;
    std::size_t peak = backlog_peak_.load();
    // Raises the peak only upward; a failed exchange reloads peak, and the loop stops once the
    // peak is at least this backlog.
    while (peak < backlog && !backlog_peak_.compare_exchange_weak(peak, backlog)) {
    }
    bool first = false;
    {
        std::lock_guard lock(inbox_mutex_);
        // Only the delivery that finds the inbox empty posts a handler run; one pending run takes
        // every message queued before it swaps, and a message arriving after the swap finds the
        // inbox empty and posts again.
        first = inbox_.empty();
        inbox_.push_back({channel, std::move(payload), std::move(handled)});
    }
    if (first) loop_.post([this] { handle_deliveries(); });
    return true;
}

void HostTable::handle_deliveries() {
    {
        std::lock_guard lock(inbox_mutex_);
        // The whole batch is taken under a short lock, so transport threads keep queueing while
        // handlers run.
        std::swap(handling_, inbox_);
    }
    // A zero-length message is passed as a pointer to this byte, so handlers never get null.
    static const std::uint8_t empty = 0;
    for (Delivery &delivery : handling_) {
        // Handlers are looked up when the message is handled: one
        // unregistered in the meantime is not called.
        targets_.clear();
        {
            std::lock_guard lock(channels_mutex_);
            // Handlers are copied out so they run without channels_mutex_ and may register or
            // unregister channels themselves.
            for (const auto &[handle, inbound] : inbound_)
                if (inbound.channel == delivery.channel) targets_.push_back(inbound);
        }
        const auto &message = delivery.payload;
        const void *data = message.empty() ? &empty : message.data();
        for (const Inbound &target : targets_)
            target.fn(target.context, data, static_cast<int>(message.size()));
        // The bytes leave the backlog once every handler has run, before the transport gets the
        // payload back through handled.
        release_backlog(message.size());
        if (delivery.handled) delivery.handled(std::move(delivery.payload));
    }
    // Clearing keeps the vector's capacity for the next swap with the inbox.
    handling_.clear();
}

void HostTable::trim_memory() {
    const auto now = std::chrono::steady_clock::now();
    // Trims at once when a full interval has passed since the last trim.
    if (now - last_trim_ >= kTrimInterval) {
        ::malloc_trim(0);
        trim_wanted_ = false;
        last_trim_ = now;
        return;
    }
    // Only one deferred trim is pending at a time.
    if (trim_timer_) return;
    // Once the interval has passed; by then more may be waiting, and the
    // next time the backlog drains gives the memory back instead.
    trim_timer_ = next_handle();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(last_trim_ + kTrimInterval - now);
    // Waits out the rest of the interval plus 1 ms: with the last trim 300 ms ago the timer is set
    // for 701 ms. It trims only if the backlog is still empty and a trim is still wanted.
    loop_.add_timer(trim_timer_, static_cast<int>(wait.count()) + 1, [this] {
        // The timer removes itself and clears trim_timer_, which makes it run once and lets a
        // later call schedule another.
        loop_.remove_timer(std::exchange(trim_timer_, 0));
        if (backlog_.load() == 0 && trim_wanted_) trim_memory();
    });
}

// True only while the backlog is strictly over the limit.
bool HostTable::backlogged() const { return backlog_.load() > kBacklogLimit; }

void HostTable::wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(backlog_mutex_);
    // Returns when there is room or when the timeout passes, whichever comes first; the caller is
    // not told which.
    backlog_cv_.wait_for(lock, timeout, [this] { return !backlogged(); });
}

void HostTable::release_backlog(std::size_t bytes) {
    // before == bytes means this release emptied the backlog.
    const std::size_t before = backlog_.fetch_sub(bytes);
    // The messages of a burst were allocated on transport threads while the
    // service thread was busy, and freed here among blocks that stay in
    // use: the allocator keeps those pages unless asked to give them back.
    // Without this, a burst of requesters that go away at once would leave
    // the host's memory at its peak for good.
    if (before == bytes && backlog_peak_.load() >= kBacklogTrimmed) {
        backlog_peak_ = 0;
        trim_wanted_ = true;
    }
    // Also runs for a trim wanted earlier but deferred by the interval.
    if (before == bytes && trim_wanted_) trim_memory();
    // Waiters are woken only as the backlog crosses down to the limit: a release of 2 MiB from 65
    // MiB leaves 63 MiB and notifies. Taking the mutex means a waiter between its check and its
    // sleep cannot miss the notification.
    if (before > kBacklogLimit && before - bytes <= kBacklogLimit) {
        std::lock_guard lock(backlog_mutex_);
        backlog_cv_.notify_all();
    }
}

} // namespace zem::host
