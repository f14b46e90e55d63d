// The host's greeting over TCP: what HELLO announces, the secret presented
// when the host asks for one, and REFUSED frames, which end whatever waits.
#include "test_support.h"

#include "client/tcp_transport.h"
#include "wire/zem_request_data.h"

#include <filesystem>

namespace zem::test {
namespace {

using namespace std::chrono_literals;

// A requester of `fake` that presents the secret in `secret_file`.
std::unique_ptr<Requester> connect_with(const FakeService &fake, const std::string &secret_file, Result &result) {
    // The options follow the fake's URL and the buffer size it decodes records at; an empty
    // secret_file presents none.
    RequesterOptions options;
    options.url = fake.url();
    options.buffer_size = fake.buffer_size();
    options.timeout = 30s; // a refusal must end the wait long before this
    options.secret_file = secret_file;
    return Requester::connect(options, result);
}

std::string secret_file(const ScratchDir &dir, const std::string &name, const std::string &content) {
    const auto path = dir / name;
    write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
}

// Only disk-usage requests are answered, with 42 as the total size.
void answer_disk_usage(FakeService &f, const Received &m) {
    if (m.action == ZEM_DISK_USAGE) f.reply(m.request_id, ZEM_DISK_USAGE, 0, 42);
}

TEST(Greeting, TheTransportKeepsWhatTheHostAnnounces) {
    FakeService fake(kChunk);
    TransportStatus status;
    // No secret is passed, and the fake asks for none, so HELLO alone decides the announced
    // values.
    auto transport = TcpTransport::connect("127.0.0.1", fake.port(), 5s, "", status);
    ASSERT_TRUE(transport) << status.text;
    EXPECT_EQ(transport->announced().buffer_size, kChunk);
    // 20 is the window FakeService announces by default.
    EXPECT_EQ(transport->announced().window, 20);
}

TEST(Greeting, TheSecretIsPresentedWhenTheHostAsksForIt) {
    ScratchDir dir;
    FakeService fake(kChunk);
    fake.on_message(answer_disk_usage);
    fake.require_secret("s3cret");
    Result result;
    // The file ends in a newline, yet the fake compares the exact string, so the requester
    // presents the content without it.
    auto requester = connect_with(fake, secret_file(dir, "secret", "s3cret\n"), result);
    ASSERT_TRUE(requester) << result.message;
    // The answer shows the connection got past READY to a working request.
    EXPECT_EQ(requester->disk_usage("a", false, {}).total_size, 42u);
    EXPECT_EQ(fake.secrets_presented(), std::vector<std::string>{"s3cret"});

    // A host that asks for nothing gets nothing, even when a secret is at hand.
    FakeService open(kChunk);
    open.on_message(answer_disk_usage);
    auto plain = connect_with(open, secret_file(dir, "unused", "s3cret"), result);
    ASSERT_TRUE(plain) << result.message;
    EXPECT_TRUE(plain->disk_usage("a", false, {}));
    EXPECT_TRUE(open.secrets_presented().empty());
}

TEST(Greeting, RefusalsEndTheConnectWithTheirReason) {
    ScratchDir dir;
    struct Case {
        const char *what;
        std::string secret_file;
        std::string refusal; // refuse every connection with this; empty: ask for "s3cret"
        ErrorKind kind;
        const char *message;
    };
    // Each case looks for a fragment of the message. A missing or empty secret file is a usage
    // error, a refused secret is failed, and a busy host is a connection error.
    const std::vector<Case> cases = {
        {"no secret", "", "", ErrorKind::failed, "the host requires a secret (--secret-file)"},
        {"a wrong secret", secret_file(dir, "wrong", "guess\n"), "", ErrorKind::failed,
         "the host refused the connection: authentication failed"},
        {"an unreadable secret file", (dir / "missing").string(), "", ErrorKind::usage, "cannot read the secret file"},
        {"an empty secret file", secret_file(dir, "empty", "\n"), "", ErrorKind::usage, "is empty"},
        {"a busy host", "", "host busy: 3 connections are open", ErrorKind::connection,
         ": host busy: 3 connections are open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh fake, so no setting carries over from the last one.
        FakeService fake(kChunk);
        if (c.refusal.empty()) {
            fake.require_secret("s3cret");
        } else {
            fake.refuse_connections(c.refusal);
        }
        Result result;
        EXPECT_FALSE(connect_with(fake, c.secret_file, result));
        EXPECT_EQ(result.kind, c.kind) << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    }
}

TEST(Greeting, ARefusalEndsAWaitingOperationAtOnce) {
    ScratchDir dir;
    FakeService fake(kChunk);
    fake.on_message([](FakeService &f, const Received &m) {
        // The same REFUSED frame, sent mid-operation, ends a retrieve and a disk-usage request
        // with different kinds, depending on its reason.
        if (m.action == ZEM_RETRIEVE) f.refuse("host busy: the host shuts down");
        if (m.action == ZEM_DISK_USAGE) f.refuse("authentication failed");
    });
    Result result;
    auto requester = connect_with(fake, "", result);
    ASSERT_TRUE(requester) << result.message;
    const Result got = requester->get_file("a.bin", dir / "a.bin", {});
    EXPECT_EQ(got.kind, ErrorKind::connection) << got.message;
    EXPECT_NE(got.message.find("host busy: the host shuts down"), std::string::npos) << got.message;
    // An interrupted retrieve leaves nothing under the destination name.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));

    // The fake's accept loop takes a new connection after the refusal closed the first.
    auto again = connect_with(fake, "", result);
    ASSERT_TRUE(again) << result.message;
    const Result du = again->disk_usage("a", false, {});
    EXPECT_EQ(du.kind, ErrorKind::failed) << du.message;
    EXPECT_NE(du.message.find("authentication failed"), std::string::npos) << du.message;
}

} // namespace
} // namespace zem::test
