/*
 * Builds a ready McpHost inside a temporary directory for MCP tests. It writes a clients file that
 * is enabled and approves client "c1" with kClientToken. It then creates the models directory
 * context, the egress log, the download manager and the runtime settings under that directory and
 * passes them to new_mcp_state. token_approved_now runs the same approval lookup the endpoint
 * uses, but waits for the answer, so a test can ask about approval directly.
 */
#pragma once
// A host record over a temporary data directory with one approved client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "norl_mcp/approved_clients.h"
#include "norl_mcp/mcp_state.h"
#include "temp_dir.h"

namespace norl::testing {

inline constexpr const char* kClientToken = "client-token-0123456789";

// The clients text is spliced into the array as it is, so several entries must already be joined
// with commas. Values are not escaped, so none may contain quotes. For example,
// clients_file(false, "") gives {"enabled":false,"clients":[]}.
inline std::string clients_file(bool enabled, const std::string& clients) {
    return std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"clients\":[" + clients + "]}";
}

inline std::string client_entry(const std::string& id, const std::string& token) {
    return "{\"id\":\"" + id + "\",\"name\":\"Client " + id + "\",\"token\":\"" + token + "\"}";
}

inline McpHost make_test_host(const TempDir& dir) {
    write_file(dir / "norl-mcp.json", clients_file(true, client_entry("c1", kClientToken)));
    ModelsDirContext models = new_models_dir_context(dir.path());
    EgressHandle egress = new_egress_handle(dir / "egress.jsonl");
    DownloadManager downloads =
        load_download_manager(egress, dir / "downloads.json", dir / "models", [](const Job&) {}).value();
    return new_mcp_state(dir.path(), load_runtime_settings(dir.path(), models).value(), downloads, egress, models);
}

// The token's approval as the endpoint's coroutines look it up, with a pool
// of the test's own.
inline bool token_approved_now(const McpState& state, const std::string& token) {
    // io.run() returns once the single coroutine finishes. The one-thread pool is the executor
    // handed to client_standing, and standing.get() rethrows anything the coroutine threw.
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    auto standing = boost::asio::co_spawn(io, client_standing(state, token, pool.get_executor()),
                                          boost::asio::use_future);
    io.run();
    return standing.get().approved;
}

}  // namespace norl::testing
