// pull_model status benchmark: the time of one pull_model call for a ready
// download of a large file, through the real program in host mode. Such a
// call re-hashes the whole file before it answers from the job, so its time
// grows with the model; it must stay far inside the endpoint's 140 s limit.
//
// The file comes from the loopback fake catalog, made on the fly; it is no
// GGUF model, so after its re-hash the call answers that the download is not
// in the local chat library: the same work as a ready model's answer, without
// a multi-gigabyte model to make.
//
//     cmake --build BUILD --target pull_status_bench && BUILD/pull_status_bench [--gib 4] [--calls 3]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/json.h"
#include "fake_catalog.h"
#include "port_lock.h"
#include "temp_dir.h"

namespace {

using namespace norl;
using namespace norl::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token-0123456789";

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

Json call(ChildProcess& runner, int id, const std::string& artifact) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "pull_model"}, {"arguments", {{"id", artifact}}}}}};
    runner.write_stdin(dump_compact(message) + "\n");
    auto line = runner.read_line(std::chrono::seconds(150));
    if (!line) give_up("no answer from pull_model");
    auto reply = parse_json(*line);
    if (!reply) give_up("unreadable answer: " + *line);
    return (*reply)["result"];
}

std::string saved_state(const std::filesystem::path& jobs_file) {
    auto saved = parse_json(read_file(jobs_file));
    if (!saved || (*saved)["jobs"].empty()) return "";
    return (*saved)["jobs"][0]["state"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t gib = 4;
    int calls = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--gib") gib = std::stoull(argv[i + 1]);
        if (flag == "--calls") calls = std::stoi(argv[i + 1]);
    }
    McpPortLock port_lock;
    TempDir dir;
    write_file(dir / "norl-mcp.json",
               std::string(R"({"enabled":true,"clients":[{"id":"c1","name":"Bench","token":")") + kToken + R"("}]})");
    FakeCatalog catalog;
    catalog.put_generated_file("big.gguf", gib << 30);
    catalog.publish_plan("big-art", "big.gguf");

    ChildProcess runner(norl_binary(), ChildOptions{.args = {"mcp", "--stdio"},
                                                    .env = {{"NORL_MCP_TOKEN", kToken},
                                                            {"NORL_MCP_DATA_DIR", dir.path().string()},
                                                            {"NORL_CATALOG_BASE", catalog.catalog_base()}}});
    call(runner, 1, "big-art");  // starts the download
    const auto download_start = Clock::now();
    while (saved_state(dir / "downloads.json") != "ready") {
        const std::string state = saved_state(dir / "downloads.json");
        if (state == "failed" || state == "mismatch" || state == "checkFailed") give_up("download ended " + state);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("download and check of %llu GiB: %.1f s\n", static_cast<unsigned long long>(gib),
                std::chrono::duration<double>(Clock::now() - download_start).count());

    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        Json result = call(runner, 2 + i, "big-art");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("status call %d: %.2f s (%s)\n", i + 1, seconds,
                    result["content"][0]["text"].get<std::string>().substr(0, 60).c_str());
    }
    runner.close_stdin();
    runner.wait(std::chrono::seconds(20));
    return 0;
}
