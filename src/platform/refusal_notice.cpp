#include "platform/refusal_notice.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace norl {
namespace {

constexpr std::size_t kMaxRemembered = 256;

// Control bytes (a line feed is allowed in a file name) would break the
// line apart.
std::string one_line(std::string_view text) {
    std::string shown(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

}  // namespace

void say_refusal(const std::filesystem::path& path, std::string_view why) {
    say_once("Refused " + path.native() + ": " + std::string(why));
}

void say_once(std::string_view sentence) {
    std::string line = one_line(sentence) + "\n";
    {
        // Never destroyed: a detached thread may still refuse a file while
        // the process exits.
        static auto* lock = new std::mutex;
        static auto* said = new std::set<std::string>;
        std::lock_guard guard(*lock);
        if (said->contains(line)) return;
        if (said->size() < kMaxRemembered) said->insert(line);
    }
    // One write, so that lines of several threads never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace norl
