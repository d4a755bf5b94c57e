// Download benchmark: one GiB from a loopback server, through the program's
// download transfer and through `curl -o` of the same URL, alternated in the
// same run. The server runs in a child process (this binary with --serve),
// so each side's CPU time is its own: the transfer's from this process, curl's
// from its child. The program flushes the whole file to the disk before it
// is checked and curl does not, so on a disk slower than loopback the flush
// decides; run with TMPDIR on a memory file system to compare the transfers
// themselves.
//
//     cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench download_bench
//     TMPDIR=/dev/shm build-bench/download_bench [--runs 3] [--size-mib 1024]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "child_process.h"
#include "download/download_transfer.h"
#include "fake_catalog.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace norl;
using namespace norl::testing;

struct Sample {
    double seconds = 0;
    double cpu_seconds = 0;
};

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int serve(std::uint64_t size) {
    FakeCatalog catalog;
    catalog.put_generated_file("big.bin", size);
    std::cout << catalog.storage_base() << "/files/big.bin?sig=bench" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

Sample run_transfer(const std::string& url, std::uint64_t size, const fs::path& dir) {
    fs::path models = dir / "models";
    fs::create_directories(models);
    Job job;
    job.id = "dl-bench-1";
    job.program_id = job.name = "bench";
    job.file_name = "big.bin";
    job.url = url;
    job.state = JobState::connecting;
    job.bytes_total = size;
    job.final_path = (models / "big.bin").string();
    job.part_path = job.final_path + ".part";
    fs::remove(job.part_path);
    fs::remove(dir / "downloads.json");
    write_file(dir / "downloads.json", job_list_to_text({job}));
    DownloadManager manager =
        load_download_manager(new_egress_handle(dir / "egress.jsonl"), dir / "downloads.json", models, nullptr).value();

    double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    TransferOutcome outcome = download_job({manager, job.id, "https://catalog.invalid"});
    Sample sample{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  cpu_seconds(RUSAGE_SELF) - cpu_before};
    if (outcome.end != TransferEnd::complete || fs::file_size(job.part_path) != size) {
        std::cerr << "transfer did not complete: " << find_job(manager, job.id)->fail_reason.value_or("?") << "\n";
        std::exit(1);
    }
    fs::remove(job.part_path);
    return sample;
}

Sample run_curl(const std::string& url, std::uint64_t size, const fs::path& dir) {
    fs::path out = dir / "curl.bin";
    double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    RunResult result = run_to_end("/usr/bin/curl", {{"-s", "-o", out.string(), url}, {}, true}, "",
                                  std::chrono::minutes(10));
    Sample sample{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
    if (result.exit_code != 0 || fs::file_size(out) != size) {
        std::cerr << "curl failed: " << result.err << "\n";
        std::exit(1);
    }
    fs::remove(out);
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::uint64_t size_mib = 1024;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--serve" && i + 1 < argc) return serve(std::stoull(argv[++i]));
        if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        if (arg == "--size-mib" && i + 1 < argc) size_mib = std::stoull(argv[++i]);
    }
    std::uint64_t size = size_mib << 20;
    ChildProcess server(fs::canonical("/proc/self/exe").string(), {{"--serve", std::to_string(size)}, {}, true});
    auto url = server.read_line(std::chrono::seconds(30));
    if (!url) {
        std::cerr << "server did not start\n";
        return 1;
    }
    TempDir dir;
    Sample transfer_total, curl_total;
    std::printf("%-5s %-9s %10s %10s %10s\n", "run", "client", "seconds", "MiB/s", "cpu s");
    for (int run = 1; run <= runs; ++run) {
        // Alternate which side goes first, so that neither always meets a warm cache.
        for (int side = 0; side < 2; ++side) {
            bool ours = (side == 0) == (run % 2 == 1);
            Sample sample = ours ? run_transfer(*url, size, dir.path()) : run_curl(*url, size, dir.path());
            (ours ? transfer_total : curl_total).seconds += sample.seconds;
            (ours ? transfer_total : curl_total).cpu_seconds += sample.cpu_seconds;
            std::printf("%-5d %-9s %10.3f %10.1f %10.3f\n", run, ours ? "norl" : "curl", sample.seconds,
                        static_cast<double>(size_mib) / sample.seconds, sample.cpu_seconds);
        }
    }
    double ours = static_cast<double>(size_mib) * runs / transfer_total.seconds;
    double theirs = static_cast<double>(size_mib) * runs / curl_total.seconds;
    std::printf("norl %.1f MiB/s (cpu %.3f s per run), curl %.1f MiB/s (cpu %.3f s per run): %.2f of curl's throughput\n",
                ours, transfer_total.cpu_seconds / runs, theirs, curl_total.cpu_seconds / runs, ours / theirs);
    server.close_stdin();
    server.wait();
    return ours >= 0.9 * theirs ? 0 : 2;
}
