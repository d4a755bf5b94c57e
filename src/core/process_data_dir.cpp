/*
 * Keeps one process-wide data directory path behind a mutex; the path is written at most once.
 */
#include "core/process_data_dir.h"

#include <mutex>

namespace norl {
namespace {

struct DataDirCell {
    std::mutex mutex;
    std::optional<std::filesystem::path> value;
};

// A function-local static is built on first use with thread-safe initialization, so either call
// may come first.
DataDirCell& cell() {
    static DataDirCell instance;
    return instance;
}

}  // namespace

void set_process_data_dir(const std::filesystem::path& path) {
    auto& data_dir = cell();
    std::lock_guard lock(data_dir.mutex);
    if (!data_dir.value) data_dir.value = path;
}

std::optional<std::filesystem::path> process_data_dir() {
    auto& data_dir = cell();
    std::lock_guard lock(data_dir.mutex);
    return data_dir.value;
}

}  // namespace norl
