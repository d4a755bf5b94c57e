/*
 * Tests the parent side of the local runtime: token creation and reuse, the runtime-server.json a
 * start writes, and the status view built from settings, status and library. It also covers the
 * serve configuration handed to the child, with its environment overrides, and how a stop ends a
 * child. The fixture gives each test a fresh data folder, loads a RuntimeContext from it, and can
 * write a library of fixture GGUF models. Children are spawned through /bin/sh and placed in the
 * context's child cell, where stop_local_runtime finds them.
 */
#include "runtime_parent/runtime_parent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "child_process.h"
#include "core/json.h"
#include "gguf_bytes.h"
#include "library_rows.h"
#include "platform/child_spawn.h"
#include "store/library.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::process_gone;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class RuntimeParent : public ::testing::Test {
protected:
    // Loads settings afresh from the folder on each call, so a test can write runtime-server.json
    // first and then build the context.
    RuntimeContext context() { return load_runtime_settings(dir_.path(), new_models_dir_context(dir_.path())).value(); }

    void library_with(std::vector<ModelRow> rows) {
        Library library;
        library.models = std::move(rows);
        ASSERT_TRUE(write_library(dir_.path(), library).has_value());
    }
    // Writes a minimal GGUF file named after the id and returns a library row for it as a checked
    // download.
    ModelRow model_row(const std::string& id) {
        fs::path file = dir_ / (id + ".gguf");
        write_file(file, fixtures::build_gguf({}));
        return fixtures::checked_download_row(id, file);
    }
    Json settings_file() { return *parse_json(read_file(dir_ / "runtime-server.json")); }

    TempDir dir_;
};

// 57 bytes are the 9-byte "qm-local-" prefix followed by 48 lowercase hex digits; two calls must
// give different tokens.
TEST_F(RuntimeParent, NewTokenShape) {
    std::string token = new_local_runtime_token();
    ASSERT_EQ(token.size(), 57u);
    EXPECT_TRUE(token.starts_with("qm-local-"));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 9), std::string::npos);
    EXPECT_NE(new_local_runtime_token(), token);
}

// With no model at all the call still succeeds but returns an error state, and the settings file
// gets enabled, the wanted model id and a fresh token.
TEST_F(RuntimeParent, StartWithoutModelsWritesSettingsAndReportsTheError) {
    RuntimeContext runtime = context();
    auto view = start_local_runtime(runtime, "wanted");
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ(view->state, RuntimeState::error);
    EXPECT_EQ(view->error, "Add a GGUF chat model in Library or download a checked model first.");
    EXPECT_EQ(view->base_url, std::nullopt);
    EXPECT_TRUE(view->models.empty());
    EXPECT_EQ(view->current, std::nullopt);

    Json file = settings_file();
    EXPECT_EQ(file["enabled"], true);
    EXPECT_EQ(file["modelId"], "wanted");
    std::string token = file["token"];
    EXPECT_EQ(token.size(), 57u);
    EXPECT_EQ(view->token, token);

    // A start without a model clears the wish and keeps the token.
    ASSERT_TRUE(start_local_runtime(runtime, std::nullopt).has_value());
    EXPECT_EQ(settings_file()["modelId"], nullptr);
    EXPECT_EQ(settings_file()["token"], token);
}

// A stored token is reused only when its trimmed length is at least 16 and it has no trailing
// space or tab, no newline and no non-ASCII byte. Leading spaces and an inner space or tab are
// allowed. Otherwise a new qm-local- token replaces it.
TEST_F(RuntimeParent, TokenKeptOnlyWhenTheChildWouldAcceptIt) {
    struct Case {
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {std::string(15, 'a'), false},
        {std::string(16, 'a'), true},
        {"   " + std::string(15, 'a') + "   ", false},  // 21 bytes, but 15 once trimmed
        {"  " + std::string(16, 'a'), true},
        {std::string(8, 'a') + " \t" + std::string(8, 'a'), true},
        // The child would start, but no request could carry these unchanged.
        {std::string(16, 'a') + "  ", false},
        {std::string(16, 'a') + "\t", false},
        {std::string(16, 'a') + "\xc3\xa9", false},
        {std::string(16, 'a') + "\n" + "b", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Json file = {{"token", c.stored}};
        // A file holding only the token field; context() then loads it for this case.
        write_file(dir_ / "runtime-server.json", dump_compact(file));
        ASSERT_TRUE(start_local_runtime(context(), std::nullopt).has_value());
        std::string written = settings_file()["token"];
        if (c.kept) {
            EXPECT_EQ(written, c.stored);
        } else {
            EXPECT_TRUE(written.starts_with("qm-local-")) << c.stored;
        }
    }
}

// A 0777 data folder makes the settings write refuse, so the call fails, the status stays off at
// generation 0 and no file appears.
TEST_F(RuntimeParent, SettingsThatCannotBeWrittenLeaveTheStatusAlone) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    RuntimeContext runtime = context();
    auto view = start_local_runtime(runtime, std::nullopt);
    // Restored before any ASSERT can return early, so the folder is not left open to other users.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message, "data must be owned by you and not writable by other users");
    EXPECT_EQ(runtime.status->get().generation, 0u);
    EXPECT_EQ(runtime.status->get().state, RuntimeState::off);
    EXPECT_FALSE(fs::exists(dir_ / "runtime-server.json"));
    // The settings in memory keep what the start set.
    EXPECT_TRUE(runtime_settings_snapshot(runtime).enabled);
}

