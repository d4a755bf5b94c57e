/*
 * Picks a mode from the arguments after two platform calls. "--qm-runtime" as the first argument
 * runs the runtime server, and exactly "mcp --stdio" runs the stdio runner. Anything else prints
 * usage and exits with status 2.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "norl_mcp/stdio_runner.h"
#include "platform/process_info.h"
#include "platform/vulkan_probe.h"
#include "runtime_server/runtime_child.h"

int main(int argc, char** argv) {
    norl::serve_vulkan_probe_if_asked(argc, argv);
    norl::ignore_sigpipe();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--qm-runtime") std::exit(norl::run_runtime_server());
    if (args.size() == 2 && args[0] == "mcp" && args[1] == "--stdio") std::exit(norl::run_mcp_stdio());
    std::fputs("Usage: norl mcp --stdio. First approve this client in Norl Settings, Connect an agent.\n", stderr);
    std::exit(2);
}
