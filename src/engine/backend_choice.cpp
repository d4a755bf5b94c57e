/*
 * Builds the key under which a GPU-or-CPU decision is remembered, reads and rewrites
 * backend-choice.json as one map, and picks a device from two benchmark results. The key joins the
 * OS, processor brand, whole GiB of memory, the visible Vulkan devices and the model's size class,
 * so a change in any of them leads to a new entry. A write first reads the current map, replaces
 * one key and writes the whole file atomically, so an invalid file is replaced by one holding only
 * the new entry.
 */
#include "engine/backend_choice.h"

#include <cmath>
#include <cstdlib>

#include "core/json_record.h"
#include "core/stored_file_caps.h"
#include "core/utf8.h"
#include "platform/fd_io.h"
#include "platform/plain_files.h"
#include "platform/private_files.h"
#include "platform/system_info.h"

namespace norl {

namespace fs = std::filesystem;

// Both numbers are required, so a stored measurement that lacks either one makes its entry
// unreadable.
template <RecordOf<Bench> R, class Visit>
void visit_fields(R& bench, Visit&& visit) {
    visit("prefillMs", bench.prefill_ms, Presence::required);
    visit("decodeMs", bench.decode_ms, Presence::required);
}

// All three are optional, so an entry may hold a choice, measurements, or only some of them.
template <RecordOf<BackendChoiceEntry> R, class Visit>
void visit_fields(R& entry, Visit&& visit) {
    visit("choice", entry.choice, Presence::optional);
    visit("gpu", entry.gpu, Presence::optional);
    visit("cpu", entry.cpu, Presence::optional);
}

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

fs::path choice_path(const fs::path& data_dir) { return data_dir / "backend-choice.json"; }

}  // namespace

std::string_view model_size_class(std::uint64_t file_size) {
    // Each bound is exclusive: a file of exactly 1 GiB falls in "1-2g", and a 3.9 GiB file falls
    // in "2-4g".
    if (file_size < kGiB) return "lt1g";
    if (file_size < 2 * kGiB) return "1-2g";
    if (file_size < 4 * kGiB) return "2-4g";
    if (file_size < 8 * kGiB) return "4-8g";
    if (file_size < 16 * kGiB) return "8-16g";
    return "16g+";
}

ComputerFacts this_computer() {
    const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
    // A value that is not valid UTF-8 counts as empty, so it never reaches a key that is written
    // to JSON.
    std::string devices = visible != nullptr && is_valid_utf8(visible) ? visible : "";
    return ComputerFacts{std::string(kOsName), processor_brand(), total_memory_bytes(), std::move(devices)};
}

std::string backend_choice_key(const ComputerFacts& computer, std::uint64_t model_file_size) {
    // Memory is truncated to whole GiB: 17,000,000,000 bytes divided by 1073741824 is 15.83, which
    // becomes "15".
    return computer.os + "|" + computer.processor_brand + "|" + std::to_string(computer.total_memory / kGiB) + "|" +
           computer.visible_vulkan_devices + "|" + std::string(model_size_class(model_file_size));
}

std::string backend_choice_key_for(const fs::path& model_path) {
    auto facts = path_facts(model_path);
    // An unreadable model counts as size 0, which puts it in "lt1g".
    return backend_choice_key(this_computer(), facts ? facts->size : 0);
}

std::map<std::string, BackendChoiceEntry> read_backend_choice(const fs::path& data_dir) {
    std::map<std::string, BackendChoiceEntry> entries;
    auto bytes = read_whole_file(choice_path(data_dir), kMaxCacheFileBytes);
    // A read error is carried into the parse result, so both kinds of failure reach the same empty
    // return.
    auto parsed = bytes ? parse_json(*bytes) : std::unexpected(bytes.error());
    if (!parsed || !parsed->is_object()) return entries;
    for (const auto& [key, value] : parsed->items()) {
        auto entry = read_json_as<BackendChoiceEntry>(value);
        // One malformed entry discards the whole map, not just that entry; the next write then
        // keeps only its own key.
        if (!entry) return {};
        entries.emplace(key, std::move(*entry));
    }
    return entries;
}

Result<void> write_backend_choice(const fs::path& data_dir, const std::string& key, Device choice,
                                  const std::optional<Bench>& gpu, const std::optional<Bench>& cpu) {
    auto entries = read_backend_choice(data_dir);
    entries[key] = BackendChoiceEntry{choice, gpu, cpu};
    OrderedJson file = OrderedJson::object();
    for (const auto& [entry_key, entry] : entries) file[entry_key] = to_json_value(entry);
    TRY(ensure_private_dir(data_dir));
    return atomic_write(choice_path(data_dir), dump_pretty(file));
}

MeasuredChoice choose_by_measurement(const std::optional<Bench>& gpu, const std::optional<Bench>& cpu) {
    if (gpu && cpu) {
        // The cost counts prefill once plus 32 decode steps. Example: GPU 200 + 32×10 = 520 and
        // CPU 150 + 32×12 = 534; 520 ≤ 1.15×534 = 614.1, so the GPU wins. It also wins ties and
        // costs up to 15% above the CPU's.
        double gpu_cost = gpu->prefill_ms + 32 * gpu->decode_ms;
        double cpu_cost = cpu->prefill_ms + 32 * cpu->decode_ms;
        bool gpu_wins = std::isfinite(gpu_cost) && gpu_cost <= 1.15 * cpu_cost;
        return {gpu_wins ? Device::gpu : Device::cpu, true};
    }
    // store is false here, so a result from one measurement or none is not remembered and the next
    // load measures again.
    return {cpu && !gpu ? Device::cpu : Device::gpu, false};
}

}  // namespace norl
