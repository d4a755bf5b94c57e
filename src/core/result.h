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
        declined,      // the user said no to this request
        not_private,   // a private file is open to others, or not a regular file
        not_a_folder,  // a private folder is a symbolic link or another kind of entry
    };

    std::string message;
    int sys_errno = 0;  // 0 when the failure is not a system call's
    Kind kind = Kind::failed;
};

// A result that is not looked at is a failure nobody hears of, so the
// compiler refuses to let one be dropped: a call whose failure changes
// nothing for its caller says so with `ignore_failure`.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Drops a failure on purpose. Each use says, beside it, why the caller may
// go on as if the call had succeeded.
template <class T>
void ignore_failure(const Result<T>&) {}

inline std::unexpected<Error> fail(std::string message, int sys_errno = 0) {
    return std::unexpected(Error{std::move(message), sys_errno});
}

inline std::unexpected<Error> fail(Error::Kind kind, std::string message, int sys_errno = 0) {
    return std::unexpected(Error{std::move(message), sys_errno, kind});
}

// Evaluates a Result; returns its error from the enclosing function, else
// yields its value (nothing for Result<void>).
#define TRY(expr)                                                  \
    ({                                                             \
        auto _try_result = (expr);                                 \
        if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                            \
    })

// TRY for coroutines, where a statement expression cannot hold co_return
// (g++ 12 fails on it): evaluates a Result (usually `co_await` of one),
// co_returns its error from the enclosing coroutine, else moves its value
// into `declaration`. It expands to several statements in the enclosing
// block, so it cannot be the body of an unbraced if or loop.
//     CO_TRY(LocalRuntimeView view, co_await serve_model(ask));
#define NORL_JOIN_NAMES_(a, b) a##b
#define NORL_JOIN_NAMES(a, b) NORL_JOIN_NAMES_(a, b)
#define NORL_CO_TRY_RESULT NORL_JOIN_NAMES(co_try_result_, __LINE__)
#define CO_TRY(declaration, expr)                                                         \
    auto NORL_CO_TRY_RESULT = (expr);                                                     \
    if (!NORL_CO_TRY_RESULT) co_return std::unexpected(std::move(NORL_CO_TRY_RESULT).error()); \
    declaration = std::move(NORL_CO_TRY_RESULT).value()

// CO_TRY for a Result<void>, or one whose value is not wanted.
#define CO_TRY_VOID(expr)                                                             \
    do {                                                                              \
        auto co_try_result = (expr);                                                  \
        if (!co_try_result) co_return std::unexpected(std::move(co_try_result).error()); \
    } while (false)

}  // namespace norl
