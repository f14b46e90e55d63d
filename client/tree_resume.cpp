// A resumed tree store (put -r --resume): the requester asks the host for
// the size, digest and attributes of its copy of each regular file of the
// local tree, a few requests at a time, and leaves out of the tree stream
// the files whose copy is what sending them would make. Folders and links
// are always sent, so that the tree keeps its shape and their attributes.
#include "client/requester.h"

#include "client/causes.h"
#include "client/progress.h"
#include "client/record_codec.h"
#include "client/tree_files.h"
#include "extensions/extension_words.h"
#include "extensions/file_attributes.h"
#include "wire/zem_request_data.h"

#include <algorithm>
#include <deque>

namespace zem {
namespace {

// Disk-usage requests in flight while the files are compared: the host
// hashes the next file while this side hashes the last.
constexpr std::size_t kComparesInFlight = 8;

enum class HostCopy {
    differs,      // missing, another kind of file, or other bytes or attributes: sent
    same,         // left out
    cannot_tell,  // the host sends no digest or attributes (an older host): nothing is left out
};

// What the host's answer to the measurement of its copy of `file` says,
// the local bytes hashed only when everything else matches. The time is
// compared to the second, which is what a tree stream carries of it.
HostCopy host_copy(const zem_request_data &reply, const std::string &local, const LocalTreeFile &file,
                   DigestAlgorithm algorithm) {
    if (reply.action != ZEM_DISK_USAGE) return HostCopy::differs;
    const ExtensionWords words(reply.net_dir);
    const ExtensionWord digest = words.find("digest");
    const FileAttributes attributes = read_file_attributes(words);
    if (digest.state == ExtensionWord::absent || !attributes.has_mode || !attributes.has_mtime)
        return HostCopy::cannot_tell;
    if (digest.state != ExtensionWord::present || !is_digest_value(digest.value, algorithm)) return HostCopy::differs;
    if (reply.total_size != file.size || attributes.mode != (file.mode & 0777) ||
        attributes.mtime.tv_sec != file.mtime.tv_sec)
        return HostCopy::differs;
    const DigestText ours = hash_tree_file(local, file, algorithm);
    return !ours.empty() && ours.view() == digest.value ? HostCopy::same : HostCopy::differs;
}

} // namespace

Result Requester::tree_files_on_host(const std::string &local, const std::string &destination,
                                     const TransferOptions &options, std::vector<LocalTreeFile> &on_host) {
    on_host.clear();
    const auto say = [&](const std::string &text) {
        if (options.notice) options.notice(shown(destination) + ": " + text);
    };
    if (options.digest == DigestAlgorithm::none) {
        say("without a digest the files on the host cannot be compared: sending the whole tree");
        return {};
    }
    const std::vector<LocalTreeFile> files = list_tree_files(local);
    TransferOptions probe = options;
    probe.quiet = true;
    const int flags = request_flags(probe, false) | digest_flags(options.digest) | ZEM_FLAG_ATTRIBUTES;
    struct Question {
        std::int32_t id;
        std::size_t index;
    };
    std::deque<Question> asked; // in the order sent
    std::size_t next = 0;
    bool comparable = true;
    std::uint64_t bytes = 0;
    for (;;) {
        while (comparable && next < files.size() && asked.size() < kComparesInFlight) {
            // Each file is named below the tree's folder, where the host
            // follows no link, as the extraction that would write it.
            zem_request_data record{};
            keep_from_ = asked.empty() ? 0 : asked.front().id; // the new id keeps the others' answers
            record.request_id = next_request_id();
            keep_from_ = 0;
            record.action = ZEM_DISK_USAGE;
            record.flags = flags;
            record.source = const_cast<char *>(destination.c_str());
            record.destination = const_cast<char *>(files[next].relative.c_str());
            if (Result sent = send_record(channels_.request, record); !sent) return sent;
            asked.push_back({record.request_id, next++});
        }
        if (asked.empty()) break;
        const std::int32_t first = asked.front().id, last = asked.back().id;
        transport_->expect(first, last);
        std::int32_t id = 0;
        bool on_data = false;
        DecodedRecord reply;
        if (Result got = receive_among(first, last, id, on_data, reply); !got) return got;
        const auto answered = std::find_if(asked.begin(), asked.end(), [&](const Question &a) { return a.id == id; });
        if (on_data || answered == asked.end()) continue;
        const LocalTreeFile &file = files[answered->index];
        asked.erase(answered);
        switch (host_copy(*reply, local, file, options.digest)) {
        case HostCopy::same:
            on_host.push_back(file);
            bytes += file.size;
            break;
        case HostCopy::differs: break;
        case HostCopy::cannot_tell:
            if (comparable) say("the host cannot tell the digests of its files: sending them all");
            comparable = false;
            break;
        }
    }
    if (comparable)
        say(std::to_string(on_host.size()) + " of " + std::to_string(files.size()) +
            " files already on the host were skipped (" + ProgressBar::format_bytes(static_cast<double>(bytes)) + ")");
    return {};
}

} // namespace zem