// maxConcurrent 20 shows as 8 slots and 8 max slots. Model b is current, and the base URL is built
// from the reported port.
TEST_F(RuntimeParent, StatusViewFollowsSettingsAndStatus) {
    library_with({model_row("a"), model_row("b")});
    write_file(dir_ / "runtime-server.json", R"({"enabled":true,"modelId":"b","maxConcurrent":20,"port":4321})");
    RuntimeContext runtime = context();
    runtime.status->with([](RuntimeStatus& s) {
        s.state = RuntimeState::running;
        s.model = "b";
        s.reported_port = 4321;
        s.live.served = 3;
        s.error = "old";
    });
    LocalRuntimeView view = local_runtime_status(runtime);
    EXPECT_EQ(view.state, RuntimeState::running);
    EXPECT_EQ(view.base_url, "http://127.0.0.1:4321/v1");
    ASSERT_EQ(view.models.size(), 2u);
    EXPECT_EQ(view.models[1].api_id, "b");
    ASSERT_TRUE(view.current.has_value());
    EXPECT_EQ(view.current->id, "b");
    EXPECT_EQ(view.live.served, 3u);
    EXPECT_EQ(view.slots, 8u);
    EXPECT_EQ(view.max_slots, 8u);
    EXPECT_FALSE(view.file_search_model);
    EXPECT_EQ(running_model_and_port(runtime), (RunningModel{0, "b", 4321}));

    // After a stop: off, no base URL, no live counters, but the last error.
    stop_local_runtime(runtime);
    view = local_runtime_status(runtime);
    EXPECT_EQ(view.state, RuntimeState::off);
    EXPECT_EQ(view.base_url, std::nullopt);
    EXPECT_EQ(view.live, Live{});
    EXPECT_EQ(view.error, "old");
    EXPECT_EQ(running_model_and_port(runtime), std::nullopt);
    // The stop raised the status generation from 0 to 1.
    EXPECT_EQ(runtime.status->get().generation, 1u);

    // A model id that is not eligible falls back to the first model.
    runtime.settings->with([](RuntimeSettings& s) { s.model_id = "gone"; });
    EXPECT_EQ(local_runtime_status(runtime).current->id, "a");
    // Settings that are not enabled show "off" with no token or error.
    runtime.settings->with([](RuntimeSettings& s) {
        s.enabled = false;
        s.token = "t";
    });
    runtime.status->with([](RuntimeStatus& s) { s.state = RuntimeState::error; });
    view = local_runtime_status(runtime);
    EXPECT_EQ(view.state, RuntimeState::off);
    EXPECT_EQ(view.token, std::nullopt);
    EXPECT_EQ(view.error, std::nullopt);
}

// The view shows the configured port 0, while the URL uses the port the child reported, 40123.
TEST_F(RuntimeParent, PortZeroServesOnTheReportedPort) {
    write_file(dir_ / "runtime-server.json", R"({"enabled":true,"port":0})");
    RuntimeContext runtime = context();
    runtime.status->with([](RuntimeStatus& s) {
        s.state = RuntimeState::running;
        s.reported_port = 40123;
    });
    LocalRuntimeView view = local_runtime_status(runtime);
    EXPECT_EQ(view.port, 0);
    EXPECT_EQ(view.base_url, "http://127.0.0.1:40123/v1");
}

// Slots are max_concurrent clamped to the range 1 to 8: 0 gives 1, 20 gives 8, and 1, 3 and 8 pass
// through unchanged.
TEST_F(RuntimeParent, SlotCounts) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}, {20, 8}};
    for (auto [max_concurrent, slots] : cases) {
        RuntimeContext runtime = context();
        runtime.settings->with([&](RuntimeSettings& s) { s.max_concurrent = max_concurrent; });
        EXPECT_EQ(local_runtime_status(runtime).slots, slots) << max_concurrent;
    }
}

