/*
 * Looks up the model id in the library read from data_dir and returns its id and digest only for a
 * row that passed its check and was not flagged by a scan.
 */
#include "store/checked_model.h"

#include "store/library.h"

namespace norl {

std::optional<CheckedModel> find_checked_library_model(const std::optional<std::string>& model_id,
                                                       const std::filesystem::path& data_dir) {
    if (!model_id) return std::nullopt;
    auto library = read_library(data_dir);
    if (!library) return std::nullopt;
    for (const ModelRow& row : library->models) {
        if (row.id != *model_id || !row.checked || row.scan_flagged) continue;
        // A matching row without a digest ends the search; later rows with the same id are not
        // looked at.
        if (!row.sha256) return std::nullopt;
        return CheckedModel{row.id, *row.sha256};
    }
    return std::nullopt;
}

}  // namespace norl
