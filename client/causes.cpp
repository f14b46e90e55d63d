/*
 * Turns the host's failure answers and this side's errno values into Result values whose messages
 * a user can act on. host_failure first picks an ErrorKind from the answer and its cause, then
 * takes its words from refusal_words for a negative report code, from host_errno_words for a
 * positive errno cause, and from answer_words when neither gives any. local_failure does the same
 * for local errors through errno_words. shown escapes and shortens the path that leads each
 * message.
 */
#include "client/causes.h"

#include "extensions/shown_text.h"
#include "wire/zem_request_data.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zem {
namespace {

// The report codes of the host's refusals (conf/zem_msg_res).
constexpr int kIdReused = -51966;
constexpr int kIdleEnded = -51967;
constexpr int kServedDirectory = -51968;
constexpr int kPathRefused = -51970;
constexpr int kHostPathsRefused = -51984;
constexpr int kTempBaseRefused = -51962;
constexpr int kTreesBusy = -51958;
constexpr int kLeavesBase = -51986;
constexpr int kNotAFile = -51987;

// The four tree kinds; ENOTDIR uses this to choose its advice.
bool is_tree(Asked asked) {
    return asked == Asked::store_tree || asked == Asked::retrieve_tree || asked == Asked::remove_tree ||
           asked == Asked::measure_tree;
}

// Each helper covers the file and the tree form, so the EISDIR advice for a retrieve applies to
// retrieve_tree as well.
bool is_retrieve(Asked asked) { return asked == Asked::retrieve || asked == Asked::retrieve_tree; }
bool is_store(Asked asked) { return asked == Asked::store || asked == Asked::store_tree; }
bool is_remove(Asked asked) { return asked == Asked::remove || asked == Asked::remove_tree; }

// The words for a refusal's report code; empty for another code.
std::string refusal_words(int code) {
    // An empty result for any code not listed is how host_failure tells whether an answer is
    // itself a refusal.
    switch (code) {
    case kPathRefused:
        return "refused by the host: `..` is not allowed, and a path must stay inside the directories it "
               "serves";
    case kHostPathsRefused:
        return "refused by the host: host paths (--local) are allowed only when it runs with "
               "--allow-local-paths";
    case kTempBaseRefused:
        return "refused by the host: it serves --temp-base paths only when its administrator names a folder "
               "for them (zem_temp_base)";
    case kLeavesBase: return "refused by the host: the path leads out of the served directory (a symbolic link)";
    case kNotAFile: return "refused by the host: not a regular file or folder (a FIFO, socket or device)";
    case kServedDirectory: return "refused by the host: the served directory itself cannot be removed";
    case kIdReused: return "refused by the host: a record of another kind for a transfer in progress";
    case kIdleEnded: return "the host ended the transfer after it saw nothing of it for too long";
    case kTreesBusy:
        return "host busy: it runs as many tree transfers at once as it allows (zem_max_tree_transfers); "
               "try again later";
    // These two codes come from the wire header rather than the constants above, yet count as
    // refusals in the same empty test.
    case ZEM_RC_TRANSFER_ENDED:
        return "the host ended the transfer before it was whole (it saw nothing of it for too long, or had "
               "to make room); what it received is not complete";
    case ZEM_RC_HOST_BUSY: return "refused by the host: it is busy with as many transfers as it may hold; try again later";
    default: return {};
    }
}

// The words for an errno value the host gave, with advice where the
// request itself can be put right.
std::string host_errno_words(int error, Asked asked) {
    // `error` is a positive errno value the host sent as the cause; `asked` only changes the
    // advice for EISDIR and ENOTDIR.
    switch (error) {
    case ENOENT: return "no such file or folder on the host";
    case EISDIR:
        if (is_retrieve(asked)) return "is a folder on the host; use -r for a tree";
        if (is_remove(asked)) return "is a folder on the host; use rm -r for a tree";
        return "is a folder on the host";
    case ENOTDIR:
        // A retrieve, remove or measure of a tree whose path is a file is told to drop -r;
        // store_tree gets its own words just below.
        if (is_tree(asked) && !is_store(asked))
            return "not a folder on the host (a file, or a part of its path is one); leave out -r for a file";
        if (asked == Asked::store_tree) return "a file is in the way on the host: the path or a part of it is not a folder";
        return "a part of the path is a file on the host, not a folder";
    case ENAMETOOLONG: return "name too long for the host (at most 255 bytes a name, 4095 a path)";
    case EACCES:
    case EPERM: return "permission denied on the host";
    case ENOSPC:
    case EDQUOT: return "no space left on the host";
    // Any other errno takes the local words with " on the host" added, e.g. EROFS gives "read-only
    // file system on the host".
    default: return errno_words(error) + " on the host";
    }
}

// The words for a failure answer that carries no cause.
std::string answer_words(int answer, Asked asked) {
    // Listed codes get fixed words; an answer not listed falls through to words chosen by what was
    // asked.
    switch (answer) {
    case ZEM_NOT_FOUND:
    case -47: return "no such file or folder on the host";
    case ZEM_NO_SPACE:
    case -46: return "no space left on the host";
    case -42: return "permission denied on the host";
    case -43: return "the host could not remove all of it (its log says why)";
    case -45: return "the host could not write the tree (its log says why)";
    case -60: return "the host could not remove it (its log says why)";
    case -51979: return "the host could not write it (its log says why)";
    default: break;
    }
    // The fallback goes by request kind; measure and measure_tree get the last line.
    if (is_retrieve(asked)) return "the host could not send it (its log says why)";
    if (is_store(asked)) return "the host could not store it (its log says why)";
    if (is_remove(asked)) return "the host could not remove it (its log says why)";
    return "the host could not measure it (its log says why)";
}

// A UTF-8 continuation byte has the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, so 0xA9 is one, while 0xC3
// & 0xC0 is 0xC0, a lead byte.
bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

} // namespace

