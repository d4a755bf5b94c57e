#pragma once
// A pool of named threads, each running one event loop until it is stopped:
// the workers of an HTTP server, or its pool for blocking work.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "core/result.h"

namespace norl {

class ThreadedLoop {
public:
    ThreadedLoop(int threads, const char* name);
    ~ThreadedLoop() { stop(); }
    ThreadedLoop(const ThreadedLoop&) = delete;
    ThreadedLoop& operator=(const ThreadedLoop&) = delete;

    // When one thread cannot start, the ones already running are stopped.
    Result<void> start();
    // Ends the loops and joins the threads; work still queued is not run.
    void stop();
    boost::asio::io_context& io() { return io_; }

private:
    int threads_wanted_;
    const char* name_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace norl
