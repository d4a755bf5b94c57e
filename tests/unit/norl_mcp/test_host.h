#pragma once
// A host record over a temporary data directory with one approved client.
#include <string>

#include "norl_mcp/mcp_state.h"
#include "temp_dir.h"

namespace norl::testing {

inline constexpr const char* kClientToken = "client-token-0123456789";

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
    DownloadManager downloads = load_download_manager(egress, dir / "downloads.json", dir / "models", [](const Job&) {});
    return new_mcp_state(dir.path(), load_runtime_settings(dir.path(), models).value(), downloads, egress, models);
}

}  // namespace norl::testing
