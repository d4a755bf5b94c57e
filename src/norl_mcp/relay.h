#pragma once
// Posts one JSON-RPC message to the loopback MCP endpoint and reduces the
// answer to a reply, no reply (202) or a failure without detail.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "norl_mcp/jsonrpc_message.h"

namespace norl {

// The runner's loopback HTTP client: a single-threaded event loop, no proxy,
// no redirects, one time limit for each whole request. Every request uses a
// fresh connection, so an endpoint that closed an idle one cannot turn a
// valid request into a failure.
class LoopbackClient {
public:
    explicit LoopbackClient(std::chrono::milliseconds request_limit = std::chrono::seconds(145));
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    struct Impl;

private:
    friend Result<std::optional<JsonRpcMessage>> relay_mcp_request(LoopbackClient&, std::uint16_t,
                                                                   const std::string&, const JsonRpcMessage&);
    std::unique_ptr<Impl> impl_;
};

// Runs to completion before it returns. The error carries no detail the
// caller uses: every failure is one kind.
Result<std::optional<JsonRpcMessage>> relay_mcp_request(LoopbackClient& client, std::uint16_t port,
                                                        const std::string& token, const JsonRpcMessage& message);

}  // namespace norl
