// Remove, disk usage, request ids, timeouts and the transport URL.
#include "test_support.h"

#include "client/progress.h"
#include "client/transport_url.h"
#include "wire/zem_request_data.h"

#include <set>
#include <thread>

namespace zem::test {
namespace {

TEST(Remove, RepliesMapToKinds) {
    struct Case {
        int action;
        ErrorKind kind;
    };
    for (const Case c : {Case{ZEM_ACK, ErrorKind::none}, Case{-47, ErrorKind::not_found},
                         Case{-42, ErrorKind::failed}, Case{-60, ErrorKind::failed}}) {
        SCOPED_TRACE("reply " + std::to_string(c.action));
        FakeService fake(kChunk);
        fake.on_message([&c](FakeService &f, const Received &m) {
            if (m.action == ZEM_REMOVE) f.reply(m.request_id, c.action, 1);
        });
        auto requester = connect_to(fake);
        ASSERT_TRUE(requester);
        EXPECT_EQ(requester->remove("srv/tree", true, {}).kind, c.kind);
        const auto requests = select(fake.received(), kRequestChannel, ZEM_REMOVE);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].source, "srv/tree");
        EXPECT_EQ(requests[0].flags, ZEM_FLAG_DIRECTORY);
    }
}

TEST(DiskUsage, ReportsSizesBeyondFourGigabytesAndMissingPaths) {
    FakeService fake(kChunk);
    fake.on_message([](FakeService &f, const Received &m) {
        if (m.action != ZEM_DISK_USAGE) return;
        if (m.source == "big")
            f.reply(m.request_id, ZEM_DISK_USAGE, 0, 0x100000002ull);
        else
            f.reply(m.request_id, ZEM_NOT_FOUND, 0);
    });
    auto requester = connect_to(fake);
    ASSERT_TRUE(requester);
    const Result big = requester->disk_usage("big", false, {});
    ASSERT_TRUE(big) << big.message;
    EXPECT_EQ(big.total_size, 0x100000002ull);
    const Result missing = requester->disk_usage("missing", true, {});
    EXPECT_EQ(missing.kind, ErrorKind::not_found);
    EXPECT_NE(missing.message.find("missing"), std::string::npos);
    const auto requests = select(fake.received(), kRequestChannel, ZEM_DISK_USAGE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].flags, 0);
    EXPECT_EQ(requests[1].flags, ZEM_FLAG_DIRECTORY);
}

TEST(RequestIds, EveryOperationHasItsOwnPositiveId) {
    FakeService fake(kChunk);
    fake.on_message([](FakeService &f, const Received &m) { f.reply(m.request_id, ZEM_DISK_USAGE, 0, 1); });
    auto first = connect_to(fake);
    ASSERT_TRUE(first);
    std::set<std::int32_t> ids;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(first->disk_usage("x", false, {}));
        EXPECT_GT(first->last_request_id(), 0);
        ids.insert(first->last_request_id());
    }
    EXPECT_EQ(ids.size(), 5u);
}

TEST(Timeout, SilenceEndsEveryKindOfRequest) {
    ScratchDir dir;
    write_file(dir / "a.bin", pattern(10));
    FakeService fake(kChunk); // answers nothing, as an overloaded host or one of another subject
    auto requester = connect_to(fake, 20, std::chrono::milliseconds(300));
    ASSERT_TRUE(requester);
    const auto started = std::chrono::steady_clock::now();
    const Result results[] = {
        requester->put_file(dir / "a.bin", "a.bin", {}),
        requester->get_file("a.bin", dir / "b.bin", {}),
        requester->remove("a.bin", false, {}),
        requester->disk_usage("a.bin", false, {}),
    };
    for (const Result &r : results) {
        EXPECT_EQ(r.kind, ErrorKind::timeout);
        EXPECT_NE(r.message.find("no answer from the host within 0.3 s"), std::string::npos) << r.message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.bin"));
    EXPECT_TRUE(dir.hidden_entries().empty());
}

TEST(Cancel, AWaitingRetrieveEndsWhenTheFlagIsSet) {
    ScratchDir dir;
    std::atomic<bool> cancel{false};
    FakeService fake(kChunk);
    fake.on_message([&cancel](FakeService &f, const Received &m) {
        // A chunk is written before it is acknowledged: cancel after the first.
        if (m.channel == kAckChannel && m.action == ZEM_ACK) cancel = true;
        if (m.action != ZEM_RETRIEVE) return;
        const std::string data = pattern(kChunk);
        f.chunk(m.request_id, data.data(), kChunk, 0, 10 * kChunk);
    });
    RequesterOptions options;
    options.url = fake.url();
    options.buffer_size = kChunk;
    options.cancel = &cancel;
    Result result;
    auto requester = Requester::connect(options, result);
    ASSERT_TRUE(requester) << result.message;
    const Result r = requester->get_file("a.bin", dir / "a.bin", {});
    EXPECT_EQ(r.kind, ErrorKind::interrupted);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));
    // What arrived is kept for --resume.
    EXPECT_EQ(read_file(dir / ".a.bin.zem-partial"), pattern(kChunk));
}

TEST(Connect, ListensOnTheDataAndReplyChannelsOfItsSubject) {
    FakeService fake(kChunk);
    RequesterOptions options;
    options.url = fake.url();
    options.subject = "lab1";
    Result result;
    auto requester = Requester::connect(options, result);
    ASSERT_TRUE(requester) << result.message;
    for (int i = 0; i < 200 && fake.listened().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake.listened(), (std::vector<std::string>{"ZemQkBrService_lab1", "ZemQkBrAckSvc_lab1"}));
}

