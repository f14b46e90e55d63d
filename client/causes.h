// Why something failed, in words a user can act on: the host's failure
// answers with the causes they carry, and the system's errors on this side.
#pragma once

#include "client/result.h"

#include <string>

namespace zem {

// What a request asked of the host, for the words of its failures.
enum class Asked { store, store_tree, retrieve, retrieve_tree, remove, remove_tree, measure, measure_tree };

// The result of a failure answer. `answer` is the reply's action: a status
// (ZEM_NOT_FOUND, ZEM_NO_SPACE, ZEM_FAILED) or the negative failure code of
// an acknowledgement; `cause` the errno value or report code the reply
// carries in its offset (0: none). The kind follows the answer (not found,
// no space, failed), the message names `remote` and the cause, and
// Result::cause keeps the cause (the code of the answer when it is a
// refusal's report code and no cause came with it).
Result host_failure(int answer, int cause, const std::string &remote, Asked asked);

// The plain words for an errno value: "permission denied", "name too
// long", "no space left", ...
std::string errno_words(int error);

// A failure on this side: "<doing>: <words>". The kind is no_space for a
// full disk, not_found for ENOENT when `missing_is_not_found` (a source),
// failed otherwise.
Result local_failure(int error, const std::string &doing, bool missing_is_not_found);

// A path as messages show it: escaped as zem::text::escaped writes it, and
// one longer than 120 bytes as its start and end around "..." with its
// length in bytes.
std::string shown(const std::string &path);

} // namespace zem
