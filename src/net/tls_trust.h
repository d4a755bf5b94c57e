#pragma once
// The certificates TLS connections trust: the system's bundle, plus the file
// named by SSL_CERT_FILE and the folders named by SSL_CERT_DIR as extra trust.
#include <memory>

#include "core/result.h"

struct x509_store_st;

namespace norl {

using TrustStore = std::shared_ptr<x509_store_st>;

// Fails when SSL_CERT_FILE names a file that holds no usable certificate.
Result<TrustStore> load_trust_store();

// Makes a TLS context (an OpenSSL SSL_CTX) use the store.
void use_trust_store(void* ssl_ctx, const TrustStore& store);

}  // namespace norl
