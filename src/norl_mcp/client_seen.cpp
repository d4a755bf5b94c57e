#include "norl_mcp/client_seen.h"

#include <algorithm>
#include <string>

#include "core/time_text.h"
#include "platform/private_files.h"

namespace norl {
namespace {

bool safe_in_file_name(std::string_view id) {
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

void mark_client_seen(const std::filesystem::path& data_dir, const Client& client) {
    if (!safe_in_file_name(client.id)) return;
    // Dropped on purpose: the marker only tells the desktop application when
    // the client was last seen, and a request must not fail over it; the
    // next request writes it again.
    if (!ensure_private_dir(data_dir)) return;
    ignore_failure(atomic_write(data_dir / ("mcp-seen-" + client.id + ".json"), std::to_string(now_unix_seconds())));
}

}  // namespace norl
