/*
 * Prints the reason, file and line of a failed RELEASE_CHECK as one line on standard error, then
 * aborts the process without running exit handlers.
 */
#include "core/release_check.h"

#include <cstdio>
#include <cstdlib>

namespace norl {

void release_check_failed(std::string_view why, const char* file, int line) {
    std::fprintf(stderr, "internal error: %.*s (%s:%d)\n", static_cast<int>(why.size()), why.data(), file, line);
    std::abort();
}

}  // namespace norl
