// Test switches: a fixed free-space answer, os_make_path failures with a
// chosen errno, the kernel's openat2 switched off, and the Nth calls of the
// system-call table failing. Each may be armed
// and consulted from any thread.
#include "internal.h"

#include <atomic>
#include <climits>

namespace {

std::atomic<bool> free_space_overridden{false};
std::atomic<uint64_t> free_space_value{0};
std::atomic<int> make_path_failures{0};
std::atomic<int> make_path_errno{0};
std::atomic<bool> openat2_off{false};

// The call fault: calls counted from `first` to `last` of `fault_call` fail.
// `fault_armed` keeps the unarmed path to one relaxed load.
std::atomic<bool> fault_armed{false};
std::atomic<int> fault_call{CORVEL_CALL_ANY};
std::atomic<long> fault_first{0};
std::atomic<long> fault_last{0};
std::atomic<int> fault_errno{0};
std::atomic<long> calls_counted{0};
std::atomic<long> faults_made{0};

}  // namespace

namespace corvel {

std::optional<uint64_t> free_space_override()
{
    if (!free_space_overridden.load()) {
        return std::nullopt;
    }
    return free_space_value.load();
}

std::optional<int> take_make_path_failure()
{
    int left = make_path_failures.load();
    while (left > 0) {
        if (make_path_failures.compare_exchange_weak(left, left - 1)) {
            return make_path_errno.load();
        }
    }
    return std::nullopt;
}

bool openat2_allowed()
{
    return !openat2_off.load();
}

std::optional<int> take_call_fault(corvel_call call)
{
    if (!fault_armed.load(std::memory_order_relaxed)) return std::nullopt;
    const int armed_call = fault_call.load();
    if (armed_call != CORVEL_CALL_ANY && armed_call != call) return std::nullopt;
    const long number = calls_counted.fetch_add(1) + 1;
    if (number < fault_first.load() || number > fault_last.load()) return std::nullopt;
    faults_made.fetch_add(1);
    return fault_errno.load();
}

}  // namespace corvel

extern "C" {

void corvel_override_free_space(uint64_t bytes)
{
    free_space_value.store(bytes);
    free_space_overridden.store(true);
}

void corvel_fail_make_path(int count, int error)
{
    make_path_failures.store(0);
    make_path_errno.store(error);
    make_path_failures.store(count > 0 ? count : 0);
}

void corvel_disable_openat2(int disabled)
{
    openat2_off.store(disabled != 0);
}

void corvel_fail_call(int call, long nth, long count, int error)
{
    fault_armed.store(false);
    fault_call.store(call);
    fault_first.store(nth);
    fault_last.store(count <= 0 || nth <= 0 ? 0 : count > LONG_MAX - nth ? LONG_MAX : nth + count - 1);
    fault_errno.store(error);
    calls_counted.store(0);
    faults_made.store(0);
    fault_armed.store(true);
}

long corvel_calls_counted(void)
{
    return calls_counted.load();
}

long corvel_call_faults_made(void)
{
    return faults_made.load();
}

void corvel_clear_faults(void)
{
    fault_armed.store(false);
    free_space_overridden.store(false);
    make_path_failures.store(0);
    openat2_off.store(false);
}

}  // extern "C"
