#include "download/library_hook.h"

#include <algorithm>

#include "core/ids.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "platform/process_info.h"
#include "platform/refusal_notice.h"
#include "store/library.h"

namespace norl {
namespace {

std::vector<ModelRow>::iterator row_where(Library& library, auto predicate) {
    return std::find_if(library.models.begin(), library.models.end(), predicate);
}

bool check_matched(const Job& job) { return job.check && job.check->verdict == CheckVerdict::matched; }

ModelRow row_for_download(const Job& job, std::string id, std::string purpose) {
    ModelRow row;
    row.id = std::move(id);
    row.name = job.name;
    row.path = job.final_path;
    row.added_at = now_utc_text();
    row.checked = check_matched(job);
    row.app_managed = true;
    row.purpose = std::move(purpose);
    row.license_label = job.license_label;
    row.scan_flagged = job.scan_flagged;
    if (job.check) {
        row.sha256 = job.check->actual_sha256;
        row.expected_sha256 = job.check->expected_sha256;
    }
    return row;
}

std::optional<std::string> enter_managed_download(const ModelsDirContext& context, const Job& job) {
    if (job.state != JobState::ready) return job.library_model_id;
    auto library = read_library(context.data_dir);
    if (!library) return std::nullopt;

    auto same_path = [&](const ModelRow& row) { return row.path == job.final_path; };
    std::string id;
    if (auto row = row_where(*library, same_path); row != library->models.end()) {
        id = row->id;
    } else if (job.library_model_id) {
        id = *job.library_model_id;
    } else {
        id = unique_id(current_process_id());
    }
    auto named = row_where(*library, [&](const ModelRow& row) { return row.id == id; });
    std::string purpose = named != library->models.end() ? named->purpose : std::string();
    ModelRow entered = row_for_download(job, id, std::move(purpose));

    // Read once more right before the write, so that the window in which a
    // change by the desktop application can be lost stays short.
    library = read_library(context.data_dir);
    if (!library) return std::nullopt;
    if (auto row = row_where(*library, same_path); row != library->models.end()) {
        *row = std::move(entered);
    } else {
        library->models.insert(library->models.begin(), std::move(entered));
    }
    if (!write_library(context.data_dir, *library)) return std::nullopt;
    return id;
}

// Changes the first row with the job's library id and writes the library;
// nothing when it has no such row.
Result<void> write_named_row(const ModelsDirContext& context, const std::string& id, auto change) {
    Library library = TRY(read_library(context.data_dir));
    auto row = row_where(library, [&](const ModelRow& candidate) { return candidate.id == id; });
    if (row == library.models.end()) return {};
    change(*row);
    return write_library(context.data_dir, library);
}

// As write_named_row. A library that cannot be read or written keeps the
// row as it was, which may show a check that no longer holds while the job
// shows the new one; that is said once on standard error, since nothing
// waits for this step to tell the user.
void change_named_row(const ModelsDirContext& context, const std::string& id, auto change) {
    if (auto changed = write_named_row(context, id, change); !changed)
        say_once("The library could not record the check of model " + id + ": " + changed.error().message);
}

void record_recheck(const ModelsDirContext& context, const Job& job) {
    if (!job.library_model_id || !job.check) return;
    const bool matched = job.state == JobState::ready && job.check->verdict == CheckVerdict::matched;
    if (!matched && job.state != JobState::mismatch) return;
    change_named_row(context, *job.library_model_id, [&](ModelRow& row) {
        row.checked = matched;
        row.import_check = matched ? "matched" : "mismatched";
        if (job.check->actual_sha256) row.sha256 = job.check->actual_sha256;
    });
    if (matched && !job.program_id.empty())
        change_named_row(context, *job.library_model_id,
                         [&](ModelRow& row) { row.name = std::string(trim_unicode_space(job.name)); });
}

}  // namespace

std::optional<std::string> library_completion_hook(const ModelsDirContext& context, const Job& job) {
    if (job.managed) return enter_managed_download(context, job);
    record_recheck(context, job);
    return job.library_model_id;
}

}  // namespace norl