TEST_F(RuntimeParent, ServeConfigLine) {
    ::unsetenv("QM_RUNTIME_SLOTS");
    ::unsetenv("QM_RUNTIME_QUEUE");
    ::unsetenv("QM_RUNTIME_CTX");
    // With those variables unset, defaults apply: port 11435, slots from max_concurrent (3), a
    // null queue, slotCtx 4096 and idleSecs 600.
    RuntimeContext runtime = context();
    RuntimeSettings settings;
    settings.token = "qm-local-abc";
    settings.max_concurrent = 3;
    LocalModelEntry entry{"lib-1", "Model", "tiny", "checked-download", "/models/tiny.gguf"};
    ServeConfig config = build_serve_config(runtime, settings, entry, std::nullopt);
    EXPECT_EQ(write_serve_config(config),
              R"({"port":11435,"token":"qm-local-abc","modelPath":"/models/tiny.gguf","modelSha256":null,)"
              R"("modelId":"tiny","embedPath":null,"slots":3,"queue":null,"slotCtx":4096,"idleSecs":600,)"
              R"("dataDir":)" + dump_compact(Json(dir_.path().string())) + "}");

    // The environment sizes the child; the file-search model is passed when present.
    ::setenv("QM_RUNTIME_SLOTS", " +12 ", 1);
    ::setenv("QM_RUNTIME_QUEUE", "4294967295", 1);
    ::setenv("QM_RUNTIME_CTX", "1024", 1);
    fs::create_directories(file_search_model_path(dir_.path()).parent_path());
    write_file(file_search_model_path(dir_.path()), "x");
    // A sha is given and the file-search model now exists on disk, so modelSha256 and embedPath
    // are filled; " +12 " parses as 12.
    config = build_serve_config(runtime, settings, entry, std::string(64, 'a'));
    EXPECT_EQ(config.slots, 12u);
    EXPECT_EQ(config.queue, 4294967295u);
    EXPECT_EQ(config.slot_ctx, 1024u);
    EXPECT_EQ(config.model_sha256, std::string(64, 'a'));
    EXPECT_EQ(config.embed_path, file_search_model_path(dir_.path()).string());

    // The child reads back what the parent writes.
    auto read_back = parse_serve_config(write_serve_config(config) + "\n");
    ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
    EXPECT_EQ(write_serve_config(*read_back), write_serve_config(config));
}

// Surrounding whitespace is trimmed, and one leading + and leading zeros are accepted. Zero, a
// minus, a doubled +, exponents, hex, inner spaces, empty text and values above 4294967295 give
// nullopt, as does an unset variable.
TEST_F(RuntimeParent, EnvironmentNumbers) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"12", 12},   {" +7 ", 7},   {"\t8\n", 8},        {"4294967295", 4294967295u},
        {"0", {}},    {"-1", {}},    {"1e3", {}},         {"", {}},
        {"+", {}},    {"++1", {}},   {"4294967296", {}}, {"1 2", {}},
        {"0x10", {}}, {"00012", 12},
    };
    for (const auto& [text, expected] : cases) {
        ::setenv("QM_TEST_NUMBER", text, 1);
        EXPECT_EQ(read_env_u32("QM_TEST_NUMBER"), expected) << '"' << text << '"';
    }
    ::unsetenv("QM_TEST_NUMBER");
    EXPECT_EQ(read_env_u32("QM_TEST_NUMBER"), std::nullopt);
}

// A child in the cell as a start leaves it, for the stop's sake.
pid_t put_child(const RuntimeContext& runtime, const std::string& script) {
    // Only the pid and the write end of the child's stdin go into the cell; stop closes that end
    // to ask the child to quit.
    auto spawned = spawn_piped("/bin/sh", {"-c", script}, {});
    EXPECT_TRUE(spawned.has_value());
    pid_t pid = spawned->pid;
    runtime.child->with([&](std::optional<RuntimeChild>& cell) {
        cell = RuntimeChild{pid, std::move(spawned->stdin_write)};
    });
    return pid;
}

// cat exits at end of input, so closing its stdin ends it well within three seconds.
TEST_F(RuntimeParent, StopEndsAHealthyChildByClosingItsInput) {
    RuntimeContext runtime = context();
    pid_t pid = put_child(runtime, "cat > /dev/null");
    auto begin = std::chrono::steady_clock::now();
    stop_local_runtime(runtime);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(process_gone(pid));  // ended and reaped
    EXPECT_FALSE(runtime.child->with([](std::optional<RuntimeChild>& cell) { return cell.has_value(); }));
}

TEST_F(RuntimeParent, StopEndsAStubbornChildByForce) {
    RuntimeContext runtime = context();
    // Ignored signals stay ignored across exec, so sleep survives TERM and HUP and only a forced
    // kill ends it. The stop is expected to wait at least three seconds before that.
    pid_t pid = put_child(runtime, "trap '' TERM HUP; exec sleep 30");
    auto begin = std::chrono::steady_clock::now();
    stop_local_runtime(runtime);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace norl
