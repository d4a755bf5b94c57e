/*
 * Rejects secrets of unequal length at once, then compares the bytes with OpenSSL's CRYPTO_memcmp,
 * whose running time depends only on the length.
 */
#include "core/secret_compare.h"

#include <openssl/crypto.h>

namespace norl {

bool secrets_equal(std::string_view presented, std::string_view stored) {
    if (presented.size() != stored.size()) return false;
    return CRYPTO_memcmp(presented.data(), stored.data(), presented.size()) == 0;
}

}  // namespace norl
