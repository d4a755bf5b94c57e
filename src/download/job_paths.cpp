/*
 * Checks the names and folders of managed download jobs. safe_file_name keeps only the last path
 * segment and refuses control characters, the characters reserved on Windows file systems and the
 * Windows device names. final_path_is_inside_models uses it together with comparable_folder to
 * require that a job's final and ".part" files sit side by side in the models folder and are
 * regular files or absent. ensure_models_folder rewords the private-folder check's errors so that
 * they name the models folder.
 */
#include "download/job_paths.h"

#include <algorithm>
#include <system_error>

#include "core/ascii.h"
#include "core/utf8.h"
#include "platform/private_files.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 240;
constexpr std::string_view kUnsafeFolderText = "unsafe downloads directory: ";

bool is_refused_character(char32_t c) {
    // Refuses C0 controls, DEL, C1 controls (U+007F to U+009F) and the characters : < > " | ? *.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U":<>\"|?*").find(c) != std::u32string_view::npos;
}

bool is_device_stem(std::string_view name) {
    // Only the part before the first dot counts, ignoring case: "CON.txt" and "com1.tar.gz" are
    // refused, while "console" and "com0" are not.
    std::string stem = ascii_lower(name.substr(0, name.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> safe_file_name(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::size_t slash = text.find_last_of("/\\");
    // Keeps what follows the last / or \, then trims spaces: "dir\a.gguf " gives "a.gguf".
    std::string_view name = trim_unicode_space(slash == std::string_view::npos ? text : text.substr(slash + 1));
    // The 240 limit counts bytes, not characters. A leading or trailing dot is refused, which also
    // rules out "." and "..".
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.size() > kMaxNameBytes) return std::nullopt;
    for (std::size_t at = 0; at < name.size();) {
        auto [c, length] = decode_utf8_at(name, at);
        if (is_refused_character(c)) return std::nullopt;
        at += length;
    }
    if (is_device_stem(name)) return std::nullopt;
    return std::string(name);
}

bool paths_are_plain_files(std::initializer_list<std::string_view> paths) {
    return std::ranges::all_of(paths, [](std::string_view path) {
        std::error_code error;
        auto status = fs::symlink_status(fs::path(path), error);
        // A missing path passes and any other error fails. symlink_status does not follow links,
        // so a symbolic link is never a regular file here.
        if (error) return error == std::errc::no_such_file_or_directory;
        return status.type() == fs::file_type::regular;
    });
}

fs::path comparable_folder(const fs::path& folder) {
    fs::path pieces;
    for (const fs::path& piece : folder)
        if (!piece.empty() && piece != ".") pieces /= piece;
    // A folder made only of such pieces, such as "./", becomes "." rather than empty.
    if (pieces.empty() && !folder.empty()) return ".";
    return pieces;
}

fs::path models_folder_as_written(const fs::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) text.pop_back();
    return text;
}

bool final_path_is_inside_models(const fs::path& models_folder, const Job& job) {
    // Unmanaged jobs are not checked at all.
    if (!job.managed) return true;
    fs::path final_path(job.final_path);
    fs::path part_path(job.part_path);
    std::string name = final_path.filename().string();
    if (!is_valid_utf8(name)) return false;
    const fs::path folder = comparable_folder(models_folder);
    if (comparable_folder(final_path.parent_path()) != folder || comparable_folder(part_path.parent_path()) != folder)
        return false;
    // The name must come back from safe_file_name unchanged, so one that needs trimming fails.
    if (safe_file_name(name) != name) return false;
    // The partial file must be the final name plus ".part" in the same folder.
    if (part_path.filename().string() != name + ".part") return false;
    return paths_are_plain_files({job.final_path, job.part_path});
}

Result<void> ensure_models_folder(const fs::path& folder) {
    auto checked = ensure_private_dir(folder);
    if (checked) return {};
    // The private-folder check words a link as the data directory's fault;
    // here it is the models folder's.
    std::string named = "the models folder " + folder.string();
    if (checked.error().kind == Error::Kind::not_a_folder)
        return fail(std::string(kUnsafeFolderText) + named + " must not be a symbolic link");
    return fail(std::string(kUnsafeFolderText) + named + ": " + checked.error().message);
}

}  // namespace norl
