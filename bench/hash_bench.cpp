// Hashing benchmark: SHA-256 of one large file through the program's own
// path (a private open, a stamp, 1 MiB reads into OpenSSL's SHA-256, a
// second stamp) against `openssl dgst -sha256` of the same file, alternated
// in one run after a warm-up read of each, so that both read from the same
// page cache. Then the re-check that pull_model makes before it answers for
// a ready download of that file.
//
// Never run as a test: timings depend on the machine and its disk.
//
//     cmake --build BUILD --target hash_bench && BUILD/hash_bench [--gib 4] [--rounds 3] [--file PATH]
//
// The file is made (pseudo-random bytes) when missing and removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "download/file_verification.h"
#include "platform/private_files.h"
#include "store/verify.h"

namespace {

using namespace norl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void make_file(const fs::path& path, std::uint64_t bytes) {
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::mt19937_64 random(42);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < bytes; written += 1 << 20) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::exit(1);
    }
}

FileHash norl_hash(const fs::path& path) {
    auto file = open_private_file(path);
    auto hashed = file ? hash_unchanged_file(file->get(), std::nullopt) : std::unexpected(file.error());
    if (!hashed) {
        std::fprintf(stderr, "hash failed: %s\n", hashed.error().message.c_str());
        std::exit(1);
    }
    return *hashed;
}

void openssl_hash(const fs::path& path) {
    std::string command = "openssl dgst -sha256 '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "openssl dgst failed\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t gib = 4;
    int rounds = 3;
    fs::path path = fs::temp_directory_path() / "norl-hash-bench.bin";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--gib") gib = std::stoull(argv[i + 1]);
        if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
        if (flag == "--file") path = argv[i + 1];
    }
    const std::uint64_t bytes = gib << 30;
    if (!fs::exists(path) || fs::file_size(path) != bytes) make_file(path, bytes);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

    FileHash reference = norl_hash(path);  // warm-up reads of both
    openssl_hash(path);
    double norl_seconds = 0, openssl_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        norl_hash(path);
        norl_seconds += seconds_since(start);
        start = Clock::now();
        openssl_hash(path);
        openssl_seconds += seconds_since(start);
    }
    const double gib_total = static_cast<double>(gib) * rounds;
    std::printf("file: %llu GiB, %d rounds\n", static_cast<unsigned long long>(gib), rounds);
    std::printf("norl hashing path: %.2f GiB/s\n", gib_total / norl_seconds);
    std::printf("openssl dgst:      %.2f GiB/s\n", gib_total / openssl_seconds);
    std::printf("ratio:             %.3f\n", openssl_seconds / norl_seconds);

    // The re-check behind a pull_model call for a ready download of the file.
    Job ready;
    ready.id = "dl-bench-1";
    ready.state = JobState::ready;
    ready.final_path = path.string();
    ready.expected_sha256 = reference.sha256;
    ready.bytes_total = reference.bytes;
    ready.library_model_id = "bench-model";
    const fs::path scratch = fs::temp_directory_path() / "norl-hash-bench-jobs";
    DownloadManager manager = load_download_manager(new_egress_handle(scratch / "egress.jsonl"),
                                                    scratch / "downloads.json", scratch, [](const Job&) {}).value();
    auto start = Clock::now();
    auto status = verify_file_task(manager, ready, std::chrono::seconds(140));
    const double recheck_seconds = seconds_since(start);
    std::printf("ready-job re-check: %.2f s (%s)\n", recheck_seconds,
                status && *status ? "answers from the job" : "does not check out");

    fs::remove_all(scratch);
    fs::remove(path);
    return 0;
}
