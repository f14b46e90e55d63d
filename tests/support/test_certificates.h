// Throw-away X.509 certificates for TLS tests, made with the openssl tool:
// a CA of the test's own and certificates it signs.
#pragma once

#include <filesystem>
#include <string>

namespace zem::test_support {

inline constexpr const char *kOpensslProgram = "/usr/bin/openssl";

struct CertificateFiles {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key;         // PEM, unencrypted
};

// A certificate authority in `dir` (`name`.pem, `name`.key), valid for a
// day. Throws std::runtime_error when openssl fails.
CertificateFiles make_test_ca(const std::filesystem::path &dir, const std::string &name);

// A certificate for `name` signed by `ca`, with `alt_names` as its
// subjectAltName ("IP:127.0.0.1,DNS:localhost"; empty for none). Throws
// std::runtime_error when openssl fails.
CertificateFiles make_test_certificate(const std::filesystem::path &dir, const CertificateFiles &ca,
                                       const std::string &name, const std::string &alt_names);

} // namespace zem::test_support
