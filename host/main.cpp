// zem-host: loads the zem_svc plug-in, hands it the host functions, drives
// init, start, stop and term, and carries its channels over TCP or NATS.
#include "host_log.h"
#include "host_options.h"
#include "host_table.h"
#include "install_paths.h"
#include "nats_settings.h"
#include "nats_transport.h"
#include "plugin_library.h"
#include "service_channels.h"
#include "settings_check.h"
#include "tcp_transport.h"
#include "zem/tcp_frame.h"
#include "zem/tcp_secret.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

using namespace zem::host;

// Status 0 is not named here. serve returns it after a stop by SIGINT or SIGTERM, and main returns
// it when the parser handles --help itself.
constexpr int kExitFailure = 1; // the service could not start or stopped badly
constexpr int kExitUsage = 2;   // the command line or the configuration is wrong
// How long the host waits for the plug-in's threads after stop.
constexpr auto kThreadEndTimeout = std::chrono::seconds(5);

// Appended to the --help output. The defaults it names are plain text, apart from ZEM_DATA_DIR,
// which is pasted between the raw literals at compile time. A default changed in the code that
// applies it therefore does not change here.
const char *const kHelpFooter = R"(
The plug-in reads these attributes (set them in [attributes] or with --attr):
  netdir_path      base directory onto which request paths are mapped
                   (required; DIR sets it)
  qk_dat_dir       directory of the message catalogue zem_msg_res and of
                   zem_settings.ini (default: )" ZEM_DATA_DIR R"(, or the
                   source tree's conf/ when run from the build tree)
  temp_dir         a further secure directory in secure mode
  zem_buffer_size  bytes per data chunk, 1 to 16777216 (zem-host's default
                   262144; the plug-in's own 7168)
  zem_window_size  data chunks in flight per transfer, at least 1
                   (zem-host's default 20, or enough chunks for 1 MiB
                   over TCP and 4 MiB over NATS; the plug-in's own 20)
  zem_ps_subject   when set, channels are subjects named CHANNEL_SUBJECT
                   (publish/subscribe); unset or empty: plain channel names
  zem_debug        when present (even empty), the service reports traces
  zem_debug_file   file that receives one line per handled request
  localhost        host name used in out-of-space reports
  zem_allow_local_paths  yes: requests may name host paths (ZEM_FLAG_LOCAL_PATH;
                   secure mode still confines them); --allow-local-paths
  zem_follow_symlinks    yes: request paths may follow symbolic links out of
                   netdir_path; --follow-symlinks
  zem_idle_timeout seconds after which a transfer that sees no record is
                   ended (default 120)

[host] settings of the configuration file (command-line options win):
  plugin               path of the plug-in library
  transport            tcp (default) or nats
  secure               yes: confine requests to the secure directories
  listen               HOST:PORT the tcp transport listens on; an address
                       beyond loopback needs secret_file or trusted_network
  secret_file          file holding the secret requesters must present
                       (one trailing newline is ignored); --secret-file
  trusted_network      yes: listen beyond loopback without a secret;
                       --trusted-network
  tcp_queue_limit      bytes that may wait for one slow connection before it
                       is closed (default 67108864)
  tcp_input_limit      bytes of one connection waiting for the service before
                       the host stops reading it (default 16777216)
  tcp_output_limit     bytes waiting to be sent to all connections together
                       beyond which a new retrieve waits (at most 1 s) before
                       it begins (default 4194304)
  tcp_max_connections  connections served at once; further ones are told the
                       host is busy (default: (descriptor limit - 64) / 4)
  tcp_frame_timeout    seconds within which a begun frame, and the
                       authentication, must be complete (default 30)
  tcp_idle_timeout     seconds without a frame after which a connection is
                       closed (default 300)
  nats_url             server URL, or several separated by commas; nats:// or
                       tls:// (TLS or no connection); credentials in a URL
                       (USER:PASSWORD@ or TOKEN@) are percent-decoded
  nats_creds_file      the host user's .creds file (JWT and NKey seed)
  nats_nkey_file       file with the host user's NKey seed
  nats_user            user name, with nats_password_file (or nats_password)
  nats_password_file   file with the user's password (one trailing newline
                       ignored)
  nats_token_file      file with the server's token (or nats_token)
                       One kind of credentials at most; no log line shows them.
  nats_tls             yes: TLS or no connection
  nats_ca_file         certificates of the authorities that sign the server's
  nats_cert_file, nats_key_file   the host's certificate and key, for a
                       server that checks clients (implies nats_tls)
  nats_tls_skip_verify yes: accept any server certificate and name (testing
                       only)
  The host subscribes to ZemBrQkService_S and ZemBrQkAckSvc_S and publishes
  to <inbox>.ZemQkBrService_S and <inbox>.ZemQkBrAckSvc_S of the requester
  that asked; a subscription the server refuses ends the start (status 1).

Reports go to standard error, one line each: time, ERROR or TRACE, code and
text. SIGINT or SIGTERM stops the service and ends the host with status 0.
Exit status 1: the service could not start; 2: wrong options or settings.)";

// Holds the values as the parser leaves them, before they are merged with the configuration. An
// empty string or false means the option was not given, so the configuration's value stays.
// subject_given separates an empty --subject from an absent one, because an empty zem_ps_subject
// is still set and selects plain channel names.
struct CommandLine {
    std::string config;
    std::string listen;
    std::string nats;
    std::string subject;
    bool subject_given = false;
    bool secure = false;
    std::string secret_file;
    bool trusted_network = false;
    bool allow_local_paths = false;
    bool follow_symlinks = false;
    std::string plugin;
    std::vector<std::string> attributes;
    std::string netdir;
};

// Returns kExitUsage so that main can hand the result straight back as the process status.
int usage_error(const std::string &text) {
    std::cerr << "zem-host: " << text << "\n";
    return kExitUsage;
}

// Reads the secret and decides whether the listen address may be served;
// fills in what HELLO announces. Empty on success.
std::string prepare_tcp(HostOptions &options) {
    // Runs after apply_host_defaults and check_attributes in build_options, so the HELLO fields
    // below read attributes whose defaults are already filled in.
    TcpOptions &tcp = options.tcp;
    // A secret file is read only when one is named. An error in reading it ends the preparation
    // with that file's message.
    if (!tcp.secret_file.empty()) {
        auto file = zem::tcp::read_secret_file(tcp.secret_file);
        if (!file.error.empty()) return file.error;
        // A file that its group or others can read is only warned about; the secret is still used.
        if (file.exposed)
            log_warning("the secret file " + tcp.secret_file +
                        " is readable by its group or by others (chmod 600 it)");
        // A secret shorter than kMinHostSecret is refused. The suggested command writes 32 random
        // bytes as base64, which is 44 characters plus a newline, and the reader ignores one
        // trailing newline.
        if (file.secret.size() < zem::tcp::kMinHostSecret)
            return "the secret in " + tcp.secret_file + " is " + std::to_string(file.secret.size()) +
                   " bytes long; it needs at least " + std::to_string(zem::tcp::kMinHostSecret) +
                   " (make one with: head -c 32 /dev/urandom | base64 > " + tcp.secret_file + ")";
        tcp.secret = std::move(file.secret);
    }
    bool loopback = false;
    std::string error;
    // This fails only when the address cannot be parsed; otherwise loopback is set through its
    // out-parameter.
    if (!listen_address_is_loopback(tcp.listen, loopback, error)) return error;
    // Only an address beyond loopback without a secret needs trusted_network. Loopback is served
    // without a secret, and a secret covers any address.
    if (!loopback && tcp.secret.empty()) {
        if (!tcp.trusted_network)
            return "listening on " + tcp.listen +
                   ", beyond loopback, needs a secret that requesters present: give --secret-file FILE "
                   "(secret_file in [host]), or, on a trusted network, --trusted-network "
                   "(trusted_network = yes)";
        log_warning("listening on " + tcp.listen +
                    " without authentication: every host that reaches it is trusted (trusted_network)");
    }
    // These four values are what HELLO announces to requesters over TCP: chunk size, window and
    // the two channel names.
    tcp.buffer_size = configured_buffer_size(options.attributes);
    tcp.window = configured_window_size(options.attributes);
    tcp.request_channel = request_channel(options.attributes);
    tcp.ack_channel = ack_channel(options.attributes);
    return {};
}

// Merges the configuration file and the command line; empty on success.
std::string build_options(const CommandLine &cli, HostOptions &options) {
    // The configuration file is read first, so every command-line value applied after it wins.
    if (!cli.config.empty()) {
        std::string error = load_config_file(cli.config, options);
        if (!error.empty()) return error;
    }
    // Either option alone selects its transport and overrides the configuration's transport
    // setting; giving both is a usage error.
    if (!cli.listen.empty() && !cli.nats.empty()) return "--listen and --nats exclude each other";
    if (!cli.listen.empty()) {
        options.transport = TransportKind::tcp;
        options.tcp.listen = cli.listen;
    }
    // Host and port are discarded. The split only rejects a malformed listen address before
    // anything else is prepared.
    if (options.transport == TransportKind::tcp) {
        std::string host;
        std::uint16_t port = 0;
        std::string error;
        if (!split_listen_address(options.tcp.listen, host, port, error)) return error;
    }
    if (!cli.nats.empty()) {
        options.transport = TransportKind::nats;
        options.nats.url = cli.nats;
    }
    if (cli.secure) options.secure = true;
    if (!cli.secret_file.empty()) options.tcp.secret_file = cli.secret_file;
    if (cli.trusted_network) options.tcp.trusted_network = true;
    // The flags can only switch these on. When a flag is absent, the configuration's value, yes or
    // no, stays as it was.
    if (cli.allow_local_paths) options.attributes["zem_allow_local_paths"] = "1";
    if (cli.follow_symlinks) options.attributes["zem_follow_symlinks"] = "1";
    if (!cli.plugin.empty()) options.plugin = cli.plugin;
    // Falls back to the default path only when neither the configuration nor --plugin names a
    // plug-in.
    if (options.plugin.empty()) options.plugin = default_plugin_path();
    // Made absolute against the host's working directory at start, so the plug-in gets a path that
    // does not depend on its own working directory.
    if (!cli.netdir.empty())
        options.attributes["netdir_path"] = std::filesystem::absolute(cli.netdir).string();
    if (cli.subject_given) options.attributes["zem_ps_subject"] = cli.subject;
    // --attr assignments come after DIR, --subject and the flags, so they override those as well.
    // The first malformed assignment stops the merge.
    for (const auto &assignment : cli.attributes) {
        std::string error = apply_attribute_override(assignment, options);
        if (!error.empty()) return error;
    }
    // The default is used only when neither the configuration nor --attr gave qk_dat_dir. A value
    // given as empty counts as given.
    if (!options.attributes.contains("qk_dat_dir")) options.attributes["qk_dat_dir"] = default_data_dir();
    // Fills in the chunk size and window the host prefers. The byte budget in flight differs by
    // transport, which is why NATS and TCP get different window defaults.
    apply_host_defaults(options.attributes, options.transport == TransportKind::nats ? kHostBytesInFlightNats
                                                                                     : kHostBytesInFlightTcp);
    // Checked after every default is in place, so a filled-in value goes through the same check as
    // a given one.
    if (std::string error = check_attributes(options.attributes); !error.empty()) return error;
    // Transport settings are checked only after the attributes pass, so a secret file is not read
    // for a configuration that fails anyway.
    if (options.transport == TransportKind::tcp) {
        if (std::string error = prepare_tcp(options); !error.empty()) return error;
    } else if (std::string error = resolve_nats_settings(options.nats); !error.empty()) {
        return error;
    }
    // The directory is made only once the settings are known to be good.
    if (!cli.netdir.empty()) {
        std::error_code ec;
        // create_directories succeeds when the directory already exists. The error_code form
        // reports failure as text instead of throwing.
        std::filesystem::create_directories(cli.netdir, ec);
        if (ec) return "cannot create the directory " + cli.netdir + ": " + ec.message();
    }
    return {};
}

// Waits for SIGINT or SIGTERM, which every thread blocks. Returns the
// signal, or 0 when the plug-in's threads all ended by themselves.
int wait_for_signal(const sigset_t &signals, HostThreads &threads) {
    // The threads are watched only if some were running when the wait began. A service that runs
    // no threads waits for a signal alone.
    const bool watch_threads = threads.running_count() > 0;
    // The poll sets how late the host notices that the plug-in's threads ended: at most about 200
    // ms.
    const timespec poll{0, 200 * 1000 * 1000};
    for (;;) {
        siginfo_t info{};
        const int signal = sigtimedwait(&signals, &info, &poll);
        // On a timeout or an interruption sigtimedwait returns -1. Both cases fall through to the
        // thread check and wait again.
        if (signal > 0) return signal;
        if (watch_threads && threads.running_count() == 0) return 0;
    }
}

// Ends the process without destructors or unloading: a plug-in thread is
// still running and could touch anything torn down.
[[noreturn]] void abandon(const std::string &why) {
    // The line is flushed by hand because _exit skips the stdio flush, atexit handlers and static
    // destructors.
    log_error(why);
    std::fflush(stderr);
    _exit(kExitFailure);
}

int serve(const HostOptions &options) {
    // Declared first, so it is destroyed last, after the transport and the cleanup that use it.
    HostTable table(options.attributes, options.secure);
    std::unique_ptr<Transport> transport;
    // A non-owning view kept only for the NATS-only queries below. Ownership stays with transport.
    NatsTransport *nats = nullptr;
    if (options.transport == TransportKind::nats) {
        auto owned = std::make_unique<NatsTransport>(options.nats, options.attributes, table);
        nats = owned.get();
        transport = std::move(owned);
    } else {
        // The TCP transport runs on the table's event loop instead of a loop of its own.
        transport = std::make_unique<TcpTransport>(options.tcp, table, table.loop());
    }
    // Connects the table's host functions to the transport, so the plug-in's listen and send calls
    // reach it.
    table.attach(*transport);

    // The destructor closes the transport on every return from serve, and also when an exception
    // leaves it. The NATS library is shut down only after its transport has closed.
    struct Cleanup {
        Transport *transport;
        bool nats;
        ~Cleanup() {
            transport->close();
            if (nats) nats_shutdown();
        }
    } cleanup{transport.get(), nats != nullptr};

    // The transport opens before the plug-in is loaded, so an unreachable server or a busy port
    // fails before any plug-in code runs.
    if (std::string error = transport->open(); !error.empty()) {
        log_error(error);
        return kExitFailure;
    }
    // This check must follow open: max_payload reports 0 without a connection. A chunk size that
    // does not fit what the transport carries is a settings error, not a runtime one.
    const std::string fit =
        nats ? check_chunk_fits(options.attributes, nats->max_payload(), "NATS server's max_payload")
             : check_chunk_fits(options.attributes, zem::tcp::kMaxFrame - 3 - 255, "TCP frame limit");
    if (!fit.empty()) {
        log_error(fit);
        // Returned as a usage status because the configured zem_buffer_size must change.
        return kExitUsage;
    }

    std::string error;
    const auto plugin = PluginLibrary::open(options.plugin, error);
    if (!plugin) {
        log_error(error);
        return kExitFailure;
    }
    // The entry point receives the table's handle and function table. The descriptor is unusable
    // unless all four lifecycle functions are present.
    const service_descriptor *service = plugin->entry()(table.handle(), table.api());
    if (!service || !service->init || !service->term || !service->start || !service->stop) {
        log_error("the plug-in " + options.plugin +
                  " returned no service descriptor or one without init, term, start and stop");
        return kExitFailure;
    }
    // The descriptor's name may be null, so the log line gets a fallback.
    const std::string name = service->name ? service->name : "unnamed service";
    log_info("loaded " + name + " from " + options.plugin);

    // Reports a failed step with the reason the plug-in stored through the host functions, or with
    // a fixed text when it stored none.
    auto failure = [&table](const char *step) {
        std::string reason = table.take_last_error();
        if (reason.empty()) reason = "the plug-in reported no reason";
        log_error(std::string(step) + " failed: " + reason);
    };
    // Clears any error left from loading, so that a reason printed for init or start comes from
    // that step.
    table.take_last_error();
    if (service->init() != 0) {
        failure("init");
        // term is still called after a failed init, so the plug-in can release what init set up.
        service->term();
        return kExitFailure;
    }
    if (service->start() != 0) {
        failure("start");
        // A thread left running after a failed start could use what term tears down. The host
        // therefore exits without term and without unloading the library.
        if (table.threads().running_count() > 0)
            abandon("the service thread is still running; exiting without term");
        service->term();
        return kExitFailure;
    }
    // A service that cannot hear one of its channels would answer nobody
    // there: the host stops it rather than report a start.
    std::string unheard;
    // listen calls made during start record the channels the server refused. Only NATS reports
    // them.
    if (nats) {
        for (const auto &channel : nats->failed_listens()) unheard += (unheard.empty() ? "" : ", ") + channel;
    }
    int signal = 0;
    if (!unheard.empty()) {
        log_error("the service cannot listen on " + unheard + " (see above): stopping");
    } else {
        log_info("service started (" + transport->describe() + ")");
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // Blocks this thread until a signal arrives or the plug-in's threads have all ended.
        signal = wait_for_signal(signals, table.threads());
        if (signal != 0) {
            log_info(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " received: stopping");
        } else {
            log_error("the service thread ended by itself: stopping");
        }
    }

    // stop runs on this thread, the one that called start.
    service->stop();
    // term runs only after every plug-in thread has ended. A thread still alive after the timeout
    // makes the host exit without term.
    if (!table.threads().join_all(kThreadEndTimeout))
        abandon("the service thread did not end after stop; exiting without term");
    service->term();
    log_info("stopped");
    // Status 0 only for a stop by signal with every channel heard. A thread that ended by itself,
    // or a refused channel, gives 1.
    return signal != 0 && unheard.empty() ? 0 : kExitFailure;
}

} // namespace

