/*
 * Makes short-lived certificates by running the openssl program through the shell: a self-signed
 * CA with CA:TRUE, and certificates whose key and signing request are made first and then signed
 * by that CA with an extensions file. Each path and subject goes through shell_quote, and a
 * non-zero exit becomes a runtime_error carrying the command and its output.
 */
#include "test_certificates.h"

#include "child_process.h"
#include "file_contents.h"

#include <stdexcept>

namespace zem::test_support {
namespace {

void openssl(const std::filesystem::path &dir, const std::string &arguments) {
    std::string output;
    // 2>&1 puts openssl's error text into `output`, so it ends up in the exception message; `dir`
    // is used only in that message.
    const std::string command = std::string(kOpensslProgram) + " " + arguments + " 2>&1";
    if (run_shell(command, &output) != 0)
        throw std::runtime_error("openssl failed in " + dir.string() + ": " + command + "\n" + output);
}

} // namespace

CertificateFiles make_test_ca(const std::filesystem::path &dir, const std::string &name) {
    CertificateFiles ca{dir / (name + ".pem"), dir / (name + ".key")};
    // A P-256 key left unencrypted by -nodes, with a certificate valid for one day.
    openssl(dir, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj " +
                     shell_quote("/CN=" + name) + " -addext basicConstraints=critical,CA:TRUE -keyout " +
                     shell_quote(ca.key.string()) + " -out " + shell_quote(ca.certificate.string()));
    return ca;
}

CertificateFiles make_test_certificate(const std::filesystem::path &dir, const CertificateFiles &ca,
                                       const std::string &name, const std::string &alt_names) {
    CertificateFiles files{dir / (name + ".pem"), dir / (name + ".key")};
    const auto request = dir / (name + ".csr");
    const auto extensions = dir / (name + ".ext");
    // Every certificate is marked CA:FALSE, and subjectAltName is written only when alt_names
    // isn't empty.
    write_file(extensions, alt_names.empty() ? std::string("basicConstraints=CA:FALSE\n")
                                             : "basicConstraints=CA:FALSE\nsubjectAltName=" + alt_names + "\n");
    openssl(dir, "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " + shell_quote("/CN=" + name) +
                     " -keyout " + shell_quote(files.key.string()) + " -out " + shell_quote(request.string()));
    // -CAcreateserial lets openssl create the CA's serial-number file the first time that CA
    // signs.
    openssl(dir, "x509 -req -days 1 -in " + shell_quote(request.string()) + " -CA " +
                     shell_quote(ca.certificate.string()) + " -CAkey " + shell_quote(ca.key.string()) +
                     " -CAcreateserial -extfile " + shell_quote(extensions.string()) + " -out " +
                     shell_quote(files.certificate.string()));
    return files;
}

} // namespace zem::test_support
