/*
 * Hashes a model file through one open descriptor and refuses it if its facts differ before and
 * after the hash, or if its digest differs from the expected text. The object it returns keeps
 * that descriptor and the facts taken before hashing. still_at can then compare both the held
 * descriptor and whatever the path now names against that one state.
 */
#include "runtime_server/model_file_check.h"

#include "core/ascii.h"
#include "platform/private_files.h"
#include "store/file_hash.h"

namespace norl {
namespace {

std::unexpected<Error> changed() { return fail(std::string(kModelChangedText)); }

}  // namespace

bool same_digest_text(std::string_view a, std::string_view b) {
    return equals_ignoring_ascii_case(a, b);
}

Result<CheckedModelFile> CheckedModelFile::check(const std::filesystem::path& path, std::string_view expected) {
    // Every failure to open, stat or hash gives this one text. Only a file that was read but
    // differs is reported as changed.
    const auto uncheckable = [] { return fail(std::string(kModelUncheckableText)); };
    auto fd = open_private_file(path);
    if (!fd) return uncheckable();
    auto before = file_facts(fd->get());
    if (!before) return uncheckable();
    auto hashed = hash_open_file(fd->get());
    if (!hashed) return uncheckable();
    auto after = file_facts(fd->get());
    if (!after) return uncheckable();
    // Written to while it was read: the digest belongs to no single state.
    if (*after != *before) return changed();
    if (!same_digest_text(hashed->sha256, expected)) return changed();
    return CheckedModelFile(std::move(*fd), *before);
}

Result<void> CheckedModelFile::still_at(const std::filesystem::path& path) const {
    auto held = file_facts(fd_.get());
    auto named = path_facts(path);
    if (!held || !named || *held != facts_ || *named != facts_) return changed();
    return {};
}

}  // namespace norl
