/*
 * Wraps std::thread creation so that a failure becomes a Result, optionally naming the new thread
 * before its body runs.
 */
#include "platform/thread_start.h"

#include <pthread.h>

#include <string>
#include <system_error>

namespace norl {

Result<std::thread> start_thread(std::move_only_function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return fail(error.what(), error.code().value());
    }
}

Result<std::thread> start_named_thread(std::string_view name, std::move_only_function<void()> body) {
    // The name is copied and cut to 15 bytes, since Linux rejects longer thread names.
    return start_thread([name = std::string(name.substr(0, 15)), body = std::move(body)]() mutable {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        body();
    });
}

}  // namespace norl
