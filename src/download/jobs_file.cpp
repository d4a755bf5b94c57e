/*
 * Reads and writes the download job list as JSON through one field table per record type, so the
 * reader and the writer share keys and their order. load_job_store parses the file at start. A
 * broken or unreadable file is set aside as a .bad copy, or the store is marked keep_file when
 * that cannot be done. save_download_jobs then writes the whole list atomically, at most once per
 * 5 s unless forced, and not at all while keep_file is set.
 */
#include "download/jobs_file.h"

#include <cerrno>

#include "core/json_record.h"
#include "core/stored_file_caps.h"
#include "platform/plain_files.h"
#include "platform/private_files.h"
#include "platform/refusal_notice.h"
#include "platform/resource_shortage.h"

namespace norl {

// Every key of a record in written order, for the reader and the writer.
template <RecordOf<CheckResult> Record, class Visit>
void visit_fields(Record& check, Visit&& visit) {
    visit("verdict", check.verdict, Presence::required);
    visit("actualSha256", check.actual_sha256, Presence::optional);
    visit("expectedSha256", check.expected_sha256, Presence::optional);
    visit("bytesHashed", check.bytes_hashed, Presence::required);
    visit("checkedAt", check.checked_at, Presence::required);
}

template <RecordOf<Job> Record, class Visit>
void visit_fields(Record& job, Visit&& visit) {
    visit("id", job.id, Presence::required);
    visit("programId", job.program_id, Presence::required);
    visit("name", job.name, Presence::required);
    visit("fileName", job.file_name, Presence::required);
    visit("url", job.url, Presence::required);
    visit("expectedSha256", job.expected_sha256, Presence::optional);
    visit("state", job.state, Presence::required);
    visit("bytesDone", job.bytes_done, Presence::required);
    visit("bytesTotal", job.bytes_total, Presence::optional);
    visit("speedBps", job.speed_bps, Presence::required);
    visit("etaSeconds", job.eta_seconds, Presence::optional);
    visit("etaWithheld", job.eta_withheld, Presence::required);
    visit("resumable", job.resumable, Presence::required);
    visit("bytesVerifiedOnDisk", job.bytes_verified_on_disk, Presence::required);
    visit("strikes", job.strikes, Presence::required);
    visit("resumedAtPct", job.resumed_at_pct, Presence::optional);
    visit("queuedBehind", job.queued_behind, Presence::optional);
    visit("failReason", job.fail_reason, Presence::optional);
    visit("checkProgress", job.check_progress, Presence::required);
    visit("check", job.check, Presence::optional);
    visit("handoff", job.handoff, Presence::required);
    visit("newVersion", job.new_version, Presence::required);
    visit("etag", job.etag, Presence::optional);
    visit("partPath", job.part_path, Presence::required);
    visit("finalPath", job.final_path, Presence::required);
    visit("clearedBytes", job.cleared_bytes, Presence::optional);
    visit("libraryModelId", job.library_model_id, Presence::optional);
    visit("managed", job.managed, Presence::optional);
    visit("createdAt", job.created_at, Presence::required);
    visit("updatedAt", job.updated_at, Presence::required);
    visit("licenseLabel", job.license_label, Presence::optional);
    visit("scanFlagged", job.scan_flagged, Presence::optional);
}

// The version is read and ignored.
template <RecordOf<Persisted> Record, class Visit>
void visit_fields(Record& persisted, Visit&& visit) {
    visit("schemaVersion", persisted.schema_version, Presence::optional);
    visit("jobs", persisted.jobs, Presence::optional);
}

// Every record of the file may also be written as an array of its values.
bool read_json_value(const Json& value, CheckResult& out, std::string& trail) {
    return read_record_in_either_form(value, out, trail);
}

bool read_json_value(const Json& value, Job& out, std::string& trail) {
    return read_record_in_either_form(value, out, trail);
}

bool read_json_value(const Json& value, Persisted& out, std::string& trail) {
    return read_record_in_either_form(value, out, trail);
}


namespace {

// The smallest gap between unforced save attempts. It counts from the last attempt, failed or not,
// since last_save_attempt is set after every write.
constexpr auto kUnforcedSaveGap = std::chrono::seconds(5);

}  // namespace

// The written schemaVersion is the literal 1, and the list is copied into the Persisted record it
// is dumped from.
std::string job_list_to_text(const std::vector<Job>& jobs) { return dump_pretty(to_json_value(Persisted{1, jobs})); }

Result<std::vector<Job>> job_list_from_text(std::string_view text) {
    // A JSON syntax fault returns parse_json's own failure, while a shape fault gets the
    // downloads.json message below.
    auto root = TRY(parse_json(text));
    auto persisted = read_json_as<Persisted>(root);
    if (!persisted) return fail("downloads.json does not hold a job list: " + persisted.error().message);
    return std::move(persisted->jobs);
}

Result<JobStore> load_job_store(const std::filesystem::path& file) {
    // The store starts with no jobs and no save attempt, so the first unforced save is not held
    // back by the gap.
    JobStore store{{}, file, std::nullopt};
    auto text = read_through_brief_shortage([&] { return read_private_file(file, kMaxJobsFileBytes); });
    // This machine failed the read, not the file: a run without the jobs in
    // it would fetch their files again beside the partial ones.
    if (!text && is_resource_shortage(text.error())) return std::unexpected(std::move(text).error());
    if (text) {
        auto jobs = job_list_from_text(*text);
        if (jobs) {
            store.jobs = std::move(*jobs);
            return store;
        }
        // The bytes already read are written out as the .bad copy. keep_file is set only when that
        // copy fails, so after a good copy the next save may replace the broken file.
        store.keep_file = !keep_bad_copy(file, *text);
    } else if (text.error().sys_errno != ENOENT) {
        store.keep_file = !move_aside(file, bad_copy_path(file));
    }
    // Only a file that could be neither read nor set aside reaches this notice. The store is still
    // returned, so the manager runs with its list in memory.
    if (store.keep_file)
        say_refusal(file, "its jobs could not be read, nor the file kept as " + bad_copy_path(file).filename().string() +
                              ", so download jobs are not saved over it");
    return store;
}

void save_download_jobs(JobStore& store, bool forced) {
    if (store.keep_file) return;
    auto now = std::chrono::steady_clock::now();
    // Example: after an attempt at t=0, an unforced call at t=3 s or t=5 s returns early and one
    // at t=6 s writes. A forced call writes at once.
    if (!forced && store.last_save_attempt && now - *store.last_save_attempt <= kUnforcedSaveGap) return;
    // A failed save leaves the previous file in place and the next save
    // writes the whole list again. Until one succeeds a restart would lose
    // what changed, so the failure is said once on standard error.
    if (auto saved = atomic_write(store.file, job_list_to_text(store.jobs)); !saved)
        say_once("Download jobs could not be saved to " + store.file.string() + ": " + saved.error().message);
    // The time is taken after the write, so a slow write does not shorten the next gap.
    store.last_save_attempt = std::chrono::steady_clock::now();
}

}  // namespace norl
