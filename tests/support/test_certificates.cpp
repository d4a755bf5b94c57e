/*
 * Finds the openssl program on PATH and runs it three times. The runs make a throwaway CA, then a
 * server key and signing request, then a server certificate signed by that CA for localhost and
 * 127.0.0.1. Each step writes files into the given folder that a later step reads, so the calls
 * must run in this order.
 */
#include "test_certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace norl::testing {
namespace {

std::string openssl_program() {
    // Each PATH entry is tried in order with openssl appended, so "/a:/b" tries /a/openssl, then
    // /b/openssl; the first executable one is used.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "openssl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("the openssl command is missing");
}

}  // namespace

void run_openssl(const std::vector<std::string>& args) {
    ChildOptions options;
    options.args = args;
    options.inherit_env = true;
    // The child gets the test's environment and empty input; its standard error becomes the
    // exception text.
    RunResult result = run_to_end(openssl_program(), options, "");
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    auto at = [&](const char* name) { return (dir / name).string(); };
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with_key = [&](std::vector<std::string> args) {
        // The key options go right after the subcommand: {"req", "-x509", ...} becomes {"req",
        // "-newkey", "ec", ..., "-nodes", "-x509", ...}, so each key is an unencrypted P-256 key.
        args.insert(args.begin() + 1, ec_key.begin(), ec_key.end());
        return args;
    };
    run_openssl(with_key({"req", "-x509", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
                          "/CN=norl test CA"}));
    run_openssl(with_key({"req", "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=localhost"}));
    write_file(dir / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
                 "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext")});
    return TestCertificates{dir / "ca.pem", TlsIdentity{at("server.pem"), at("server.key")}};
}

}  // namespace norl::testing
