#pragma once

namespace norl {

// `norl mcp --stdio`: JSON-RPC lines from standard input are posted to the
// loopback MCP endpoint, served by another process or, when nobody listens,
// by this one; the replies go to standard output in order. Returns the exit
// code.
int run_mcp_stdio();

}  // namespace norl
