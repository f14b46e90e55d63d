// Server URL lists: credentials percent-decoded and taken out of the URLs,
// TLS noticed, and no message that shows a credential.
#include "nats_access/server_urls.h"

#include <gtest/gtest.h>

namespace zem::nats_access {
namespace {

using Kind = Credentials::Kind;

TEST(ServerUrls, CredentialsAreDecodedAndTakenOutOfTheUrls) {
    const struct {
        const char *text;
        std::vector<std::string> servers;
        bool tls;
        Kind kind;
        const char *user;
        const char *secret; // password or token
    } cases[] = {
        {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}, false, Kind::none, "", ""},
        {"tls://host.example:4443/", {"tls://host.example:4443"}, true, Kind::none, "", ""},
        {"nats://zem:s3cret@h:1", {"nats://h:1"}, false, Kind::user_password, "zem", "s3cret"},
        {"nats://z%40m:p%40ss%3Aw%2Frd%2C%25%20x@h:1", {"nats://h:1"}, false, Kind::user_password, "z@m",
         "p@ss:w/rd,% x"},
        // An unencoded '@' or ':' in the password: the host follows the last '@'.
        {"nats://zem:a@b:c@h:1", {"nats://h:1"}, false, Kind::user_password, "zem", "a@b:c"},
        {"nats://zem:@h:1", {"nats://h:1"}, false, Kind::user_password, "zem", ""},
        {"nats://t0k%40n@h:1", {"nats://h:1"}, false, Kind::token, "", "t0k@n"},
        {"nats://@h:1", {"nats://h:1"}, false, Kind::none, "", ""},
        {" nats://u:p@a:1 , tls://u:p@b:2,nats://c:3 ", {"nats://a:1", "tls://b:2", "nats://c:3"}, true,
         Kind::user_password, "u", "p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ServerUrls urls;
        std::string error;
        ASSERT_TRUE(parse_server_urls(c.text, urls, error)) << error;
        EXPECT_EQ(urls.servers, c.servers);
        EXPECT_EQ(urls.tls, c.tls);
        EXPECT_EQ(urls.credentials.kind, c.kind);
        EXPECT_EQ(urls.credentials.user, c.user);
        // A token lands in credentials.token and a password in credentials.password, so the check
        // picks the field that matches the kind.
        EXPECT_EQ(c.kind == Kind::token ? urls.credentials.token : urls.credentials.password, c.secret);
    }
}

// Errors name the URL by its place in the list. In the third case the raw ',' splits the list, so
// "x@h:1" becomes URL 2 with no scheme, and the message adds the %2C hint.
TEST(ServerUrls, BadListsAreRefusedWithoutShowingTheirCredentials) {
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "URL 1 of the server list has no nats:// or tls:// scheme"},
        {"127.0.0.1:4222", "has no nats:// or tls:// scheme"},
        {"nats://u:pw9,x@h:1", "URL 2 of the server list has no nats:// or tls:// scheme (a ',' inside credentials is written %2C)"},
        {"http://u:secret@h:1", "has the scheme \"http\""},
        {"nats://u:secret@", "names no usable host"},
        {"nats://u:secret@h:1/path", "names no usable host"},
        {"nats://u:se%4cret%@h:1", "hold a '%' that is not followed by two hex digits"},
        {"nats://u:se%zzcret@h:1", "hold a '%' that is not followed by two hex digits"},
        {"nats://u:secret@a:1,nats://u:other@b:2", "the URLs of the server list carry different credentials"},
        {"nats://u:secret@a:1,nats://secret@b:2", "carry different credentials"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ServerUrls urls;
        std::string error;
        EXPECT_FALSE(parse_server_urls(c.text, urls, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // No part of a credential ("secret", "pw9") may appear in any error, whatever the cause of
        // the failure.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(error.find("pw9"), std::string::npos) << error;
    }
}

TEST(ServerUrls, RedactionHidesEverythingBeforeTheLastAtOfEachUrl) {
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://u:p@h:1", "nats://***@h:1"},
        {"nats://u:p@ss@h:1", "nats://***@h:1"},
        {"nats://u:p@s,s@h:1,nats://h2:2", "nats://***@h:1,nats://h2:2"},
        {"nats://h1:1,tls://tok@h2:2", "nats://h1:1,tls://***@h2:2"},
        {"URL tcp://u:p/w@h:1 names no usable host", "URL tcp://***@h:1 names no usable host"},
        {"no URL here", "no URL here"},
    };
    for (const auto &c : cases) EXPECT_EQ(redact_urls(c.text), c.shown) << c.text;
}

} // namespace
} // namespace zem::nats_access
