#include "norl_mcp/host_setup.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/concat.h"
#include "download/catalog_service.h"
#include "download/job_runs.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/mcp_constants.h"
#include "norl_mcp/mcp_http_server.h"
#include "norl_mcp/mcp_state.h"
#include "norl_mcp/takeover_watch.h"
#include "platform/file_lock.h"
#include "platform/loopback.h"
#include "platform/private_files.h"
#include "platform/refusal_notice.h"
#include "prefs.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataDirMissing =
    "Use the configuration from Connect an agent in Norl. NORL_MCP_DATA_DIR is missing.";
constexpr const char* kProfileOwned =
    "Norl is starting or another process owns this profile. Reconnect after it is ready.";
constexpr const char* kClientNotApproved = "MCP is off or this client was revoked. Approve it in Norl first.";
// A temporary file of an atomic write lives from its create to its rename:
// the bytes of one stored file (at most tens of MiB) written and flushed,
// seconds even on a slow disk, and every write refreshes its time. One left
// untouched this long was abandoned by a killed writer; the desktop
// application's writes under way are far younger.
constexpr auto kStaleTempFileAge = std::chrono::minutes(10);
constexpr std::chrono::milliseconds kJobTasksStopWait{1000};

// The settings are kept as they are: every start of the local server
// rewrites the file, and defaults in their place would lose the user's port
// and token.
std::string runtime_settings_unreadable(const Error& reason) {
    return "Could not read runtime-server.json (" + reason.message + "); fix the file and reconnect.";
}

// A file the start cannot do without, unread for want of descriptors or
// memory: without the takeover marker's bytes no request of another owner
// could be told from no request, and without the download jobs a pull would
// fetch their files again.
std::string unread_for_want_of_resources(std::string_view file, const Error& reason) {
    return concat("Could not read ", file, " (", reason.message, "); close some programs and reconnect.");
}

HostSetupOutcome failed(std::string sentence) {
    return HostSetupOutcome{HostSetupOutcome::Kind::failed, nullptr, std::move(sentence)};
}

std::optional<fs::path> data_dir_from_environment() {
    const char* value = std::getenv("NORL_MCP_DATA_DIR");
    if (value == nullptr) return std::nullopt;
    fs::path dir(value);
    if (!dir.is_absolute()) return std::nullopt;
    return dir;
}

// The profile's owner lock, taken once and held until the process ends: the
// descriptor is never closed (and is close-on-exec, so no child inherits it).
bool hold_owner_lock(const fs::path& data_dir) {
    static bool held = false;
    if (held) return true;
    if (!ensure_private_dir(data_dir)) return false;
    auto lock_file = open_private_file(data_dir / "mcp-owner.lock", PrivateOpen{.write = true});
    if (!lock_file || !lock_exclusive_now(lock_file->get())) return false;
    lock_file->release();
    held = true;
    return true;
}

bool runner_client_approved(const fs::path& data_dir, const std::string& token) {
    ClientSettings settings = load_clients(data_dir);
    return settings.enabled && client_with_token(settings, token).has_value();
}

fs::path chosen_models_folder(const fs::path& data_dir) {
    Prefs prefs = load_prefs(data_dir / "prefs.json");
    if (prefs.downloads_dir) return fs::path(*prefs.downloads_dir);
    return data_dir / "models";
}

bool pauses_at_stop(JobState state) { return state == JobState::queued || in_active_set(state); }

}  // namespace

HostSetupOutcome set_up_host(const std::string& token) {
    auto data_dir = data_dir_from_environment();
    if (!data_dir) return failed(kDataDirMissing);
    auto start_content = read_start_takeover_marker(*data_dir);
    if (!start_content) return failed(unread_for_want_of_resources("mcp-takeover.json", start_content.error()));
    if (!hold_owner_lock(*data_dir)) return failed(kProfileOwned);
    if (!runner_client_approved(*data_dir, token)) return failed(kClientNotApproved);
    remove_stale_temp_files(*data_dir, kStaleTempFileAge);

    EgressHandle egress = new_egress_handle(*data_dir / "egress.jsonl");
    ModelsDirContext models = set_models_folder(new_models_dir_context(*data_dir), chosen_models_folder(*data_dir));
    auto loaded =
        load_download_manager(egress, *data_dir / "downloads.json", models.models_folder->get(), [](const Job&) {});
    if (!loaded) return failed(unread_for_want_of_resources("downloads.json", loaded.error()));
    DownloadManager downloads = std::move(*loaded);
    // A catalog setting that cannot be used refuses every pull, whose reply
    // cannot say why: standard error names the variable, once. Jobs of an
    // earlier process then run without the catalog origin's fallback.
    Result<std::string> catalog_base = catalog_service_base();
    if (!catalog_base) say_once(catalog_base.error().message);
    install_job_runners(downloads, download_job_runners(catalog_base.value_or("")));
    install_download_completion_hook(downloads, std::make_shared<ModelsDirContext>(models));
    recover_jobs_at_start(downloads);
    auto runtime = load_runtime_settings(*data_dir, models);
    if (!runtime) return failed(runtime_settings_unreadable(runtime.error()));
    auto host = std::make_shared<McpHost>(new_mcp_state(*data_dir, std::move(*runtime), downloads, egress, models));

    if (auto started = start_mcp_http_server(*host, kMcpPort); !started) {
        if (probe_loopback_port(kMcpPort, kMcpProbeLimit)) return HostSetupOutcome{HostSetupOutcome::Kind::relay_after_all, nullptr, {}};
        return failed(started.error().message);
    }
    TakeoverWatch watch{*data_dir, host->state.runtime, host->state.downloads, host->state.closed,
                        std::move(*start_content)};
    if (auto watching = start_takeover_watcher(std::move(watch)); !watching) return failed(watching.error().message);
    return HostSetupOutcome{HostSetupOutcome::Kind::hosting, std::move(host), {}};
}

void stop_host(McpHost& host) {
    stop_mcp_http_server(host);
    for (const Job& job : list_download_jobs(host.state.downloads))
        if (pauses_at_stop(job.state)) pause_job(host.state.downloads, job.id);
    // The runs see their pause within a moment and record it with the bytes
    // they hold; a run that takes longer is left to the start-up recovery.
    wait_for_job_tasks(host.state.downloads, kJobTasksStopWait);
    stop_local_runtime(host.state.runtime);
}

}  // namespace norl
