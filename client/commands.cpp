/*
 * Runs a parsed command against the host. check_command rejects option combinations that do not
 * fit together and checks a put's local sources before any host is contacted; run_command then
 * passes each source to the Requester, and Outcomes reports each path on standard error and, with
 * --json, as one JSON line on standard output, keeping the first failure's exit status. A get of
 * several files goes through get_several with a CommitBatch that is flushed at the end; every
 * other command goes through one_by_one, which stops at the first result whose kind ends the run.
 * report_failure reports a failure that comes before any transfer in the same form.
 */
#include "client/commands.h"

#include "client/commit_batch.h"

#include "client/causes.h"
#include "client/destination.h"
#include "client/progress.h"
#include "extensions/shown_text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace zem {
namespace {

// The name appears in usage messages and in each JSON line's "command"; "?" is reached only for a
// value outside the enum.
const char *verb_name(Command::Verb verb) {
    switch (verb) {
    case Command::put: return "put";
    case Command::get: return "get";
    case Command::rm: return "rm";
    case Command::du: return "du";
    }
    return "?";
}

// Gives the JSON "result" field; "ok" for a success.
const char *kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::none: return "ok";
    case ErrorKind::usage: return "usage";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::no_space: return "no space";
    case ErrorKind::failed: return "failed";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::connection: return "connection";
    case ErrorKind::authentication: return "authentication";
    case ErrorKind::authorization: return "authorization";
    case ErrorKind::tls: return "tls";
    case ErrorKind::no_host: return "no host";
    case ErrorKind::integrity: return "integrity";
    case ErrorKind::interrupted: return "interrupted";
    }
    return "failed";
}

// A JSON string. Control characters are escaped; a byte that is not part of
// well-formed UTF-8 (a name in another encoding) becomes U+FFFD, so that the
// output stays valid JSON.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t length = zem::text::utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            // A valid multi-byte sequence is copied whole.
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

// The sources of a command and where they go.
std::vector<std::string> sources_of(const Command &command) {
    // rm and du have no destination, so every path is a source; for put and get the last path is
    // the destination.
    if (command.verb == Command::rm || command.verb == Command::du) return command.paths;
    return {command.paths.begin(), command.paths.end() - 1};
}

// A local source of a put, looked at before the host is contacted so that a
// typo fails at once and with its own exit status.
Result check_local_source(const std::string &path, bool tree) {
    // "-" is standard input, allowed only for a single file.
    if (path == "-") {
        if (tree) return Result::error(ErrorKind::usage, "a tree cannot come from standard input");
        return {};
    }
    struct stat st {};
    // stat follows symbolic links; a missing source is reported as not_found, with its own exit
    // status.
    if (::stat(path.c_str(), &st) != 0) return local_failure(errno, shown(path), true);
    if (tree && !S_ISDIR(st.st_mode))
        return Result::error(ErrorKind::usage, shown(path) + " is not a folder (leave out -r for a file)");
    if (!tree && S_ISDIR(st.st_mode))
        return Result::error(ErrorKind::usage, shown(path) + " is a folder (use -r for a tree)");
    return {};
}

// What a run did, for the summary and the exit status.
class Outcomes {
public:
    // Keeps a reference to the command, which must outlive this object.
    explicit Outcomes(const Command &command) : command_(command) {}

    // Reports one path's result: its error on standard error, its JSON
    // object on standard output.
    void add(const std::string &path, const Result &result, double seconds) {
        if (!result) {
            std::fprintf(stderr, "zem: %s\n", result.message.c_str());
            // Only the first failure sets the exit status; later ones are still counted and
            // printed.
            if (status_ == 0) status_ = exit_code(result.kind);
            ++failed_;
        } else {
            ++done_;
            bytes_ += result.bytes;
        }
        // Time is summed for failures as well as successes, and the summary's rate uses this sum.
        seconds_ += seconds;
        if (!command_.json) return;
        std::string line = "{\"command\":" + json_string(verb_name(command_.verb)) + ",\"path\":" + json_string(path);
        if (result && !result.where.empty()) line += ",\"destination\":" + json_string(result.where);
        // du reports the measured total_size; every other verb reports the bytes moved.
        const std::uint64_t bytes = command_.verb == Command::du ? result.total_size : result.bytes;
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, ",\"bytes\":%llu,\"seconds\":%.3f,\"result\":",
                      static_cast<unsigned long long>(bytes), seconds);
        // numbers decays to a char pointer, so adding the std::string from json_string builds the
        // string.
        line += numbers + json_string(kind_name(result.kind));
        // null: the transfer was not checked (--digest none, or an older host).
        if (result && (command_.verb == Command::put || command_.verb == Command::get))
            line += ",\"digest\":" + (result.digest.empty() ? std::string("null") : json_string(result.digest));
        // The error message goes into JSON only for a failure, repeating what was printed on
        // standard error.
        if (!result) line += ",\"error\":" + json_string(result.message);
        line += "}\n";
        std::fputs(line.c_str(), stdout);
        // Flushing each line lets a reader of the pipe see every result as it is reported.
        std::fflush(stdout);
    }

    // The line after several transfers: how many, how much, how fast.
    void summarize() const {
        // No summary when quiet or for a single path; for rm and du none either.
        if (command_.quiet || done_ + failed_ < 2) return;
        if (command_.verb != Command::put && command_.verb != Command::get) return;
        std::string line = "zem: " + std::to_string(done_) + " of " + std::to_string(done_ + failed_) +
                           " transferred, " + ProgressBar::format_bytes(static_cast<double>(bytes_));
        char rest[64];
        std::snprintf(rest, sizeof rest, " in %.1f s", seconds_);
        line += rest;
        // The rate is added only for a positive time, so no division by zero.
        if (seconds_ > 0) line += " (" + ProgressBar::format_bytes(static_cast<double>(bytes_) / seconds_) + "/s)";
        if (failed_ > 0) line += "; " + std::to_string(failed_) + " failed";
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    int status() const { return status_; }

private:
    const Command &command_;
    int status_ = 0;
    std::size_t done_ = 0, failed_ = 0;
    std::uint64_t bytes_ = 0;
    double seconds_ = 0;
};