TEST(Connect, BadOptionsAndUnreachableHosts) {
    struct Case {
        const char *url;
        int buffer_size;
        int window;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1", 7168, 20, ErrorKind::usage},
        {"tcp://127.0.0.1:1", -1, 20, ErrorKind::usage},
        {"tcp://127.0.0.1:1", 7168, -1, ErrorKind::usage},
        {"tcp://127.0.0.1:1", 7168, 20, ErrorKind::connection}, // nothing listens on port 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        RequesterOptions options;
        options.url = c.url;
        options.buffer_size = c.buffer_size;
        options.window = c.window;
        Result result;
        EXPECT_FALSE(Requester::connect(options, result));
        EXPECT_EQ(result.kind, c.kind) << result.message;
    }
}

TEST(TransportUrl, Forms) {
    struct Case {
        const char *text;
        bool ok;
        TransportUrl::Scheme scheme;
        const char *host; // nats: the URL as messages show it, without credentials
        int port;
    };
    const Case cases[] = {
        {"", true, TransportUrl::tcp, "127.0.0.1", 7468},
        {"tcp://example.org:9000", true, TransportUrl::tcp, "example.org", 9000},
        {"tcp://example.org", true, TransportUrl::tcp, "example.org", 7468},
        {"tcp://[::1]:81", true, TransportUrl::tcp, "::1", 81},
        {"nats://user:secret@10.0.0.1:4222", true, TransportUrl::nats, "nats://10.0.0.1:4222", 0},
        {"tls://a:1,nats://b:2", true, TransportUrl::nats, "tls://a:1,nats://b:2", 0},
        {"tcp://host:0", false, TransportUrl::tcp, "", 0},
        {"tcp://host:65536", false, TransportUrl::tcp, "", 0},
        {"tcp://host:12x", false, TransportUrl::tcp, "", 0},
        {"tcp://:80", false, TransportUrl::tcp, "", 0},
        {"nats://", false, TransportUrl::tcp, "", 0},
        {"127.0.0.1:7468", false, TransportUrl::tcp, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TransportUrl url;
        std::string error;
        ASSERT_EQ(parse_transport_url(c.text, url, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(url.scheme, c.scheme);
        if (c.scheme == TransportUrl::nats) {
            EXPECT_EQ(url.url, c.host);
        } else {
            EXPECT_EQ(url.host, c.host);
            EXPECT_EQ(url.port, c.port);
        }
    }
}

TEST(ProgressBar, LineShowsBytesRateAndTimeLeft) {
    const std::string line = ProgressBar::format("a.bin", 512 * 1024, 1024 * 1024, 2.0, 100);
    EXPECT_NE(line.find("512.0 KiB / 1.0 MiB  50%"), std::string::npos) << line;
    EXPECT_NE(line.find("256.0 KiB/s"), std::string::npos) << line;
    EXPECT_NE(line.find("0:02 left"), std::string::npos) << line;
    EXPECT_NE(line.find("[####"), std::string::npos) << line;
    EXPECT_LE(line.size(), 99u);

    const std::string unknown = ProgressBar::format("a.bin", 100, 0, 1.0, 100);
    EXPECT_EQ(unknown.find('%'), std::string::npos) << unknown;
    EXPECT_EQ(unknown.find("left"), std::string::npos) << unknown;

    EXPECT_LE(ProgressBar::format(std::string(200, 'n'), 1, 2, 1.0, 40).size(), 39u);
    EXPECT_EQ(ProgressBar::format_bytes(1023), "1023 B");
    EXPECT_EQ(ProgressBar::format_bytes(1536), "1.5 KiB");
    EXPECT_EQ(ProgressBar::format_bytes(5.0 * 1024 * 1024 * 1024), "5.0 GiB");
}

// True when every byte sequence of text is whole UTF-8.
bool whole_utf8(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Narrow terminals keep the percentage and the rate and cut the name, by
// the columns its characters take, keeping its end.
TEST(ProgressBar, NarrowLinesKeepPercentAndRate) {
    const std::string wide = "写真/名前の長いファイル名前の長いファイル.jpg";
    EXPECT_EQ(ProgressBar::display_width("名前"), 4);
    EXPECT_EQ(ProgressBar::display_width("e\u0301t\u00e9"), 3); // a combining accent takes no column
    EXPECT_EQ(ProgressBar::printable("a\x1b[2Jb\n\xff"), "a\\x1b[2Jb\\n\\xff");
    struct Case {
        std::string label;
        int width;
    };
    const Case cases[] = {
        {"photos/2026/holiday/IMG_0001.jpg", 40}, {std::string(200, 'n'), 40}, {wide, 40},
        {wide, 60},                               {wide, 25},                   {"a.bin", 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label + " in " + std::to_string(c.width) + " columns");
        const std::string line = ProgressBar::format(c.label, 512 * 1024, 1024 * 1024, 2.0, c.width);
        EXPECT_LT(ProgressBar::display_width(line), c.width) << line;
        EXPECT_NE(line.find("50%"), std::string::npos) << line;
        EXPECT_NE(line.find("256.0 KiB/s"), std::string::npos) << line;
        EXPECT_TRUE(whole_utf8(line)) << line;
        // What is left of a cut name is its end.
        if (c.width >= 40) {
            const std::string name = line.substr(0, line.find("  "));
            const std::string kept = name.rfind("...", 0) == 0 ? name.substr(3) : name;
            EXPECT_FALSE(kept.empty()) << line;
            EXPECT_EQ(c.label.compare(c.label.size() - kept.size(), kept.size(), kept), 0) << line;
        }
    }
}

} // namespace
} // namespace zem::test
