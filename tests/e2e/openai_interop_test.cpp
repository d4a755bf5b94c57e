// The official OpenAI client for Node.js (pinned, installed at test time into
// the build tree) reads the runtime child's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "core/concat.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/eligible_models.h"
#include "runtime_child_client.h"
#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenAiVersion = "6.49.0";
// npm gets this long to install the client, its own retries included.
constexpr std::chrono::seconds kInstallLimit{NORL_NPM_INSTALL_SECONDS};

// The pinned client in NORL_NODE_DIR, installed once per build tree. The
// stamp names the version once npm has installed it, so that an install
// stopped half-way is made again.
Result<void> install_openai_client() {
    const fs::path dir = NORL_NODE_DIR;
    const fs::path stamp = dir / "node_modules" / ".norl-openai-version";
    if (testing::read_file(stamp) == kOpenAiVersion) return {};
    fs::create_directories(dir);
    std::ofstream(dir / "package.json") << dump_compact(
        Json{{"private", true}, {"dependencies", {{"openai", kOpenAiVersion}}}});
    auto npm = testing::run_to_end("/usr/bin/env",
                                   {.args = {"npm", "install", "--prefix", dir.string(), "--no-audit", "--no-fund",
                                             "--no-package-lock", "--loglevel=error"},
                                    .env = {},
                                    .inherit_env = true},
                                   "", kInstallLimit);
    if (!npm.timed_out && npm.exit_code == 0) {
        std::ofstream(stamp) << kOpenAiVersion;
        return {};
    }
    const std::string why = npm.timed_out ? concat("npm did not finish within ", std::to_string(kInstallLimit.count()),
                                                   " seconds and was stopped.")
                                          : concat("npm ended with exit code ", std::to_string(npm.exit_code), ".");
    return fail(concat("The OpenAI client for Node.js could not be installed from the npm registry: ", why, "\n",
                       npm.out, npm.err));
}

TEST(OpenAiInterop, TheOfficialClientReadsEveryAnswer) {
    Result<void> installed = install_openai_client();
    ASSERT_TRUE(installed) << installed.error().message;
    testing::TempDir dir;
    ASSERT_TRUE(fixtures::write_tiny_llama(dir / "tiny.gguf"));
    OrderedJson config = testing::runtime_config(dir / "tiny.gguf", dir.path());
    config["slots"] = 2;
    config["slotCtx"] = 256;
    const fs::path embedding_model = file_search_model_path(dir.path());
    fs::create_directories(embedding_model.parent_path());
    ASSERT_TRUE(fixtures::write_tiny_bert(embedding_model));
    config["embedPath"] = embedding_model.string();
    testing::RuntimeChild child(config);

    const testing::ChildOptions node{
        .args = {"node", NORL_OPENAI_CLIENT_SCRIPT},
        .env = {{"NORL_PORT", std::to_string(child.port())},
                {"NORL_TOKEN", testing::runtime_token},
                {"NORL_MODEL", "tiny-chat"},
                {"NORL_NODE_MODULES", (fs::path(NORL_NODE_DIR) / "node_modules").string()}},
        .inherit_env = true};
    auto run = testing::run_to_end("/usr/bin/env", node, "", 5min);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "openai client: all answers read\n") << run.err;
}

}  // namespace
}  // namespace norl
