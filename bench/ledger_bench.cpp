// Ledger benchmark: decisions, each followed by a reported attempt, recorded
// per second on a fresh ledger and on one holding 30 days of rows, and the
// time of the decision alone (what an ask_best answer waits for). Every
// operation opens its own connection, checks the schema and prunes, as the
// tools do.
//
// Never run as a test: timings depend on the machine and its disk.
//
//     cmake --build BUILD --target ledger_bench && BUILD/ledger_bench [--pairs 300] [--rows-per-day 400]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/digest.h"
#include "core/time_text.h"
#include "model_gateway/automode/ledger_control.h"
#include "model_gateway/automode/record_attempt.h"
#include "model_gateway/automode/record_decision.h"
#include "model_gateway/automode/route_ledger.h"

namespace {

using namespace norl;

// Old decisions and attempts, one batch per day over the last 30 days.
void fill_thirty_days(const std::filesystem::path& dir, int rows_per_day) {
    auto db = open_route_ledger(dir);
    if (!db) std::exit(1);
    auto transaction = SqliteTransaction::begin(*db, "BEGIN IMMEDIATE");
    for (int day = 0; day < 30; ++day) {
        std::string offset = std::to_string(-day) + " days";
        for (int row = 0; row < rows_per_day; ++row) {
            std::string id = sha256_hex("old:" + std::to_string(day) + ":" + std::to_string(row));
            if (!db->run("INSERT INTO decisions VALUES(?,date('now',?),'writing','{}')", id, offset) ||
                !db->run("INSERT INTO attempts VALUES(?,?,date('now',?),'writing','a','{}')", id, id, offset)) {
                std::exit(1);
            }
        }
    }
    if (!transaction || !transaction->commit()) std::exit(1);
}

struct Timing {
    double pairs_per_second = 0;
    double decision_ms = 0;  // mean time of record_decision alone
};

Timing time_pairs(const std::filesystem::path& dir, int pairs) {
    using Clock = std::chrono::steady_clock;
    auto control = route_ledger_control(dir);
    PendingDecisions pending;
    ArmIdentity arm{.slot = std::string(64, '5'),
                    .location = ArmLocation::local,
                    .surface = ArmSurface::local_engine,
                    .id = "bench-model",
                    .file_identity = FileIdentity{std::string(64, '6'), "llama", "0.5.0", 8192}};
    Clock::duration deciding{};
    auto start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        pending.clear();
        DecisionRequest request{.client_id = "bench",
                                .at = now_unix_seconds(),
                                .request_token = std::to_string(i),
                                .arm = arm,
                                .account = "local-engine",
                                .task_type = TaskType::code_change};
        auto decision_start = Clock::now();
        auto id = record_decision(pending, *control, 0, request);
        deciding += Clock::now() - decision_start;
        if (!id) std::exit(1);
        const Decision& decision = pending.at(*id).decision;
        Attempt attempt{.attempt_id = sha256_hex("attempt:" + *id),
                        .decision_id = *id,
                        .arm_id = decision.arm_id,
                        .account_id = decision.account_id,
                        .day = "2099-01-01",
                        .source = EvidenceSource::person,
                        .outcome = Outcome::pass,
                        .label = EvidenceLabel::person,
                        .weight = 1};
        if (!record_attempt(*control, 0, attempt)) std::exit(1);
    }
    std::chrono::duration<double> took = Clock::now() - start;
    std::chrono::duration<double, std::milli> decisions = deciding;
    return Timing{pairs / took.count(), decisions.count() / pairs};
}

void print_timing(const char* ledger, Timing timing) {
    std::printf("%s: %.1f decision+attempt pairs/s (%.2f ms a pair, %.2f ms a decision)\n", ledger,
                timing.pairs_per_second, 1000 / timing.pairs_per_second, timing.decision_ms);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 300;
    int rows_per_day = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--pairs") pairs = std::atoi(argv[i + 1]);
        if (flag == "--rows-per-day") rows_per_day = std::atoi(argv[i + 1]);
    }
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() / ("norl-ledger-bench-" + std::to_string(now_unix_seconds()));
    fs::create_directories(base / "fresh");
    fs::create_directories(base / "full");
    fs::permissions(base, fs::perms::owner_all);
    fill_thirty_days(base / "full", rows_per_day);
    print_timing("fresh ledger", time_pairs(base / "fresh", pairs));
    std::string full = "30 days x ";
    full += std::to_string(rows_per_day);
    full += " rows";
    print_timing(full.c_str(), time_pairs(base / "full", pairs));
    fs::remove_all(base);
    return 0;
}