int main(int argc, char **argv) {
    // Every thread inherits this mask; the main thread takes the signals
    // with sigtimedwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread exists, so every thread created later inherits the mask and only
    // sigtimedwait in wait_for_signal receives these signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a peer that has gone returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app("zem-host: runs the zem file-transfer service plug-in and carries its "
                 "channels over TCP (default) or NATS.",
                 "zem-host");
    CommandLine cli;
    app.add_option("--config", cli.config,
                   "INI file with [attributes] (plug-in attributes) and [host] (host settings)")
        ->type_name("FILE");
    app.add_option("--listen", cli.listen,
                   "serve over TCP on this address (default 127.0.0.1:" +
                       std::to_string(zem::tcp::kDefaultPort) + ")")
        ->type_name("HOST:PORT");
    app.add_option("--nats", cli.nats,
                   "serve over NATS through this server (several URLs: comma-separated)")
        ->type_name("URL");
    app.add_option("--subject", cli.subject,
                   "set zem_ps_subject: channels become subjects CHANNEL_S")
        ->type_name("S");
    app.add_flag("--secure", cli.secure,
                 "secure mode: requests stay within the secure directories");
    app.add_option("--secret-file", cli.secret_file,
                   "TCP: requesters must present the secret in FILE (required beyond loopback)")
        ->type_name("FILE");
    app.add_flag("--trusted-network", cli.trusted_network,
                 "TCP: listen beyond loopback without a secret (the network is trusted)");
    app.add_flag("--allow-local-paths", cli.allow_local_paths,
                 "set zem_allow_local_paths: requests may name host paths");
    app.add_flag("--follow-symlinks", cli.follow_symlinks,
                 "set zem_follow_symlinks: paths may follow links out of DIR");
    app.add_option("--plugin", cli.plugin,
                   std::string("plug-in library to load (default ") + ZEM_DEFAULT_PLUGIN +
                       ", or the build tree's when run from there)")
        ->type_name("PATH");
    // allow_extra_args(false) makes each --attr take exactly one NAME=VALUE. A following
    // positional argument then stays DIR.
    app.add_option("--attr", cli.attributes,
                   "set a plug-in attribute, overriding the configuration; repeatable")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    // Optional positional argument. When given, the directory is created once the settings have
    // passed their checks.
    app.add_option("DIR", cli.netdir,
                   "set netdir_path, the base directory of request paths (created if missing)");
    app.footer(kHelpFooter);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the parse error. Help returns 0; any other parse failure
        // becomes a usage status.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }
    // count separates --subject given with an empty value from --subject absent, which the empty
    // string alone cannot.
    cli.subject_given = app.count("--subject") > 0;

    HostOptions options;
    // Every error found while merging the settings ends with status 2, before anything is opened.
    if (std::string error = build_options(cli, options); !error.empty()) return usage_error(error);
    // An exception escaping serve is logged and gives status 1. serve's Cleanup has closed the
    // transport by then.
    try {
        return serve(options);
    } catch (const std::exception &e) {
        log_error(std::string("zem-host failed: ") + e.what());
        return kExitFailure;
    }
}
