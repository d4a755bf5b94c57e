/*
 * Computes SHA-256 through OpenSSL's EVP digest interface and prints digests as lowercase
 * hexadecimal. A Sha256 object starts a digest when it is constructed, takes any number of update
 * calls and ends with one finish_hex. sha256_hex runs that sequence once over a whole text.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/release_check.h"

namespace norl {

// Holds the OpenSSL context behind the class's pointer, so the header needs no OpenSSL include,
// and frees it together with the holder.
struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // Only allocation can make these fail, and then nothing can go on.
    bool ok = context_->md != nullptr && EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) == 1;
    RELEASE_CHECK(ok, "SHA-256 could not start");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_sha256_hex_any_case(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

// Each byte gives two characters, high half first: 0xa7 gives 'a' from 10, then '7' from 7.
std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

}  // namespace norl
