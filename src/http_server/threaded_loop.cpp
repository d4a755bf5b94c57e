/*
 * Starts the requested number of threads, all running the same io_context. The work guard keeps
 * run() from returning while the context is idle, and stop() halts the context and joins every
 * thread.
 */
#include "http_server/threaded_loop.h"

#include "platform/thread_start.h"

namespace norl {

ThreadedLoop::ThreadedLoop(int threads, const char* name)
    : threads_wanted_(threads), name_(name), io_(threads), work_(io_.get_executor()) {}

Result<void> ThreadedLoop::start() {
    for (int i = 0; i < threads_wanted_; ++i) {
        auto thread = start_named_thread(name_, [this] { io_.run(); });
        if (!thread) {
            stop();
            // stop() has already joined the threads started so far before the error goes back.
            return std::unexpected(std::move(thread).error());
        }
        threads_.push_back(std::move(*thread));
    }
    return {};
}

void ThreadedLoop::stop() {
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace norl
