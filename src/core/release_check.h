#pragma once
// The check for a state that the program's own logic rules out. Unlike
// assert it stays in release builds: when it fails, the process ends at once
// with one line on standard error saying what broke and where, since going
// on with state that no longer holds together would be worse. Nothing the
// outside world can cause belongs here; that is an `Error`.
#include <string_view>

namespace norl {

[[noreturn]] void release_check_failed(std::string_view why, const char* file, int line);

}  // namespace norl

// `why` is evaluated only when the condition does not hold.
#define RELEASE_CHECK(condition, why)                                                     \
    do {                                                                                  \
        if (!(condition)) [[unlikely]]                                                    \
            ::norl::release_check_failed((why), __FILE__, __LINE__);                      \
    } while (false)
