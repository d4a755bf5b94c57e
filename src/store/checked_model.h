#pragma once
// The library identity of the local model the hub is about to use, given
// only for a model whose file passed its check.
#include <filesystem>
#include <optional>
#include <string>

namespace norl {

struct CheckedModel {
    std::string id;
    std::string sha256;
};

// The first library row with this id that is checked and not scan-flagged,
// when it has a digest; none without a model id, when the library cannot be
// read, or when no such row has a digest.
std::optional<CheckedModel> find_checked_library_model(const std::optional<std::string>& model_id,
                                                       const std::filesystem::path& data_dir);

}  // namespace norl
