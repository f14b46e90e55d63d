// The zem tool's commands over one Requester: several sources in one run,
// each with its progress line, a summary, and --json's objects. The rules
// of where each file or tree goes are the library's (destination.h).
#pragma once

#include "client/requester.h"

#include <string>
#include <vector>

namespace zem {

struct Command {
    enum Verb { put, get, rm, du };
    Verb verb = put;
    // put: LOCAL... REMOTE; get: REMOTE... LOCAL; rm, du: REMOTE...
    std::vector<std::string> paths;
    bool tree = false;   // -r
    bool json = false;   // one JSON object per path on standard output
    bool quiet = false;  // no progress line and no summary
    TransferOptions transfer;
};

// The checks that need no host: the local sources of a put exist and are
// of the kind -r says, several sources go into a folder, and the options
// fit the command. A result per source of `command.paths` (ok for those
// that may go), or one usage error in `usage`.
std::vector<Result> check_command(const Command &command, Result &usage);

// Runs the command through `requester`, skipping the sources `checked`
// found wrong (after reporting them). Messages go to standard error; du's
// lines and --json's objects to standard output. Stops early when the
// connection fails, times out or is interrupted. The exit status: 0, or
// that of the first failure.
int run_command(Requester &requester, const Command &command, const std::vector<Result> &checked);

// Reports results that ended a command before it could connect (usage,
// connection); returns the exit status.
int report_failure(const Command &command, const Result &result);

} // namespace zem
