/*
 * Draws bytes from getrandom, retrying on EINTR and continuing after partial reads. It builds
 * alphanumeric strings from them by rejection sampling, so every character is equally likely.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/release_check.h"

namespace norl {

void fill_random(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // Any failure other than EINTR stops the process through RELEASE_CHECK.
        RELEASE_CHECK(got >= 0, "the system random source failed");
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string random_alphanumeric(std::size_t count) {
    static_assert(kAlphanumeric.size() == 62);
    std::string text;
    text.reserve(count);
    while (text.size() < count) {
        unsigned char byte;
        fill_random(&byte, 1);
        // 248 = 4 * 62: rejecting larger bytes keeps every character equally likely.
        if (byte < 248) text.push_back(kAlphanumeric[byte % kAlphanumeric.size()]);
    }
    return text;
}

}  // namespace norl