// Several files into one folder: requested a few at a time, reported in
// the order given, the progress line following the first not yet reported.
void get_several(Requester &requester, const Command &command, const std::vector<std::string> &sources,
                 const std::string &destination, CommitBatch &batch, Outcomes &outcomes) {
    // A copy of the options carries the batch pointer, so each retrieved file joins the batch that
    // run_command flushes.
    TransferOptions transfer = command.transfer;
    transfer.batch = &batch;
    std::optional<ProgressBar> bar;
    Requester::FileEvents events;
    // A new bar for file i, named with ".gzl" under --gzl; an empty ProgressFn when quiet or the
    // bar is inactive.
    events.started = [&](std::size_t i) -> ProgressFn {
        if (command.quiet) return {};
        bar.emplace(transfer.gzl ? sources[i] + ".gzl" : sources[i]);
        if (!bar->active()) return {};
        // Captures the optional by reference; it lives until get_several returns, and a bar reset
        // at the end of a file is rebuilt by the next start.
        return [&bar](std::uint64_t done, std::uint64_t total) { bar->update(done, total); };
    };
    // The bar is finished and cleared before the result is reported, so the error line is not
    // mixed into it.
    events.ended = [&](std::size_t i, const Result &result, double seconds) {
        if (bar) bar->finish();
        bar.reset();
        outcomes.add(sources[i], result, seconds);
    };
    requester.get_files(sources, destination, transfer, events);
}

// Each source in turn, until one fails in a way that ends the run.
void one_by_one(Requester &requester, const Command &command, const std::vector<Result> &checked,
                const std::vector<std::string> &sources, const std::string &destination, Outcomes &outcomes) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string &source = sources[i];
        // A source that failed its local check is reported with 0 seconds and never sent to the
        // host; the bound check covers a shorter checked vector.
        if (i < checked.size() && !checked[i]) {
            outcomes.add(source, checked[i], 0);
            continue;
        }
        TransferOptions transfer = command.transfer;
        std::optional<ProgressBar> bar;
        if ((command.verb == Command::put || command.verb == Command::get) && !command.quiet) {
            // Only get adds ".gzl" to the name; put ignores --gzl, which check_command refuses for
            // put.
            bar.emplace(command.verb == Command::get && transfer.gzl ? source + ".gzl" : source);
            // Progress is wired in only when the bar is active; otherwise transfer.progress stays
            // as the command gave it.
            if (bar->active()) transfer.progress = [&bar](std::uint64_t done, std::uint64_t total) { bar->update(done, total); };
        }
        // Timing covers only the request, not the earlier local check.
        const auto started = std::chrono::steady_clock::now();
        Result result;
        switch (command.verb) {
        case Command::put:
            result = command.tree ? requester.put_tree(source, destination, transfer)
                                  : requester.put_file(source, destination, transfer);
            break;
        case Command::get:
            result = command.tree ? requester.get_tree(source, destination, transfer)
                                  : requester.get_file(source, destination, transfer);
            break;
        case Command::rm: result = requester.remove(source, command.tree, transfer); break;
        case Command::du:
            result = requester.disk_usage(source, command.tree, transfer);
            // Plain du prints "size<TAB>path" here; with --json the size goes out in the JSON line
            // instead.
            if (result && !command.json) {
                std::printf("%llu\t%s\n", static_cast<unsigned long long>(result.total_size), source.c_str());
                std::fflush(stdout);
            }
            break;
        }
        if (bar) bar->finish();
        outcomes.add(source, result,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // After a failure whose kind ends the run, the remaining sources are neither tried nor
        // reported.
        if (ends_run(result.kind)) break;
    }
}

} // namespace

