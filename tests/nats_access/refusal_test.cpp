// The server's permission violations as the subject they name.
#include "nats_access/connection_setup.h"

#include <gtest/gtest.h>

namespace zem::nats_access {
namespace {

TEST(PermissionViolation, NamesTheActionAndTheSubject) {
    const struct {
        const char *text;
        const char *said;
    } cases[] = {
        {"Permissions Violation for Publish to \"ZemBrQkService_a\"", "publish to ZemBrQkService_a"},
        {"Permissions Violation for Subscription to \"_INBOX.x.>\"", "subscribe to _INBOX.x.>"},
        {"Permissions Violation for Subscription to \"q.s\" using queue \"w\"", "subscribe to q.s"},
        {"Authorization Violation", ""},
        {"", ""},
    };
    // The server's text is reduced to "publish to" or "subscribe to" plus the bare subject, with
    // the quotes and any queue clause dropped. Any text that is not a permission violation,
    // "Authorization Violation" included, gives an empty string.
    for (const auto &c : cases) EXPECT_EQ(permission_violation(c.text), c.said) << c.text;
}

} // namespace
} // namespace zem::nats_access
