#include "runtime_parent/runtime_parent.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/ascii.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/child_spawn.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "platform/random.h"
#include "platform/thread_start.h"
#include "runtime_parent/runtime_watch.h"
#include "store/library.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoEligibleModel = "Add a GGUF chat model in Library or download a checked model first.";
constexpr const char* kIdentityChanged =
    "The imported model identity changed. Import the model again before starting the API.";
constexpr const char* kCouldNotStart = "Could not start the local server.";
constexpr std::uint32_t kDefaultSlotContext = 4096;
// The child's own rule for a usable token: at least 16 bytes once trimmed.
constexpr std::size_t kMinTokenBytes = 16;
constexpr auto kStopGrace = 3s;
constexpr auto kStopPoll = 50ms;

std::uint32_t effective_slots(std::uint32_t max_concurrent) {
    if (max_concurrent == 0) return 1;
    return std::min(max_concurrent, kMaxRuntimeSlots);
}

// The child compares the whole `authorization` value with "Bearer " + the
// token as stored, and a header value keeps only tabs and printable ASCII
// and loses the blanks at its end: any other token would be refused on
// every request.
bool travels_in_header(std::string_view token) {
    if (token.ends_with(' ') || token.ends_with('\t')) return false;
    return is_visible_ascii(token);
}

bool usable_token(const std::optional<std::string>& token) {
    return token && travels_in_header(*token) && trim_unicode_space(*token).size() >= kMinTokenBytes;
}

bool names_existing_file(const std::filesystem::path& path) {
    auto facts = path_facts(path);
    return facts && facts->regular;
}

