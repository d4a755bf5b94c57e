#include "runtime_server/runtime_child.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "core/process_data_dir.h"
#include "core/release_check.h"
#include "core/utf8.h"
#include "engine/llama_library.h"
#include "file_chat/file_search_embedder.h"
#include "platform/line_reader.h"
#include "platform/loopback.h"
#include "platform/private_files.h"
#include "platform/thread_start.h"
#include "runtime_server/child_lines.h"
#include "runtime_server/llama_backend.h"
#include "runtime_server/runtime_http.h"
#include "runtime_server/scheduler.h"
#include "runtime_server/serve_config.h"

namespace norl {
namespace {

constexpr std::size_t kStdinBufferSize = 8192;
constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kDefaultSlots = 8;
constexpr std::size_t kShortestToken = 16;
constexpr auto kStatusInterval = std::chrono::milliseconds(500);
// After the scheduler has answered the jobs it held, the handlers get this
// long to send those answers before the HTTP side goes.
constexpr auto kReplyGrace = std::chrono::seconds(1);

// The stop signal from the standard-input watcher to the status loop.
using StopSender = Sender<std::monostate>;
using StopReceiver = Receiver<std::monostate>;

// Reads and ignores lines until standard input ends, fails or carries a
// line that is not UTF-8: the parent's only way of saying "stop".
void watch_parent_stdin(LineReader& input, StopSender stop) {
    std::string line;
    while (input.read_line(kNoLineLimit, line) == LineReader::Status::line && is_valid_utf8(line)) {
    }
    stop.try_send({});
}

bool names_regular_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && !has_nul(path) && std::filesystem::is_regular_file(path, error);
}

// The embedder when `embed_path` names an existing file two folders deep
// (<data directory>/file-chat-model/<file>); it loads its model on first use.
std::shared_ptr<FileSearchEmbedder> file_search_embedder(const std::optional<std::string>& embed_path) {
    if (!embed_path || !names_regular_file(*embed_path)) return nullptr;
    const std::filesystem::path folder = std::filesystem::path(*embed_path).parent_path();
    const std::filesystem::path data_dir = folder.parent_path();
    if (folder.empty() || data_dir.empty() || data_dir == folder) return nullptr;
    return std::make_shared<FileSearchEmbedder>(data_dir);
}

std::string bind_failure(std::uint16_t port, const Error& error) {
    if (error.sys_errno == EADDRINUSE)
        return "Port " + std::to_string(port) + " is already in use on this computer. Pick another port.";
    return "Could not open port " + std::to_string(port) + ": " + error.message;
}

// Writes a status line whenever the live view differs from the last one
// written, looked at every half second, until the stop signal.
void report_status_until_stopped(const RuntimeShared& shared, ChildOutput& out, StopReceiver& stop) {
    std::optional<Live> last;  // none before the first line
    for (;;) {
        if (stop.wait_until(std::chrono::steady_clock::now() + kStatusInterval) != StopReceiver::Wait::timed_out)
            return;
        Live live = read_live(shared);
        if (last != live) {
            out.write_line(status_line(live));
            last = std::move(live);
        }
    }
}

std::thread start_scheduler(JobReceiver jobs, const ServeConfig& config, std::shared_ptr<RuntimeShared> shared) {
    ModelLoader loader(ModelLoadSettings{config.model_path, config.slots, config.slot_ctx, config.model_sha256},
                       load_serving_backend);
    auto scheduler = start_named_thread(
        "qm-runtime", [jobs = std::move(jobs), idle_secs = config.idle_secs, shared = std::move(shared),
                       loader = std::move(loader)]() mutable {
            run_scheduler(std::move(jobs), idle_secs, std::move(shared), std::move(loader));
        });
    // The child cannot serve without this thread, and the step that starts it
    // has no failed line left to write.
    RELEASE_CHECK(scheduler, "spawn runtime scheduler");
    return std::move(*scheduler);
}

int serve(const ServeConfig& config, ChildOutput& out, LineReader& input) {
    if (config.data_dir) set_process_data_dir(*config.data_dir);
    if (!names_regular_file(config.model_path)) {
        out.write_line(failed_line("The model file is not on this computer any more."));
        return 1;
    }
    auto embedder = file_search_embedder(config.embed_path);
    std::optional<std::string> embedding_model;
    if (embedder) embedding_model = file_search_embedding_model;
    const std::uint32_t slots = config.slots.value_or(kDefaultSlots);
    if (trim_unicode_space(config.token).size() < kShortestToken) {
        out.write_line(failed_line("The access token is missing or too short."));
        return 1;
    }
    auto listener = listen_on_loopback(config.port);
    if (!listener) {
        out.write_line(failed_line(bind_failure(config.port, listener.error())));
        return 1;
    }
    auto port = bound_port(listener->get());
    if (!port) {
        out.write_line(failed_line(port.error().message));
        return 1;
    }

    auto shared = std::make_shared<RuntimeShared>(config.queue, slots);
    auto [jobs, scheduler_jobs] = new_job_channel();
    std::thread scheduler = start_scheduler(std::move(scheduler_jobs), config, shared);

    auto state = std::make_shared<ApiState>(ApiState{.jobs = std::move(jobs),
                                                     .shared = shared,
                                                     .token = config.token,
                                                     .model_id = config.model_id,
                                                     .embedding_model = embedding_model,
                                                     .embedder = std::move(embedder),
                                                     .port = *port});
    auto http = RuntimeHttpServer::start(std::move(*listener), state);
    if (!http) {
        // The scheduler sees stopping or its closed channel and ends at
        // once (it has loaded nothing yet); joined so that it cannot run
        // on while the process exits.
        shared->stopping = true;
        state.reset();
        scheduler.join();
        out.write_line(failed_line(http.error().message));
        return 1;
    }
    state.reset();  // the HTTP server holds it from here on
    out.write_line(ready_line(*port));

    auto [stop_sender, stop] = make_channel<std::monostate>(kUnboundedChannel);
    auto watcher = start_thread([&input, stop_sender = std::move(stop_sender)]() mutable {
        watch_parent_stdin(input, std::move(stop_sender));
    });
    // As for the scheduler: no way on, and no failed line left to write.
    RELEASE_CHECK(watcher, "spawn standard input watcher");
    report_status_until_stopped(*shared, out, stop);
    watcher->join();

    (*http)->stop_accepting();
    shared->stopping = true;
    scheduler.join();
    (*http)->wait_for_requests(kReplyGrace);
    (*http)->shutdown();
    return 0;
}

}  // namespace

int run_runtime_server() {
    silence_llama_logging();
    ChildOutput out;
    LineReader input(STDIN_FILENO, kStdinBufferSize);
    std::string line;
    if (input.read_line(kNoLineLimit, line) == LineReader::Status::read_error || !is_valid_utf8(line)) return 2;
    auto config = parse_serve_config(line);
    if (!config) {
        out.write_line(failed_line("bad config"));
        return 2;
    }
    return serve(*config, out, input);
}

}  // namespace norl
