#pragma once
// The check of a model file against its expected digest before a load.
//
// The file is hashed through a descriptor that stays open while the engine
// opens the path again, and the path must name that very file, unchanged,
// before and after the engine reads it: a file swapped in between is refused
// rather than served as checked.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace norl {

inline constexpr std::string_view kModelUncheckableText = "The model file could not be checked. Import it again.";
inline constexpr std::string_view kModelChangedText =
    "The model file changed since it was added. Import or download it again before serving it.";

class CheckedModelFile {
public:
    // Hashes the file and compares the digest with `expected`, ignoring the
    // case of ASCII letters (no prefix is removed).
    static Result<CheckedModelFile> check(const std::filesystem::path& path, std::string_view expected);

    // Fails with the "changed" text unless the path still names the file
    // that was hashed, in the state it was hashed.
    Result<void> still_at(const std::filesystem::path& path) const;

private:
    CheckedModelFile(UniqueFd fd, FileFacts facts) : fd_(std::move(fd)), facts_(facts) {}

    UniqueFd fd_;
    FileFacts facts_;
};

// Equal length and equal characters, ASCII letters in either case.
bool same_digest_text(std::string_view a, std::string_view b);

}  // namespace norl
