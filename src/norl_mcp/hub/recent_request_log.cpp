/*
 * Writes one entry per question to the hub's recent-request log: the newest goes first, and the
 * list is capped.
 */
#include "norl_mcp/hub/recent_request_log.h"

#include "core/time_text.h"

namespace norl {
namespace {

constexpr std::size_t kKeptRequests = 20;

}  // namespace

void log_recent_request(HubState& hub, std::string_view client_name, std::string_view tool,
                        const std::vector<AiEntry>& ais, std::string status) {
    // The deque is changed only inside recent_requests.with.
    hub.recent_requests.with([&](std::deque<RecentRequest>& recent) {
        RecentRequest entry{.client_name = std::string(client_name),
                            .tool = std::string(tool),
                            .ai_names = {},
                            .status = std::move(status),
                            .at = now_unix_seconds()};
        for (const AiEntry& ai : ais) entry.ai_names.push_back(ai.name);
        // Newest entries go at the front and the list is trimmed from the back, so a 21st entry
        // pushes out the oldest.
        recent.push_front(std::move(entry));
        while (recent.size() > kKeptRequests) recent.pop_back();
    });
}

}  // namespace norl