// Listed errors get short words; any other takes strerror's text, whose first letter is lowered so
// it reads well after "path: ".
std::string errno_words(int error) {
    switch (error) {
    case ENOENT: return "no such file or folder";
    case EISDIR: return "is a folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case ENAMETOOLONG: return "name too long";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC:
    case EDQUOT: return "no space left";
    case EROFS: return "read-only file system";
    case ELOOP: return "too many levels of symbolic links";
    case EEXIST: return "already exists";
    default: break;
    }
    std::string text = std::strerror(error);
    // Only the first byte is changed; the rest of strerror's text stays as it is.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Result host_failure(int answer, int cause, const std::string &remote, Asked asked) {
    // A digest mismatch is handled before the rest, with kind integrity, and the answer itself is
    // kept as the cause.
    if (answer == ZEM_RC_DIGEST_MISMATCH) {
        // A tree stops at the chunk that failed: the files before it are
        // in place and whole, nothing of that chunk or after it is.
        Result result = Result::error(ErrorKind::integrity,
                                      shown(remote) + ": the bytes the host received do not match zem's digest; " +
                                          (asked == Asked::store_tree
                                               ? "the host stopped the tree there (files it completed before are whole)"
                                               : "the host did not store them"));
        result.cause = answer;
        return result;
    }
    ErrorKind kind = ErrorKind::failed;
    // The answer decides not_found; no_space can also come from the cause, e.g. answer ZEM_FAILED
    // with cause ENOSPC gives no_space.
    if (answer == ZEM_NOT_FOUND || answer == -47) kind = ErrorKind::not_found;
    if (answer == ZEM_NO_SPACE || answer == -46 || cause == ENOSPC || cause == EDQUOT) kind = ErrorKind::no_space;
    // An acknowledgement that refuses names its refusal in action.
    if (cause == 0 && !refusal_words(answer).empty()) cause = answer;
    // A refused path is refused, whatever the answer calls it.
    if (cause < 0 && kind == ErrorKind::not_found) kind = ErrorKind::failed;
    // Words come from the cause when there is one; an unknown refusal code leaves them empty, so
    // the answer's words are used.
    std::string words;
    if (cause > 0) words = host_errno_words(cause, asked);
    else if (cause < 0) words = refusal_words(cause);
    // Reached for cause 0 and for a negative cause refusal_words does not know.
    if (words.empty()) words = answer_words(answer, asked);
    // A positive answer other than the three statuses overrides every other choice of words, e.g.
    // answer 7 gives "unexpected answer 7 from the host" with kind failed.
    if (answer > 0 && answer != ZEM_NOT_FOUND && answer != ZEM_NO_SPACE && answer != ZEM_FAILED)
        words = "unexpected answer " + std::to_string(answer) + " from the host";
    Result result = Result::error(kind, shown(remote) + ": " + words);
    // This is the cause after substitution, so a refusal answered with no cause still carries its
    // code here.
    result.cause = cause;
    return result;
}

Result local_failure(int error, const std::string &doing, bool missing_is_not_found) {
    ErrorKind kind = ErrorKind::failed;
    // With missing_is_not_found false, ENOENT stays failed.
    if (error == ENOENT && missing_is_not_found) kind = ErrorKind::not_found;
    if (error == ENOSPC || error == EDQUOT) kind = ErrorKind::no_space;
    std::string words = errno_words(error);
    // Adds "on the local disk" so a full local disk is not mistaken for a full host.
    if (kind == ErrorKind::no_space) words += " on the local disk";
    Result result = Result::error(kind, doing + ": " + words);
    result.cause = error;
    return result;
}

std::string shown(const std::string &path) {
    // An escaped path over 120 bytes keeps its first 48 and last 48 bytes around "...".
    constexpr std::size_t kLongest = 120, kPart = 48;
    const std::string safe = text::escaped(path);
    // The limit is measured after escaping, so escape sequences count toward the 120 bytes.
    if (safe.size() <= kLongest) return safe;
    // Cut where a character starts, so that no UTF-8 sequence is split.
    std::size_t head = kPart, tail = safe.size() - kPart;
    while (head > 0 && is_utf8_continuation(static_cast<unsigned char>(safe[head]))) --head;
    while (tail < safe.size() && is_utf8_continuation(static_cast<unsigned char>(safe[tail]))) ++tail;
    // Example: a 200-byte ASCII path gives bytes 0-47, "...", bytes 152-199 and " (200 bytes)";
    // the count is the unescaped size. If byte 48 were a continuation byte, head would move back
    // to its lead byte, dropping that character from the head; tail likewise skips forward past
    // continuation bytes.
    return safe.substr(0, head) + "..." + safe.substr(tail) + " (" + std::to_string(path.size()) + " bytes)";
}

} // namespace zem
