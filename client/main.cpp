// zem: the command-line requester. A thin layer over zem::Requester: it
// parses the line, connects once and runs the command (commands.h).
#include "client/commands.h"
#include "client/nats_loader.h"
#include "client/requester.h"
#include "zem/tcp_frame.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

// Set only by the signal handler and read through options.cancel; an atomic, so the handler's
// store and the reads outside it do not race.
std::atomic<bool> interrupted{false};

// Only records that SIGINT or SIGTERM arrived. The process keeps running, and ending the command
// is left to whatever reads options.cancel.
void on_signal(int) { interrupted.store(true); }

// The --help footer. The default port is appended from tcp::kDefaultPort, so the text shows
// whatever that constant holds.
std::string exit_codes_text() {
    return "Options may come anywhere on the line; -- ends them (for names that start with -).\n"
           "\n"
           "Exit status:\n"
           "  0    success\n"
           "  2    usage: bad options or arguments\n"
           "  3    not found: the source does not exist\n"
           "  4    no space: the destination's disk is full\n"
           "  5    refused or failed: the host refused the request or the secret, or the\n"
           "       service or the local disk failed\n"
           "  6    timeout: no answer from the host\n"
           "  7    connection: the host cannot be reached, is busy, or the connection broke\n"
           "  8    authentication: the NATS server refused the credentials (or wants some)\n"
           "  9    authorization: the NATS server does not permit a subject (named)\n"
           "  10   TLS: TLS was required and the server offers none, or its checks failed\n"
           "  11   no host: nothing on the NATS server listens on the host's subject\n"
           "  12   integrity check failed: the bytes do not match the digest (nothing was replaced)\n"
           "  130  interrupted\n"
           "With several sources, the status is that of the first that failed.\n"
           "\n"
           "The URL may also come from ZEM_URL, the secret file from ZEM_SECRET_FILE.\n"
           "NATS credentials come from the options, or the URL (percent-encoded), or else\n"
           "from NATS_CREDS, NATS_NKEY, NATS_USER with NATS_PASSWORD, or NATS_TOKEN; TLS\n"
           "files from NATS_CA, NATS_CERT, NATS_KEY; the inbox prefix from NATS_INBOX_PREFIX.\n"
           "Without a URL, zem talks to zem-host on this machine (tcp://127.0.0.1:" +
           std::to_string(zem::tcp::kDefaultPort) + ").\n";
}

// Prints the message with the same "zem: " prefix as the other diagnostics and returns the usage
// status, so every argument problem found after parsing ends the same way.
int usage_error(const std::string &text) {
    std::fprintf(stderr, "zem: %s\n", text.c_str());
    return zem::exit_code(zem::ErrorKind::usage);
}

} // namespace

