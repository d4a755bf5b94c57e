#pragma once
// The loopback MCP endpoint of host mode: a listener on 127.0.0.1, two
// worker threads named "norl-mcp", at most 16 connections and 4 requests in
// flight, each request answered by the checks and JSON-RPC handling of the
// endpoint.
#include <chrono>
#include <cstdint>

#include "core/result.h"
#include "norl_mcp/mcp_state.h"

namespace norl {

struct EndpointLimits {
    std::chrono::steady_clock::duration head = std::chrono::seconds(5);          // a request's head
    std::chrono::steady_clock::duration body = std::chrono::seconds(10);         // a request's body
    std::chrono::steady_clock::duration handling = std::chrono::seconds(140);    // the JSON-RPC handling
    std::chrono::steady_clock::duration connection = std::chrono::seconds(180);  // a whole connection
    int connections = 16;
    int requests = 4;
};

// Binds the port (0 lets the system choose) and starts serving; gives the
// bound port. Does nothing but give the port when the host's endpoint
// already runs. The failure text is a sentence for the user.
Result<std::uint16_t> start_mcp_http_server(McpHost& host, std::uint16_t port, const EndpointLimits& limits = {});

// Takes the endpoint out of the host and ends it: the listener closes and
// every connection and request still running ends with it.
void stop_mcp_http_server(McpHost& host);

}  // namespace norl
