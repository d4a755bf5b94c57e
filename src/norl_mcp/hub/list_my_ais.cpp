/*
 * Answers list_my_ais with the user's ready AIs, each given as id, name, runs and via, plus a note
 * that depends on whether the desktop link was there. The tool reads the link first, then awaits
 * the local runtime's status on the blocking executor, then builds the list from both.
 */
#include "norl_mcp/hub/list_my_ais.h"

#include "norl_mcp/hub/ready_ais.h"
#include "norl_mcp/local_model_tools.h"

namespace norl {
namespace {

constexpr const char* kNoteWithoutLink =
    "The Norl app is closed, so only local models are listed. Open Norl to ask connected AIs.";
constexpr const char* kNoteWithLink =
    "These AIs are ready now. A question to a cloud account leaves this computer and uses the user's own plan. The "
    "user must allow it in Norl.";

}  // namespace

Json list_my_ais_reply(bool connected, const std::vector<AiEntry>& ready) {
    Json ais = Json::array();
    for (const AiEntry& entry : ready)
        ais.push_back({{"id", entry.id}, {"name", entry.name}, {"runs", entry.runs}, {"via", entry.via}});
    return {{"ais", std::move(ais)},
            {"connected_ais_available", connected},
            {"note", connected ? kNoteWithLink : kNoteWithoutLink}};
}

boost::asio::awaitable<ToolOutcome> list_my_ais_tool(McpState state, boost::asio::any_io_executor blocking) {
    // The note speaks of the link as it was before the list was read.
    bool connected = hub_connected(*state.hub);
    // The status is awaited on the blocking executor, so the link can open or close during this
    // wait.
    LocalRuntimeView view = co_await runtime_status(state.runtime, blocking);
    co_return list_my_ais_reply(connected, ready_ais(*state.hub, view));
}

}  // namespace norl
