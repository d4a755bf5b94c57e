#pragma once
// The runtime child's HTTP/1.1 server: two worker threads
// "qm-runtime-http", one task per connection, every request handed to the
// router, and a pool of two more for blocking work. Keep-alive is on. What one client can hold is bounded: the open
// connections, the time and size of a request's head and body.
#include <chrono>
#include <memory>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "runtime_server/api_state.h"

namespace norl {

struct RuntimeHttpLimits {
    std::chrono::steady_clock::duration head = std::chrono::seconds(10);  // a request's head
    std::chrono::steady_clock::duration body = std::chrono::seconds(10);  // its body, after the head
    // Open at once; more are closed unanswered. Above the default capacity
    // (40 admitted requests), so that a full server answers with its busy
    // reply rather than a closed connection.
    int connections = 64;
};

class RuntimeHttpServer {
public:
    // Starts the worker threads and the accept loop on `listener`. Fails
    // only when the threads cannot be started; the listener is closed then.
    static Result<std::unique_ptr<RuntimeHttpServer>> start(UniqueFd listener, std::shared_ptr<const ApiState> state,
                                                            const RuntimeHttpLimits& limits = {});
    ~RuntimeHttpServer();

    // Stops accepting and closes the listener; open connections go on.
    void stop_accepting();
    // Waits, at most `limit`, until no request is being answered.
    void wait_for_requests(std::chrono::milliseconds limit);
    // Ends the worker threads; connections still open are dropped.
    void shutdown();

    struct Impl;

private:
    explicit RuntimeHttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace norl
