#pragma once
// The catalog's download plan of one artifact: its readiness, reason codes
// and files, the one GGUF file the program pins from it, and the pinned
// download the download manager makes a job of.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_names.h"
#include "core/result.h"

namespace norl {

struct CatalogFile {
    std::string path;
    std::string format;
    std::optional<std::string> sha256;        // lower-cased; only when 64 bytes long
    std::optional<std::string> download_url;  // withdrawn unless the plan and the file are ready
    std::uint64_t size_bytes = 0;             // 0 when the plan gives no usable size
    bool scan_flagged = false;
};

// What the catalog says of downloading an artifact now.
enum class Readiness { ready, unknown, blocked };

template <>
struct EnumNames<Readiness> {
    static constexpr std::array<std::string_view, 3> kList{"ready", "unknown", "blocked"};
};

struct CatalogArtifact {
    bool ready = false;
    Readiness readiness = Readiness::unknown;
    std::vector<std::string> reason_codes;
    std::vector<CatalogFile> files;  // in plan order
    std::optional<CatalogFile> chosen;
    std::optional<std::string> license_label;  // absent when the plan has no artifact object
};

struct PinnedDownload {
    std::uint64_t bytes_total = 0;
    std::string program_id;
    std::string name;
    std::string file_name;
    std::string url;
    std::string expected_sha256;
    std::optional<std::string> license_label;
    bool handoff = false;
    bool new_version = false;
    bool scan_flagged = false;
};

inline constexpr std::string_view kNoPinnedFileText = "No default pinned file is available. Choose a GGUF model in Norl.";
inline constexpr std::string_view kNoValidDigestText = "No valid catalog SHA-256. Download refused.";
inline constexpr std::string_view kNotCheckedGgufText = "This is not a ready, checked single GGUF download.";
inline constexpr std::string_view kNoDownloadUrlText = "No ready download URL.";

// Reads a plan body; fails only when the body is not JSON. Missing parts
// leave the artifact not ready or without a chosen file.
Result<CatalogArtifact> read_catalog_artifact(std::string_view body);

// The file's rank among the quantisations (lower is preferred; projectors
// and vocabularies last) and its size, the order of the pinned choice.
std::pair<std::uint32_t, std::uint64_t> quant_rank(const CatalogFile& file);

// The GGUF file of lowest rank, then smallest size, then first in the plan.
std::optional<CatalogFile> choose_pinned_file(const std::vector<CatalogFile>& files);

// The chosen file as a download, or the refusal text saying why not.
Result<PinnedDownload> pinned_gguf_download(std::string_view catalog_id, CatalogArtifact artifact);

}  // namespace norl
