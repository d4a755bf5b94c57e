#pragma once
// Failures travel as values. `Error` carries the sentence meant for a person,
// for failed system calls the errno that caused it, and the kind of failure
// when a caller acts on it rather than on its sentence.
#include <expected>
#include <string>
#include <utility>

namespace norl {

struct Error {
    // The failures that a caller tells apart. Most are only ever shown to a
    // person and stay `failed`.
    enum class Kind {
        failed,
        declined,  // the user said no to this request
    };

    std::string message;
    int sys_errno = 0;  // 0 when the failure is not a system call's
    Kind kind = Kind::failed;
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

// TRY for coroutines, where a statement expression cannot hold co_return:
// evaluates a Result (usually `co_await` of one), co_returns its error from
// the enclosing coroutine, else moves its value into `declaration`.
//     CO_TRY(LocalRuntimeView view, co_await serve_model(ask));
#define NORL_JOIN_NAMES_(a, b) a##b
#define NORL_JOIN_NAMES(a, b) NORL_JOIN_NAMES_(a, b)
#define CO_TRY(declaration, expr)                                                          \
    auto NORL_JOIN_NAMES(co_try_result_, __LINE__) = (expr);                               \
    if (!NORL_JOIN_NAMES(co_try_result_, __LINE__))                                        \
        co_return std::unexpected(std::move(NORL_JOIN_NAMES(co_try_result_, __LINE__)).error()); \
    declaration = std::move(NORL_JOIN_NAMES(co_try_result_, __LINE__)).value()

}  // namespace norl
