// The plug-in fixture for a tree walked in slices from a timer (a measurement
// or a removal): many files to make it take several slices, and what a test
// reads off the host while the walk goes on.
#pragma once

#include <cstdint>
#include <vector>

#include "corvel.h"
#include "plugin_fixture.h"

namespace zem::test {

// More entries than one slice walks.
inline constexpr int kPaddingFiles = 1500;

class SlicedWalkTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        host.set_attrib("zem_max_tree_transfers", "2");
    }
    void TearDown() override
    {
        corvel_clear_faults();
        PluginTest::TearDown();
    }

    // kPaddingFiles small files below dir; their bytes.
    static uint64_t pad(const fs::path &dir)
    {
        fs::create_directories(dir);
        uint64_t bytes = 0;
        for (int i = 0; i < kPaddingFiles; ++i) {
            write_file(dir / ("p" + std::to_string(i)), std::string(static_cast<size_t>(i % 3), 'x'));
            bytes += static_cast<uint64_t>(i % 3);
        }
        return bytes;
    }
    void terminate(int32_t id)
    {
        Request end;
        end.request_id = id;
        end.action = ZEM_TERMINATE;
        send_request(end);
    }
    // The replies that come while the host's timers run, until the one for id.
    std::vector<Message> replies_until(int32_t id)
    {
        std::vector<Message> replies;
        for (int tick = 0; tick < 100000; ++tick) {
            for (Message &m : take(kReplies)) replies.push_back(m);
            for (const Message &m : replies)
                if (m.request_id == id) return replies;
            host.advance(1);
        }
        return replies;
    }
    Message answer_of(int32_t id)
    {
        const std::vector<Message> replies = replies_until(id);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Message{} : replies.back();
    }
    // Timers other than the purge's.
    size_t slice_timers() const
    {
        size_t count = 0;
        for (const TimerInfo &timer : host.active_timers())
            if (timer.period_ms != 60000) ++count;
        return count;
    }
    static size_t open_descriptors()
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    }
};

} // namespace zem::test
