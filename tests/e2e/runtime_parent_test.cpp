// The runtime parent with the real runtime child: this test program starts
// itself with "--qm-runtime" and then runs the child's own code, so the
// parent's start, status lines, restarts and stops meet a real child with a
// real model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/digest.h"
#include "core/json.h"
#include "eventually.h"
#include "library_rows.h"
#include "platform/listener_owner.h"
#include "platform/loopback.h"
#include "platform/vulkan_probe.h"
#include "raw_http_client.h"
#include "runtime_parent/runtime_parent.h"
#include "runtime_parent/runtime_watch.h"
#include "runtime_server/runtime_child.h"
#include "store/library.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_gone;
using testing::TempDir;

class RuntimeParentWithChild : public ::testing::Test {
protected:
    RuntimeParentWithChild() {
        Library library;
        for (const char* id : {"m1", "m2"}) {
            fs::path file = dir_ / (std::string(id) + "-chat.gguf");
            EXPECT_TRUE(fixtures::write_tiny_llama(file).has_value());
            library.models.push_back(fixtures::checked_download_row(id, file));
        }
        EXPECT_TRUE(write_library(dir_.path(), library).has_value());
        // Port 0: the child takes a free port and reports it.
        testing::write_file(dir_ / "runtime-server.json", R"({"port":0,"maxConcurrent":2})");
        runtime_ = load_runtime_settings(dir_.path(), new_models_dir_context(dir_.path())).value();
    }
    ~RuntimeParentWithChild() override { stop_local_runtime(runtime_); }

    // The view once `done` holds.
    LocalRuntimeView once(const std::function<bool(const LocalRuntimeView&)>& done) {
        LocalRuntimeView view;
        testing::eventually([&] { return done(view = local_runtime_status(runtime_)); });
        EXPECT_TRUE(done(view)) << "state " << enum_name(view.state) << ", error " << view.error.value_or("none");
        return view;
    }
    LocalRuntimeView running() {
        return once([](const LocalRuntimeView& view) { return view.state == RuntimeState::running; });
    }
    // One chat request to the running child, with the key of the settings.
    testing::RawReply chat(const std::string& api_id) {
        auto served = running_model_and_port(runtime_);
        EXPECT_TRUE(served.has_value());
        std::uint16_t port = served ? served->port : 0;
        std::string body = R"({"model":")" + api_id + R"(","max_tokens":4,"messages":[{"role":"user","content":"Hi"}]})";
        auto reply = testing::raw_exchange(
            port,
            testing::raw_request("POST", "/v1/chat/completions",
                                 {"Host: 127.0.0.1:" + std::to_string(port),
                                  "Authorization: Bearer " + runtime_settings_snapshot(runtime_).token.value_or(""),
                                  "Content-Type: application/json"},
                                 body),
            60s);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(testing::RawReply{});
    }
    pid_t child_pid() {
        return runtime_.child->with(
            [](std::optional<RuntimeChild>& cell) { return cell ? cell->pid : static_cast<pid_t>(-1); });
    }

    TempDir dir_;
    RuntimeContext runtime_;
};

// The children of this process that have ended and are not reaped, from
// /proc/<pid>/stat: "pid (name) state ppid ...".
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat = testing::read_file(entry.path() / "stat");
        std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent && state == 'Z' && parent == ::getpid()) {
            zombies.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return zombies;
}

TEST_F(RuntimeParentWithChild, StartsServesAndStops) {
    ::setenv("NORL_MCP_TOKEN", "client-token-for-the-parent-only", 1);
    // A descriptor a library might leave open without close-on-exec.
    int leaky = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaky, 0);

    auto started = start_local_runtime(runtime_, "m2");
    ::close(leaky);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(started->state, RuntimeState::starting);
    LocalRuntimeView view = running();
    ASSERT_TRUE(view.base_url.has_value());
    auto served = running_model_and_port(runtime_);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->model_id, "m2");
    EXPECT_EQ(*view.base_url, "http://127.0.0.1:" + std::to_string(served->port) + "/v1");
    EXPECT_TRUE(loopback_listener_is_ours(served->port));
    EXPECT_EQ(view.current->id, "m2");

    pid_t pid = child_pid();
    ASSERT_GT(pid, 0);
    std::string environment = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(environment.find("NORL_MCP_TOKEN"), std::string::npos);
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        EXPECT_NE(fs::read_symlink(fd.path(), error), dir_.path()) << "inherited " << fd.path();
    }

    // The child answers with the key the settings hold, under the model's api id.
    EXPECT_EQ(view.token, runtime_settings_snapshot(runtime_).token);
    testing::RawReply reply = chat("m2-chat");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Its status lines reach the view.
    view = once([](const LocalRuntimeView& v) { return v.live.served >= 1; });
    EXPECT_EQ(view.live.slots, 2u);

    auto begin = std::chrono::steady_clock::now();
    stop_local_runtime(runtime_);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);  // ended by its closed input, not by force
    EXPECT_TRUE(process_gone(pid));
    view = local_runtime_status(runtime_);
    EXPECT_EQ(view.state, RuntimeState::off);
    EXPECT_EQ(view.base_url, std::nullopt);
}

