// Small files that hold a secret (an NKey seed, a .creds file): read whole,
// refused when they are not a regular file of sensible size, and wiped by
// whoever reads them once their secret is taken.
#pragma once

#include <string>

namespace zem::nats_access {

// A seed or .creds file larger than this is not one (a .creds file is a few KiB).
inline constexpr std::size_t kMaxSecretFile = 64 * 1024;

// Reads `path` into `content`; empty on success, else why, naming the file
// as `what` ("seed file", ".creds file").
std::string read_secret_file(const std::string &path, const char *what, std::string &content);

// Overwrites the text so that no copy of the secret is left in freed memory.
void wipe(std::string &text);

} // namespace zem::nats_access
