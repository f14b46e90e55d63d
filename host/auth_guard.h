// How often each source address may try a secret, and how much it may make
// the host log before it has authenticated.
//
// A source is an IPv4 address or an IPv6 /64 (one machine commonly holds a
// whole /64). Each has a bucket of attempts: `burst` at once, one more every
// `refill`. An attempt takes one; a right secret gives it back, so honest
// requesters never run short. An attempt that finds the bucket empty waits
// for the next one (at most `max_waiting` of a source wait at once; beyond
// that the attempt is refused unchecked), and a wrong secret is answered
// only after `failure_delay`. A source can so test about one secret a
// second however many connections it opens, and a requester with the right
// secret from the same address gets its turn among them.
//
// Lines about connections that have not authenticated come from a second
// bucket of each source (`log_burst`, one more every `log_refill`); lines
// over it are counted, and the next line written, or the source's end,
// says how many were left out.
//
// State is kept for at most `max_sources` sources; one is forgotten once
// both its buckets are full again and `forget` has passed without a word
// from it, or, when the table is full, the least recently heard from that
// has no attempt waiting. Runs on one thread (the transport's loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace zem::host {

class AuthGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        double burst = 5;
        Clock::duration refill = std::chrono::seconds(1);
        Clock::duration failure_delay = std::chrono::seconds(1);
        std::size_t max_waiting = 8;
        double log_burst = 10;
        Clock::duration log_refill = std::chrono::seconds(5);
        Clock::duration forget = std::chrono::minutes(1);
        std::size_t max_sources = 4096;
    };

    // What to do with a secret a connection presents now.
    struct Admission {
        enum Kind {
            check, // compare it: one attempt is taken
            wait,  // ask again at `until`, and call waited() first
            refuse // too many of the source's attempts wait: refuse unchecked
        } kind = check;
        Clock::time_point until{};
    };

    // `note` writes a line the guard has to say itself: how many lines
    // about a source were left out when the source is forgotten.
    AuthGuard(Limits limits, std::function<void(const std::string &)> note);

    Admission admit(const std::string &source, Clock::time_point now);
    // An attempt that waited is asked about again, or its connection closed.
    void waited(const std::string &source);
    // The secret was right: the attempt goes back into the bucket.
    void succeeded(const std::string &source, Clock::time_point now);
    // The secret was wrong: how long to wait before the refusal.
    Clock::duration failed() const { return limits_.failure_delay; }

    // Whether a line about a connection of the source that has not
    // authenticated may be written now; when it may, `left_out` is how many
    // lines of the source were left out before it (then counted as told).
    bool may_log(const std::string &source, Clock::time_point now, std::uint64_t &left_out);

    // Forgets the sources quiet for `forget`.
    void sweep(Clock::time_point now);

    std::size_t sources() const { return sources_.size(); }

private:
    struct Source {
        double attempts = 0;
        double lines = 0;
        Clock::time_point updated{};
        std::size_t waiting = 0;
        std::uint64_t left_out = 0;
    };

    // The source's entry brought up to now; null when the table is full of
    // sources with attempts waiting.
    Source *entry(const std::string &source, Clock::time_point now);
    void refill(Source &s, Clock::time_point now) const;
    void forget(std::unordered_map<std::string, Source>::iterator it);

    Limits limits_;
    std::function<void(const std::string &)> note_;
    std::unordered_map<std::string, Source> sources_;
};

} // namespace zem::host