// Parses the line, checks the command before any connection, installs the signal handlers,
// connects once and runs the command. The NATS library is closed only after the requester is gone.
int main(int argc, char **argv) {
    CLI::App app{"zem: store, retrieve, remove and measure files and trees through a zem host"};
    app.footer(exit_codes_text());
    // A subcommand is optional here, so that a missing or unknown command gets zem's own message
    // below rather than a parse error.
    app.require_subcommand(0, 1);
    // Unknown tokens are collected into remaining() instead of failing the parse, so they can be
    // reported below as an unknown option, command or argument.
    app.allow_extras();
    app.set_version_flag("--version", std::string("zem ") + ZEM_VERSION);

    zem::RequesterOptions options;
    zem::Command command;
    zem::TransferOptions &transfer = command.transfer;
    // Kept in seconds for the option and converted to milliseconds only after parsing.
    double timeout_seconds = 30;

    app.add_option("--url", options.url,
                   "tcp://HOST:PORT (zem-host), or nats://HOST:PORT or tls://HOST:PORT (a NATS server; "
                   "several separated by commas)")
        ->envname("ZEM_URL");
    app.add_option("--secret-file", options.secret_file,
                   "file with the secret a tcp host asks for (one trailing newline is ignored)")
        ->type_name("FILE")
        ->envname("ZEM_SECRET_FILE");
    app.add_option("--subject", options.subject, "the host's zem_ps_subject: channel names get \"_SUBJECT\"");
    // At most 16 MiB, that is 16777216 bytes, per chunk.
    app.add_option("--buffer-size", options.buffer_size,
                   "chunk size of stores in bytes (default: the host's, as it announces it)")
        ->check(CLI::Range(1, 16 * 1024 * 1024));
    // At most 1 << 20, that is 1048576 chunks in flight.
    app.add_option("--window", options.window,
                   "store chunks sent ahead of their acknowledgements (default: the host's window, "
                   "or as many as make 1 MiB when that is more)")
        ->check(CLI::Range(1, 1 << 20));
    // The lower bound of 0.001 s still gives at least 1 ms after the rounding further down: 0.001
    // * 1000 + 0.5 = 1.5, which truncates to 1.
    app.add_option("--timeout", timeout_seconds, "seconds to wait for any answer of the host")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_flag("-q,--quiet", command.quiet,
                 "no progress line or summary; the host does not report a missing source");
    app.add_flag("--json", command.json, "one JSON object per path on standard output: path, bytes, seconds, result");
    zem::NatsOptions &nats = options.nats;
    const char *const nats_group = "NATS (nats:// and tls:// URLs)";
    app.add_flag("--tls", nats.tls, "TLS or no connection (as a tls:// URL)")->group(nats_group);
    app.add_option("--tls-ca", nats.tls_ca_file, "certificates of the authorities that sign the server's")
        ->type_name("FILE")
        ->group(nats_group);
    app.add_option("--tls-cert", nats.tls_cert_file, "this requester's certificate, for a server that checks clients")
        ->type_name("FILE")
        ->group(nats_group);
    app.add_option("--tls-key", nats.tls_key_file, "the key of --tls-cert")->type_name("FILE")->group(nats_group);
    app.add_flag("--tls-insecure", nats.tls_insecure,
                 "accept any server certificate and name (for tests only: anyone between can read along)")
        ->group(nats_group);
    app.add_option("--creds", nats.creds_file, "a .creds file: the user's JWT and NKey seed")
        ->type_name("FILE")
        ->group(nats_group);
    app.add_option("--nkey", nats.nkey_file, "a file with the user's NKey seed")->type_name("FILE")->group(nats_group);
    app.add_option("--user", nats.user, "user name, with --password-file")->type_name("NAME")->group(nats_group);
    app.add_option("--password-file", nats.password_file, "file with the user's password (one trailing newline ignored)")
        ->type_name("FILE")
        ->group(nats_group);
    app.add_option("--token-file", nats.token_file, "file with the server's token (one trailing newline ignored)")
        ->type_name("FILE")
        ->group(nats_group);
    app.add_option("--inbox-prefix", nats.inbox_prefix,
                   "subject prefix of zem's inbox, where the host answers (default _INBOX)")
        ->type_name("PREFIX")
        ->group(nats_group);
    app.add_flag("--local", transfer.local_paths, "remote paths are the host's own paths, not mapped onto its base");
    app.add_flag("--temp-base", transfer.temp_base, "remote paths are mapped onto the host's temp directory");
    app.add_flag("-r,--recursive", command.tree, "the paths name directory trees (sent as one tar stream)");
    app.add_flag("--append", transfer.append, "put: append to REMOTE; get: append to LOCAL");
    app.add_option("--offset", transfer.offset, "put: send LOCAL from byte N on, appended; get: receive from byte N on");
    app.add_flag("--resume", transfer.resume,
                 "put: continue the part the host kept of an interrupted put, once checked against LOCAL; "
                 "put -r: send only the files the host lacks or holds otherwise (by digest, size, mode and "
                 "time); get: continue the partial file of an interrupted get");
    app.add_flag("-p,--preserve", transfer.preserve,
                 "put and get: the copy gets the source's permission bits and modification time exactly (else "
                 "a new copy gets the source's bits less the receiving side's umask, and a replaced one keeps "
                 "its own)");
    app.add_flag("--gzl", transfer.gzl, "get: receive the gzip image REMOTE.gzl that the host makes of REMOTE");
    // The digest stays xxh3 unless --digest names another; the IsMember check limits it to the
    // three names digest_from_name is given.
    std::string digest_name = "xxh3";
    app.add_option("--digest", digest_name,
                   "put and get: check the bytes end to end with xxh3 (XXH3-128), sha256, or none")
        ->check(CLI::IsMember({"xxh3", "sha256", "none"}))
        ->type_name("ALG")
        ->capture_default_str();

    std::vector<std::string> put_paths, get_paths, rm_paths, du_paths;
    auto *put = app.add_subcommand("put", "store LOCAL (- for standard input) on the host as REMOTE, or several "
                                          "into the folder REMOTE");
    // At least two paths: every path but the last is a source, and the last is the destination.
    put->add_option("PATHS", put_paths, "LOCAL... REMOTE")->expected(2, -1)->required();
    auto *get = app.add_subcommand("get", "retrieve REMOTE into LOCAL (- for standard output), or several into the "
                                          "folder LOCAL");
    get->add_option("PATHS", get_paths, "REMOTE... LOCAL")->expected(2, -1)->required();
    auto *rm = app.add_subcommand("rm", "remove REMOTE on the host (-r: a tree)");
    rm->add_option("REMOTE", rm_paths, "paths on the host")->expected(1, -1)->required();
    auto *du = app.add_subcommand("du", "print the bytes REMOTE occupies on the host (-r: a tree's files)");
    du->add_option("REMOTE", du_paths, "paths on the host")->expected(1, -1)->required();
    // Options of the main app written after the subcommand name are passed back up to it. This is
    // what lets options come anywhere on the line, as the footer says.
    for (auto *sub : {put, get, rm, du}) sub->fallthrough();

    try {
        // CLI11 reports --help and --version as a ParseError too. app.exit prints the text and
        // returns 0 for those, and any other code becomes the usage status.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : zem::exit_code(zem::ErrorKind::usage);
    }
    const auto extras = app.remaining();
    // With no subcommand parsed, the first extra token tells the two cases apart: one starting
    // with "-" is taken as an option, anything else as a misspelled command. rfind with position 0
    // checks only the start of the string.
    if (app.get_subcommands().empty()) {
        if (extras.empty()) return usage_error("a command is needed: put, get, rm or du (zem --help)");
        if (extras.front().rfind("-", 0) == 0) return usage_error("unknown option " + extras.front());
        return usage_error("unknown command \"" + extras.front() + "\": the commands are put, get, rm and du");
    }
    // A parsed subcommand with tokens left over: for example a third path given to rm never
    // happens, since rm takes any number, but an unknown "--foo" does.
    if (!extras.empty())
        return usage_error((extras.front().rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                           extras.front());

    // Pairs each subcommand with its verb and its path list; the loop copies the one that was
    // parsed into the command.
    const std::pair<CLI::App *, std::pair<zem::Command::Verb, std::vector<std::string> *>> verbs[] = {
        {put, {zem::Command::put, &put_paths}},
        {get, {zem::Command::get, &get_paths}},
        {rm, {zem::Command::rm, &rm_paths}},
        {du, {zem::Command::du, &du_paths}}};
    // require_subcommand(0, 1) allows at most one subcommand, so at most one entry here is parsed.
    for (const auto &[sub, verb] : verbs) {
        if (!sub->parsed()) continue;
        command.verb = verb.first;
        command.paths = *verb.second;
    }
    // -q is bound to command.quiet only, so the transfer settings get a copy of it here.
    command.transfer.quiet = command.quiet;
    // The returned status is not looked at; the IsMember check on --digest has already limited the
    // name.
    zem::digest_from_name(digest_name, command.transfer.digest);
    // Notices from the transfer go to standard error with the same prefix as the errors.
    command.transfer.notice = [](const std::string &text) { std::fprintf(stderr, "zem: %s\n", text.c_str()); };
    // Rounds to the nearest millisecond: 2.5 s gives 2500.5, stored as 2500; 0.0015 s gives 2.0,
    // stored as 2.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000 + 0.5));
    options.cancel = &interrupted;
    // The NATS_* environment variables are read once here, after the options, before connecting.
    nats.environment = zem::NatsEnvironment::read();
    if (nats.tls_insecure)
        std::fprintf(stderr, "zem: warning: --tls-insecure: the server's certificate and name are not verified\n");

    zem::Result usage;
    // `usage` receives a problem with the command line as a whole. The returned vector holds one
    // result per source.
    const std::vector<zem::Result> checked = zem::check_command(command, usage);
    if (!usage) return zem::report_failure(command, usage);
    // One source that cannot go fails before the host is contacted.
    if (checked.size() == 1 && !checked.front()) return zem::report_failure(command, checked.front());

    // The handlers are installed only after the checks. Before this point SIGINT and SIGTERM still
    // end the process by their default action. sa_flags stays 0, so SA_RESTART is not set and
    // blocking calls the signal interrupts return with EINTR.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    int status = 0;
    {
        // The inner scope destroys the requester, and with it its connection, before
        // close_nats_library runs.
        zem::Result result;
        auto requester = zem::Requester::connect(options, result);
        if (!requester) return zem::report_failure(command, result);
        // The returned exit status is kept so that it can be returned once the NATS library has
        // been closed.
        status = zem::run_command(*requester, command, checked);
    }
    zem::close_nats_library();
    return status;
}
