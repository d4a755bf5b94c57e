#include "platform/private_group.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norl {
namespace {

constexpr std::size_t kFirstBufferBytes = 16 * 1024;
constexpr std::size_t kMaxBufferBytes = 4 * 1024 * 1024;

// Reads every entry of a local account file with `next` (fgetpwent_r or
// fgetgrent_r), folding them into a `Facts` with `visit`. A line longer than
// the buffer starts the walk again with a larger buffer and fresh facts.
// None when the file cannot be read whole.
template <class Entry, class Facts, class Next, class Visit>
std::optional<Facts> read_account_file(const char* path, Next next, Visit visit) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "re"), &std::fclose);
    if (!file) return std::nullopt;
    for (std::size_t size = kFirstBufferBytes; size <= kMaxBufferBytes; size *= 4) {
        std::rewind(file.get());
        std::vector<char> buffer(size);
        Facts facts{};
        Entry entry;
        Entry* read = nullptr;
        int error;
        while ((error = next(file.get(), &entry, buffer.data(), buffer.size(), &read)) == 0) visit(facts, *read);
        if (error == ENOENT) return facts;  // the end of the file
        if (error != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

struct UserFacts {
    std::vector<std::string> names;  // every name of the user's uid
    bool is_users_primary = false;
    bool is_others_primary = false;
};

struct GroupFacts {
    bool listed = false;
    bool has_other_member = false;
};

}  // namespace

bool is_own_private_group(std::uint32_t uid, std::uint32_t gid) {
    auto users = read_account_file<passwd, UserFacts>("/etc/passwd", ::fgetpwent_r,
                                                      [&](UserFacts& facts, const passwd& user) {
        if (user.pw_uid == uid) {
            facts.names.emplace_back(user.pw_name);
            if (user.pw_gid == gid) facts.is_users_primary = true;
        } else if (user.pw_gid == gid) {
            facts.is_others_primary = true;
        }
    });
    if (!users || !users->is_users_primary || users->is_others_primary) return false;

    auto is_users_name = [&](const char* name) { return std::ranges::find(users->names, name) != users->names.end(); };
    auto groups = read_account_file<group, GroupFacts>("/etc/group", ::fgetgrent_r,
                                                       [&](GroupFacts& facts, const group& entry) {
        if (entry.gr_gid != gid) return;
        facts.listed = true;
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            if (!is_users_name(*member)) facts.has_other_member = true;
    });
    return groups && groups->listed && !groups->has_other_member;
}

}  // namespace norl