// Returns one check result per source; on a usage error it sets usage and returns an empty vector.
// The first rule that matches decides the message.
std::vector<Result> check_command(const Command &command, Result &usage) {
    usage = Result{};
    const auto sources = sources_of(command);
    const TransferOptions &t = command.transfer;
    const bool moves = command.verb == Command::put || command.verb == Command::get;
    auto refuse = [&](const std::string &text) {
        usage = Result::error(ErrorKind::usage, text);
        return std::vector<Result>{};
    };
    // e.g. put with one path has no source: "put needs a path".
    if (sources.empty()) return refuse(std::string(verb_name(command.verb)) + " needs a path");
    // offset is tested as a flag here: any nonzero value counts as given.
    if (!moves && (t.append || t.offset || t.resume || t.gzl))
        return refuse("--append, --offset, --resume and --gzl go with put and get only");
    if (command.verb == Command::put && t.gzl) return refuse("--gzl goes with get only");
    if (command.tree && (t.append || t.offset || t.gzl))
        return refuse("-r moves a whole tree: --append, --offset and --gzl do not apply");
    if (command.tree && t.resume && command.verb == Command::get)
        return refuse("get -r retrieves a whole tree: --resume continues a put -r, or a get of a file");
    if (t.offset && t.resume) return refuse("--offset and --resume exclude each other");
    // One offset cannot apply to several sources.
    if (moves && sources.size() > 1 && t.offset) return refuse("--offset goes with one source only");
    if (command.verb == Command::get && command.tree && command.paths.back() == "-")
        return refuse("a tree cannot be written to standard output");
    if (command.verb == Command::put && sources.front() == "-" && names_folder(command.paths.back()))
        return refuse("standard input has no name: give the remote file's name in full");
    if (command.verb == Command::get && command.json && command.paths.back() == "-")
        return refuse("--json writes to standard output: retrieve into a file");
    if (command.verb == Command::get && sources.size() > 1) {
        // The folder is made after connecting when a trailing slash asks for it.
        const std::string &local = command.paths.back();
        struct stat st {};
        // Several files need a destination that either names a folder, made after connecting, or
        // is an existing directory (stat follows links); otherwise local_folder_for_many gives the
        // refusal.
        if (!names_folder(local) && (::stat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            usage = local_folder_for_many(local);
            return {};
        }
    }

    std::vector<Result> checked(sources.size());
    // Only put has local sources to check; other verbs get all-success entries.
    if (command.verb != Command::put) return checked;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // A "-" among several sources refuses the whole command, even when earlier sources passed.
        if (sources[i] == "-" && sources.size() > 1)
            return refuse("standard input has no name: it goes alone, to a remote file named in full");
        // A failed check is not a usage refusal: it is reported for its own path while the other
        // sources still run.
        checked[i] = check_local_source(sources[i], command.tree);
    }
    return checked;
}

int report_failure(const Command &command, const Result &result) {
    Outcomes outcomes(command);
    // The failure is reported under the first path, or an empty one when there is none.
    outcomes.add(command.paths.empty() ? std::string() : command.paths.front(), result, 0);
    return outcomes.status();
}

int run_command(Requester &requester, const Command &command, const std::vector<Result> &checked) {
    Outcomes outcomes(command);
    const auto sources = sources_of(command);
    const bool many = sources.size() > 1;
    std::string destination = command.paths.back();
    // This is where the folder for several files is made; a failure ends the run before any
    // transfer.
    if (command.verb == Command::get && many) {
        // Several sources go into a folder, made when it ends with '/'.
        if (Result folder = local_folder_for_many(destination); !folder) return report_failure(command, folder);
    }
    // Into a folder: the trailing slash says so to the library.
    if (many && (command.verb == Command::put || command.verb == Command::get))
        destination = without_trailing_slashes(destination) + "/";

    // Several files retrieved by one command are synced together.
    CommitBatch batch;
    // Only a get of several files takes the batched path; get -r of several trees goes one by one.
    if (command.verb == Command::get && many && !command.tree)
        get_several(requester, command, sources, destination, batch, outcomes);
    else
        one_by_one(requester, command, checked, sources, destination, outcomes);
    // The batch is flushed after all transfers; its failure is reported under the destination with
    // 0 seconds and sets the status only if no earlier failure did.
    if (Result flushed = batch.flush(); !flushed) outcomes.add(destination, flushed, 0);
    // Summarized after the flush, so a flush failure is in the count.
    outcomes.summarize();
    return outcomes.status();
}

} // namespace zem
