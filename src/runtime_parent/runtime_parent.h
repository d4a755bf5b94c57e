#pragma once
// The host mode's side of the local inference runtime: it keeps the runtime
// settings, starts this program again as the runtime child for one library
// model, hands it its configuration line, stops it, and answers status
// questions. The child's status lines reach the status through the watcher
// thread (runtime_watch.h).
//
// Three locks: settings, status and child cell. No operation holds two of
// them at once, and none reads a file or waits for the child while it holds
// one.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_names.h"
#include "core/guarded.h"
#include "core/result.h"
#include "engine/eligible_models.h"
#include "platform/unique_fd.h"
#include "runtime_parent/runtime_settings.h"
#include "runtime_server/child_lines.h"
#include "runtime_server/serve_config.h"
#include "store/models_dir_context.h"

namespace norl {

// Where the runtime stands, as the parent sees it.
enum class RuntimeState { off, starting, running, error };

template <>
struct EnumNames<RuntimeState> {
    static constexpr std::array<std::string_view, 4> kList{"off", "starting", "running", "error"};
};

// The parent's view of the child.
struct RuntimeStatus {
    RuntimeState state = RuntimeState::off;
    Live live;  // idle with zero counters until the child reports
    std::optional<std::string> model;  // library id of the model being served
    std::optional<std::string> error;
    // Raised by every start and every stop: only the watcher of the current
    // launch may still write.
    std::uint64_t generation = 0;
    // The port of the current child's `ready` line: where it serves, also
    // when the settings leave the port to the system (port 0).
    std::optional<std::uint16_t> reported_port;
};

// The running child: its process and the write end of its standard input,
// whose closing is the child's request to end.
struct RuntimeChild {
    pid_t pid = -1;
    UniqueFd stdin_write;
};

struct RuntimeContext {
    std::filesystem::path data_dir;
    ModelsDirContext models;  // its data directory holds library.json
    std::shared_ptr<Guarded<RuntimeSettings>> settings;
    std::shared_ptr<Guarded<std::optional<RuntimeChild>>> child;
    std::shared_ptr<Guarded<RuntimeStatus>> status;
};

struct LocalModelInfo {
    std::string id;  // library id
    std::string name;
    std::string api_id;  // the name the child serves the model under
    std::string source;  // "checked-download" or "local-import"
};

inline constexpr std::uint32_t kMaxRuntimeSlots = 8;

struct LocalRuntimeView {
    RuntimeState state = RuntimeState::off;  // off while the settings are not enabled
    std::optional<std::string> base_url;  // "http://127.0.0.1:<port>/v1" while running
    std::optional<std::string> token;     // while enabled
    std::vector<LocalModelInfo> models;   // the eligible models, in library order
    std::optional<LocalModelInfo> current;
    Live live;  // while running, else idle with zero counters
    std::optional<std::string> error;  // while enabled
    std::uint32_t slots = 1;
    std::uint32_t max_slots = kMaxRuntimeSlots;
    std::uint16_t port = 0;
    bool enabled = false;
    bool file_search_model = false;
};

// Reads `runtime-server.json` into a new context with no child and the
// status "off": defaults when the file is missing or invalid, the reason when
// it cannot be read (read_runtime_settings).
Result<RuntimeContext> load_runtime_settings(const std::filesystem::path& data_dir, const ModelsDirContext& models);

RuntimeSettings runtime_settings_snapshot(const RuntimeContext& context);

// "qm-local-" and 48 lowercase hexadecimal digits from 24 random bytes.
std::string new_local_runtime_token();

// (Re)starts the child for the requested library model (none: the first
// eligible one). Blocking: run it on the blocking pool. The failure is a
// sentence for the agent, given only when the settings file cannot be
// written; every later failure becomes the status "error" with its text.
// The start does not wait for the child to be ready.
Result<LocalRuntimeView> start_local_runtime(RuntimeContext context, std::optional<std::string> model_id);

// Sets the status to "off" under a new generation and stops the child: its
// standard input is closed, and it is ended by force when it has not exited
// 3 s later. Blocking for at most those 3 s.
void stop_local_runtime(const RuntimeContext& context);

// Reads the settings, the status and the library afresh. The settings and
// the status are copied first, the library and the model headers read after
// that, outside the locks.
LocalRuntimeView local_runtime_status(const RuntimeContext& context);

// The launch generation, the served model's library id and the port while
// the child is running; a restart, even of the same model on the same port,
// gives another generation.
struct RunningModel {
    std::uint64_t generation = 0;
    std::string model_id;
    std::uint16_t port = 0;
    bool operator==(const RunningModel&) const = default;
};
std::optional<RunningModel> running_model_and_port(const RuntimeContext& context);

// Adds the `authorization` header of a request to the child.
void add_runtime_bearer(std::vector<std::pair<std::string, std::string>>& headers, std::string_view token);

// A decimal number from 1 to 4294967295 in the variable (blanks around it
// and one leading "+" allowed), else none.
std::optional<std::uint32_t> read_env_u32(const char* name);

// The configuration for the chosen model: the settings' port, token and
// sizing (QM_RUNTIME_SLOTS, QM_RUNTIME_QUEUE and QM_RUNTIME_CTX override
// them), the library digest read again just before, the file-search model
// when it is there.
ServeConfig build_serve_config(const RuntimeContext& context, const RuntimeSettings& settings,
                               const LocalModelEntry& entry, std::optional<std::string> digest);

}  // namespace norl
