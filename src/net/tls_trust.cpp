/*
 * Builds an OpenSSL certificate store from the system defaults and the SSL_CERT_FILE and
 * SSL_CERT_DIR variables, then hands it to a TLS context.
 */
#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

namespace norl {

Result<TrustStore> load_trust_store() {
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    if (!store) return fail("out of memory");
    // The system's own bundle and folder; a machine without them trusts
    // only what the environment adds.
    X509_STORE_load_file(store.get(), X509_get_default_cert_file());
    X509_STORE_load_path(store.get(), X509_get_default_cert_dir());
    // Failed default loads go unreported; clearing the queue keeps their errors out of later
    // OpenSSL calls.
    ERR_clear_error();

    // An empty SSL_CERT_FILE is treated as unset.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        if (X509_STORE_load_file(store.get(), file) != 1) {
            ERR_clear_error();
            return fail("SSL_CERT_FILE holds no usable certificate");
        }
    }
    if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
        std::string list(dirs);
        std::size_t start = 0;
        // Splits on ':' and skips empty pieces, so "a::b:" loads a and b. The last piece ends at
        // list.size(), after which start passes it and the loop ends.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = list.substr(start, end - start);
            if (!dir.empty()) X509_STORE_load_path(store.get(), dir.c_str());
            start = end + 1;
        }
        ERR_clear_error();
    }
    return store;
}

void use_trust_store(void* ssl_ctx, const TrustStore& store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.get());
}

}  // namespace norl