TEST_F(RuntimeParentWithChild, AnotherModelReplacesTheChild) {
    ASSERT_TRUE(start_local_runtime(runtime_, "m1").has_value());
    running();
    pid_t first = child_pid();
    auto first_served = running_model_and_port(runtime_);

    ASSERT_TRUE(start_local_runtime(runtime_, "m2").has_value());
    running();
    auto second_served = running_model_and_port(runtime_);
    ASSERT_TRUE(first_served && second_served);
    EXPECT_EQ(second_served->model_id, "m2");
    EXPECT_EQ(second_served->generation, first_served->generation + 2);  // a stop and a start
    EXPECT_NE(child_pid(), first);
    EXPECT_TRUE(process_gone(first));
}

TEST_F(RuntimeParentWithChild, PortTakenByAnotherListener) {
    auto taken = listen_on_loopback(0);
    ASSERT_TRUE(taken.has_value());
    std::uint16_t port = *bound_port(taken->get());
    testing::write_file(dir_ / "runtime-server.json", R"({"port":)" + std::to_string(port) + "}");
    runtime_ = load_runtime_settings(dir_.path(), new_models_dir_context(dir_.path())).value();

    ASSERT_TRUE(start_local_runtime(runtime_, std::nullopt).has_value());
    LocalRuntimeView view = once([](const LocalRuntimeView& v) { return v.state == RuntimeState::error; });
    EXPECT_EQ(view.error,
              "Port " + std::to_string(port) + " is already in use on this computer. Pick another port.");
}

TEST_F(RuntimeParentWithChild, KilledChildIsAnErrorUntilTheNextStart) {
    ASSERT_TRUE(start_local_runtime(runtime_, "m1").has_value());
    running();
    pid_t pid = child_pid();
    // -1 when no child runs, and kill(-1) would end every process we may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    LocalRuntimeView view = once([](const LocalRuntimeView& v) { return v.state == RuntimeState::error; });
    EXPECT_EQ(view.error, std::string(kRuntimeStoppedText));
    // Its watcher reaps it: no zombie waits for the next start or stop.
    EXPECT_TRUE(testing::eventually([&] { return child_pid() == -1; }));
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
    EXPECT_TRUE(process_gone(pid));

    ASSERT_TRUE(start_local_runtime(runtime_, "m1").has_value());
    running();
    EXPECT_NE(child_pid(), pid);
}

TEST_F(RuntimeParentWithChild, EachStartPassesTheLibraryDigestToTheChild) {
    auto set_digest = [&](const std::string& digest) {
        auto library = read_library(dir_.path());
        ASSERT_TRUE(library.has_value());
        library->models[0].sha256 = digest;
        ASSERT_TRUE(write_library(dir_.path(), *library).has_value());
    };
    // A digest the file does not have: the child refuses to load it.
    set_digest(std::string(64, 'a'));
    ASSERT_TRUE(start_local_runtime(runtime_, "m1").has_value());
    running();
    testing::RawReply refused = chat("m1-chat");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("The model file changed since it was added."), std::string::npos) << refused.body;

    // The next start reads the library again.
    set_digest(sha256_hex(testing::read_file(dir_ / "m1-chat.gguf")));
    ASSERT_TRUE(start_local_runtime(runtime_, "m1").has_value());
    running();
    testing::RawReply answered = chat("m1-chat");
    EXPECT_EQ(answered.status, 200) << answered.body;
}

TEST_F(RuntimeParentWithChild, NoEligibleModel) {
    Library library;
    ASSERT_TRUE(write_library(dir_.path(), library).has_value());
    auto view = start_local_runtime(runtime_, "m1");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->state, RuntimeState::error);
    EXPECT_EQ(view->error, "Add a GGUF chat model in Library or download a checked model first.");
    EXPECT_EQ(child_pid(), -1);
}

}  // namespace
}  // namespace norl

// Started with "--qm-runtime" by the parent under test, this program is the
// runtime child (and, from there, its GPU probe helper).
int main(int argc, char** argv) {
    norl::serve_vulkan_probe_if_asked(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "--qm-runtime") return norl::run_runtime_server();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
