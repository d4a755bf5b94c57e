#pragma once
// Failures travel as values. `Error` carries the sentence meant for a person
// and, for failed system calls, the errno that caused it.
#include <expected>
#include <string>
#include <utility>

namespace norl {

struct Error {
    std::string message;
    int sys_errno = 0;  // 0 when the failure is not a system call's
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int sys_errno = 0) {
    return std::unexpected(Error{std::move(message), sys_errno});
}

// Evaluates a Result; returns its error from the enclosing function, else
// yields its value (nothing for Result<void>).
#define TRY(expr)                                                  \
    ({                                                             \
        auto _try_result = (expr);                                 \
        if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                            \
    })

}  // namespace norl
