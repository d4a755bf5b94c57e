#pragma once
// A test certificate authority and a server certificate it signed, for
// localhost and 127.0.0.1, made with the openssl command into a folder.
#include <filesystem>
#include <string>
#include <vector>

#include "test_http_server.h"

namespace norl::testing {

struct TestCertificates {
    std::filesystem::path ca_file;  // to trust, through SSL_CERT_FILE
    TlsIdentity server;
};

TestCertificates make_test_certificates(const std::filesystem::path& dir);

// Runs the openssl command; throws when it fails.
void run_openssl(const std::vector<std::string>& args);

}  // namespace norl::testing
