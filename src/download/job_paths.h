#pragma once
// Where a managed job's files may lie: plain names directly in the models
// folder, checked again before anything is written or renamed there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "download/download_job.h"

namespace norl {

// The last path component of a catalog file path, trimmed, when it makes a
// harmless file name: not empty, no leading or trailing dot, at most 240
// bytes, no control characters or : < > " | ? *, and no reserved device stem
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9). None otherwise.
std::optional<std::string> safe_file_name(std::string_view text);

// Every path is absent or a regular file (not a folder, not a symbolic link).
bool paths_are_plain_files(std::initializer_list<std::string_view> paths);

// A folder as the containment check compares it, piece by piece: repeated
// and trailing separators and "." pieces are dropped, and a folder that is
// nothing but those compares as ".". ".." stays, since it may pass through a
// symbolic link. For comparing only: files are made in the folder as written.
std::filesystem::path comparable_folder(const std::filesystem::path& folder);

// The models folder as written, less trailing separators and "." pieces:
// with them the system would follow a symbolic link at the folder's own name
// ("mine/" or "mine/." opens what "mine" links to). "." and "/" stay.
std::filesystem::path models_folder_as_written(const std::filesystem::path& folder);

// Makes the models folder when it is missing and checks it as a private
// folder. The error is the job's failure text, naming the folder.
Result<void> ensure_models_folder(const std::filesystem::path& folder);

// The failure of a job whose final or partial file would lie elsewhere, or
// is no plain file.
inline constexpr std::string_view kUnsafePathText = "Unsafe model file path.";

// An unmanaged job passes. A managed job's final and partial files must lie
// directly in the models folder under a safe name (the partial one that name
// + ".part") and be absent or plain files.
bool final_path_is_inside_models(const std::filesystem::path& models_folder, const Job& job);

}  // namespace norl