// Closes the child's standard input, waits up to 3 s for it to end, then
// ends it by force. The child is always reaped.
void drop_runtime_child(RuntimeChild child) {
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    child.stdin_write.reset();
    while (!try_reap(child.pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap(child.pid);
            return;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
}

// Takes the child out of the cell and reaps it, unless a stop or a newer
// start has taken it out already and waits for it itself: each child has one
// owner of its wait. A child still in the cell has not been reaped, so its
// process id cannot have been given to another process.
void drop_if_still_held(Guarded<std::optional<RuntimeChild>>& cell, pid_t pid) {
    auto child = cell.with([&](std::optional<RuntimeChild>& held) -> std::optional<RuntimeChild> {
        if (!held || held->pid != pid) return std::nullopt;
        return std::exchange(held, std::nullopt);
    });
    if (child) drop_runtime_child(std::move(*child));
}

LocalModelInfo info_of(const LocalModelEntry& entry) {
    return LocalModelInfo{entry.id, entry.name, entry.api_id, entry.source};
}

const LocalModelEntry* chosen_entry(const std::vector<LocalModelEntry>& eligible,
                                    const std::optional<std::string>& model_id) {
    if (eligible.empty()) return nullptr;
    if (model_id) {
        for (const auto& entry : eligible)
            if (entry.id == *model_id) return &entry;
    }
    return &eligible.front();
}

// The row's digest as the library says now; none when the library, the row
// or its digest is gone.
std::optional<std::optional<std::string>> library_digest(const std::filesystem::path& data_dir,
                                                         const std::string& id) {
    auto library = read_library(data_dir);
    if (!library) return std::nullopt;
    for (const ModelRow& row : library->models)
        if (row.id == id) return row.sha256;
    return std::nullopt;
}

}  // namespace

ServeConfig build_serve_config(const RuntimeContext& context, const RuntimeSettings& settings,
                               const LocalModelEntry& entry, std::optional<std::string> digest) {
    ServeConfig config;
    config.port = settings.port;
    config.token = settings.token.value_or("");
    config.model_path = entry.path;
    config.model_sha256 = std::move(digest);
    config.model_id = entry.api_id;
    auto embed = file_search_model_path(context.data_dir);
    if (names_existing_file(embed)) config.embed_path = embed.string();
    config.slots = read_env_u32("QM_RUNTIME_SLOTS").value_or(effective_slots(settings.max_concurrent));
    config.queue = read_env_u32("QM_RUNTIME_QUEUE");
    config.slot_ctx = read_env_u32("QM_RUNTIME_CTX").value_or(kDefaultSlotContext);
    config.idle_secs = std::uint64_t{settings.idle_minutes} * 60;
    config.data_dir = context.data_dir.string();
    return config;
}

namespace {

void set_error(const RuntimeContext& context, std::string text) {
    context.status->with([&](RuntimeStatus& status) {
        status.state = RuntimeState::error;
        status.error = std::move(text);
    });
}

// Starts the child and its watcher; the failure's sentence becomes the
// status's error text.
Result<void> launch_child(const RuntimeContext& context, const ServeConfig& config, std::uint64_t generation) {
    const auto program = TRY(current_executable());
    // The child needs no MCP client token: it must not see one.
    auto spawned = spawn_piped(program, {"--qm-runtime"}, {"NORL_MCP_TOKEN"});
    if (!spawned) return fail(kCouldNotStart);
    RuntimeChild child{spawned->pid, std::move(spawned->stdin_write)};

    if (auto written = write_all(child.stdin_write.get(), write_serve_config(config) + "\n"); !written) {
        drop_runtime_child(std::move(child));
        return std::unexpected(std::move(written).error());
    }
    // In the cell before its watcher runs: a child that ends at once is
    // found there by the watcher and reaped. A child another start left in
    // the cell is stopped after the lock is let go: its stop may wait 3 s.
    const pid_t pid = child.pid;
    auto replaced = context.child->with(
        [&](std::optional<RuntimeChild>& cell) { return std::exchange(cell, std::move(child)); });
    if (replaced) drop_runtime_child(std::move(*replaced));
    auto watcher = start_named_thread("qm-runtime-watch", [status = context.status, cell = context.child,
                                                           out = std::move(spawned->stdout_read), generation,
                                                           pid]() mutable {
        if (watch_runtime_child(std::move(status), std::move(out), generation)) drop_if_still_held(*cell, pid);
    });
    if (!watcher) {
        drop_if_still_held(*context.child, pid);
        return std::unexpected(std::move(watcher).error());
    }
    watcher->detach();
    return {};
}

}  // namespace

Result<RuntimeContext> load_runtime_settings(const std::filesystem::path& data_dir, const ModelsDirContext& models) {
    RuntimeSettings settings = TRY(read_runtime_settings(data_dir));
    return RuntimeContext{data_dir, models, std::make_shared<Guarded<RuntimeSettings>>(std::move(settings)),
                          std::make_shared<Guarded<std::optional<RuntimeChild>>>(),
                          std::make_shared<Guarded<RuntimeStatus>>()};
}

RuntimeSettings runtime_settings_snapshot(const RuntimeContext& context) { return context.settings->get(); }

std::string new_local_runtime_token() {
    std::array<unsigned char, 24> bytes;
    fill_random(bytes.data(), bytes.size());
    return "qm-local-" + hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<LocalRuntimeView> start_local_runtime(RuntimeContext context, std::optional<std::string> model_id) {
    RuntimeSettings settings = context.settings->with([&](RuntimeSettings& current) {
        current.enabled = true;
        current.model_id = std::move(model_id);
        if (!usable_token(current.token)) current.token = new_local_runtime_token();
        return current;
    });
    TRY(write_runtime_settings(context.data_dir, settings));

    stop_local_runtime(context);
    settings = runtime_settings_snapshot(context);
    if (!settings.enabled) return local_runtime_status(context);

    std::vector<LocalModelEntry> eligible = eligible_local_models(context.models.data_dir);
    const LocalModelEntry* entry = chosen_entry(eligible, settings.model_id);
    if (!entry) {
        set_error(context, kNoEligibleModel);
        return local_runtime_status(context);
    }
    auto digest = library_digest(context.models.data_dir, entry->id);
    if (entry->source == "local-import" && (!digest || !*digest)) {
        set_error(context, kIdentityChanged);
        return local_runtime_status(context);
    }
    ServeConfig config = build_serve_config(context, settings, *entry, digest.value_or(std::nullopt));

    std::uint64_t generation = context.status->with([&](RuntimeStatus& status) {
        ++status.generation;
        status.state = RuntimeState::starting;
        status.model = entry->id;
        status.error.reset();
        status.live = Live{};
        status.reported_port.reset();
        return status.generation;
    });
    if (auto launched = launch_child(context, config, generation); !launched)
        set_error(context, std::move(launched).error().message);
    return local_runtime_status(context);
}

void stop_local_runtime(const RuntimeContext& context) {
    context.status->with([](RuntimeStatus& status) {
        ++status.generation;
        status.state = RuntimeState::off;
        status.model.reset();
        status.live = Live{};
        status.reported_port.reset();
    });
    auto child = context.child->with(
        [](std::optional<RuntimeChild>& cell) { return std::exchange(cell, std::nullopt); });
    if (child) drop_runtime_child(std::move(*child));
}

LocalRuntimeView local_runtime_status(const RuntimeContext& context) {
    RuntimeSettings settings = runtime_settings_snapshot(context);
    // A copy, so that the watcher never waits for the file reads below.
    RuntimeStatus status = context.status->get();
    LocalRuntimeView view;
    view.enabled = settings.enabled;
    view.port = settings.port;
    view.state = settings.enabled ? status.state : RuntimeState::off;
    if (status.state == RuntimeState::running && status.reported_port)
        view.base_url = "http://127.0.0.1:" + std::to_string(*status.reported_port) + "/v1";
    if (settings.enabled) {
        view.token = settings.token;
        view.error = status.error;
    }
    std::vector<LocalModelEntry> eligible = eligible_local_models(context.models.data_dir);
    for (const auto& entry : eligible) view.models.push_back(info_of(entry));
    if (const LocalModelEntry* current = chosen_entry(eligible, settings.model_id))
        view.current = info_of(*current);
    if (status.state == RuntimeState::running) view.live = status.live;
    view.slots = effective_slots(settings.max_concurrent);
    view.file_search_model = names_existing_file(file_search_model_path(context.data_dir));
    return view;
}

std::optional<RunningModel> running_model_and_port(const RuntimeContext& context) {
    return context.status->with([](const RuntimeStatus& status) -> std::optional<RunningModel> {
        if (status.state != RuntimeState::running || !status.model || !status.reported_port) return std::nullopt;
        return RunningModel{status.generation, *status.model, *status.reported_port};
    });
}

void add_runtime_bearer(std::vector<std::pair<std::string, std::string>>& headers, std::string_view token) {
    headers.emplace_back("authorization", "Bearer " + std::string(token));
}

std::optional<std::uint32_t> read_env_u32(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
    std::string_view text = trim_unicode_space(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffu) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace norl
