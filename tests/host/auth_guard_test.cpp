// The guard's decisions with the time given by the test: no clock is read.
#include "auth_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::host_test {
namespace {

using zem::host::AuthGuard;
using Kind = AuthGuard::Admission::Kind;
using namespace std::chrono_literals;

AuthGuard::Limits small_limits() {
    AuthGuard::Limits limits;
    limits.burst = 2;
    limits.refill = 1s;
    limits.max_waiting = 2;
    limits.log_burst = 3;
    limits.log_refill = 10s;
    limits.forget = 60s;
    limits.max_sources = 3;
    return limits;
}

class AuthGuardTest : public ::testing::Test {
protected:
    std::vector<std::string> notes;
    AuthGuard guard{small_limits(), [this](const std::string &line) { notes.push_back(line); }};
    const AuthGuard::Clock::time_point t0 = AuthGuard::Clock::time_point{} + 1h;
};

TEST_F(AuthGuardTest, ASourceTriesAtMostItsBurstThenWaitsThenIsRefused) {
    EXPECT_EQ(guard.admit("10.0.0.1", t0).kind, Kind::check);
    EXPECT_EQ(guard.admit("10.0.0.1", t0).kind, Kind::check);
    const auto first = guard.admit("10.0.0.1", t0);
    EXPECT_EQ(first.kind, Kind::wait);
    EXPECT_EQ(first.until, t0 + 1s);
    const auto second = guard.admit("10.0.0.1", t0);
    EXPECT_EQ(second.kind, Kind::wait);
    EXPECT_EQ(second.until, t0 + 2s) << "each waiting attempt has its own turn";
    // Two wait already: the next is refused without being checked.
    EXPECT_EQ(guard.admit("10.0.0.1", t0).kind, Kind::refuse);
    // Another source is not held back by the first.
    EXPECT_EQ(guard.admit("10.0.0.2", t0).kind, Kind::check);

    // A waiting attempt asked again when its time comes is checked.
    guard.waited("10.0.0.1");
    EXPECT_EQ(guard.admit("10.0.0.1", first.until).kind, Kind::check);
    guard.waited("10.0.0.1");
    EXPECT_EQ(guard.admit("10.0.0.1", second.until).kind, Kind::check);
}

TEST_F(AuthGuardTest, TheRightSecretGivesItsAttemptBack) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(guard.admit("10.0.0.1", t0).kind, Kind::check) << i;
        guard.succeeded("10.0.0.1", t0);
    }
}

TEST_F(AuthGuardTest, LinesOverTheBudgetAreCountedAndTheNextLineSaysHowMany) {
    std::uint64_t left_out = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(guard.may_log("10.0.0.1", t0, left_out)) << i;
        EXPECT_EQ(left_out, 0u);
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.may_log("10.0.0.1", t0, left_out)) << i;
    EXPECT_TRUE(guard.may_log("10.0.0.1", t0 + 10s, left_out));
    EXPECT_EQ(left_out, 5u);
    EXPECT_FALSE(guard.may_log("10.0.0.1", t0 + 10s, left_out));
    // Forgotten once quiet: the last count is said then, and nothing is kept.
    guard.sweep(t0 + 69s);
    EXPECT_EQ(guard.sources(), 1u);
    EXPECT_TRUE(notes.empty());
    guard.sweep(t0 + 70s);
    EXPECT_EQ(guard.sources(), 0u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "tcp: left out 1 lines about connections from 10.0.0.1 that did not authenticate");
}

TEST_F(AuthGuardTest, TheTableIsBoundedAndNeverForgetsASourceThatWaits) {
    // 10.0.0.1 has an attempt waiting; 10.0.0.2 and .3 fill the table.
    guard.admit("10.0.0.1", t0);
    guard.admit("10.0.0.1", t0);
    ASSERT_EQ(guard.admit("10.0.0.1", t0).kind, Kind::wait);
    guard.admit("10.0.0.2", t0 + 1ms);
    guard.admit("10.0.0.3", t0 + 2ms);
    ASSERT_EQ(guard.sources(), 3u);
    // A fourth source takes the place of the least recent that waits for nothing.
    EXPECT_EQ(guard.admit("10.0.0.4", t0 + 3ms).kind, Kind::check);
    EXPECT_EQ(guard.sources(), 3u);
    EXPECT_EQ(guard.admit("10.0.0.1", t0 + 3ms).kind, Kind::wait) << "its empty bucket was kept";
    // Sources that wait are not forgotten by the sweep either.
    guard.sweep(t0 + 1h);
    EXPECT_EQ(guard.sources(), 1u);
    guard.waited("10.0.0.1");
    guard.waited("10.0.0.1");
    guard.sweep(t0 + 1h);
    EXPECT_EQ(guard.sources(), 0u);
}

TEST_F(AuthGuardTest, ATableFullOfWaitingSourcesRefusesNewOnes) {
    for (const std::string source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        guard.admit(source, t0);
        guard.admit(source, t0);
        ASSERT_EQ(guard.admit(source, t0).kind, Kind::wait) << source;
    }
    EXPECT_EQ(guard.admit("10.0.0.4", t0).kind, Kind::refuse);
    std::uint64_t left_out = 0;
    EXPECT_FALSE(guard.may_log("10.0.0.4", t0, left_out));
    EXPECT_EQ(guard.sources(), 3u);
}

} // namespace
} // namespace zem::host_test
