/*
 * Answers the pull_model tool for one catalog id while holding the shared run lock. An in-progress
 * job for that id is reported as it stands. A ready job is re-verified and entered in the library
 * if needed before it is reported. Otherwise the catalog's download plan is fetched on the
 * blocking pool, a ready artifact with a pinned file is required, approval is checked again and a
 * new download starts. Every failure is a sentence for the user.
 */
#include "norl_mcp/pull_model.h"

#include <thread>

#include "download/catalog_plan.h"
#include "download/catalog_service.h"
#include "download/download_finish.h"
#include "download/download_manager.h"
#include "download/file_verification.h"
#include "http_server/asio_names.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/local_model_tools.h"

namespace norl {
namespace {

constexpr const char* kNotCatalogId = "Use a Quillmere catalog artifact id, not a URL, repo path or file path.";
constexpr const char* kBusy = "Another MCP request is busy. Try again shortly.";
constexpr const char* kRevokedDuringCheck = "This client was revoked during the catalog check.";
constexpr const char* kSavedModelUnchecked = "Could not check the saved model.";
constexpr const char* kNotInLibrary =
    "The checked download is not in the local chat library. Check it in Norl Downloads.";
constexpr const char* kNotEnteredInLibrary =
    "The download is whole and verified, but it could not be entered in the local library. Check that "
    "library.json in the Norl data folder can be read, then call pull_model again.";
constexpr const char* kCatalogCheckFailed = "Could not check the pinned catalog download. Try again later.";
// A re-check of a ready job's file that another call started waits this
// long, inside the request's own deadline.
constexpr std::chrono::seconds kRecheckWait{100};
constexpr const char* kInstruction =
    "Call pull_model with the same id to check progress. A model is usable only after ready and SHA-256 "
    "verification.";

// Gives a copy of the first job in list order whose program id equals the catalog id and whose
// state the predicate accepts.
template <class Wanted>
std::optional<Job> first_pull_job(const std::vector<Job>& jobs, std::string_view catalog_id, Wanted wanted) {
    for (const Job& job : jobs)
        if (job.program_id == catalog_id && wanted(job.state)) return job;
    return std::nullopt;
}

// With reason codes a and b this gives "Download is <readiness>. a, b"; with none, the text ends
// after the period.
std::string not_ready_text(const CatalogArtifact& artifact) {
    std::string text = "Download is " + std::string(enum_name(artifact.readiness)) + ". ";
    for (std::size_t i = 0; i < artifact.reason_codes.size(); ++i) {
        if (i > 0) text += ", ";
        text += artifact.reason_codes[i];
    }
    return text;
}

// The plan's body, or none on any failure of the catalog step.
asio::awaitable<std::optional<std::string>> fetch_plan(const ToolCall& call, const std::string& catalog_id) {
    // A missing service base fails exactly as a failed fetch does, so the caller shows one
    // sentence for both.
    auto base = catalog_service_base();
    if (!base) co_return std::nullopt;
    auto fetch = [egress = call.state.egress, base = *base, catalog_id] {
        // The fetch runs on the blocking pool, so a plain thread sleep between its attempts holds
        // only that pool thread.
        auto sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
        return fetch_download_plan(egress, base, catalog_id, sleep);
    };
    auto body = co_await run_blocking(call.blocking, fetch);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

}  // namespace

std::optional<Job> find_active_pull_job(const std::vector<Job>& jobs, std::string_view catalog_id) {
    return first_pull_job(jobs, catalog_id, in_progress);
}

std::optional<Job> find_ready_pull_job(const std::vector<Job>& jobs, std::string_view catalog_id) {
    return first_pull_job(jobs, catalog_id, [](JobState state) { return state == JobState::ready; });
}

Json pull_model_status(const Job& job) {
    return Json{{"job_id", job.id},
                {"state", std::string(enum_name(job.state))},
                {"bytes_done", job.bytes_done},
                {"bytes_total", job.bytes_total ? Json(*job.bytes_total) : Json(nullptr)},
                {"sha256", text_or_null(job.expected_sha256)},
                {"model_id", text_or_null(job.library_model_id)},
                {"ready", job.state == JobState::ready},
                {"instruction", kInstruction}};
}

asio::awaitable<ToolOutcome> pull_model_tool(ToolCall call) {
    // The id must be a string that passes is_catalog_id; anything else is refused before the lock
    // is taken.
    const Json* id = call.arguments.contains("id") ? &call.arguments["id"] : nullptr;
    if (!id || !id->is_string() || !is_catalog_id(id->get_ref<const std::string&>()))
        co_return fail(kNotCatalogId);
    const std::string catalog_id = id->get<std::string>();

    // The same single permit guards local runs, so a pull waits up to kToolLockWait behind any run
    // or other pull, then gives up with kBusy.
    auto lock = co_await take_lock_within(call.state.run_lock, kToolLockWait);
    if (!lock) co_return fail(kBusy);
    // The wait for the lock may be long, so approval is checked again before any download work.
    if (!co_await caller_still_approved(call)) co_return fail(kRevokedWhileWaiting);
    const DownloadManager& downloads = call.state.downloads;

    // A job already under way is reported, not restarted, so repeated calls with one id poll its
    // progress.
    if (auto active = find_active_pull_job(list_download_jobs(downloads), catalog_id))
        co_return pull_model_status(*active);
    if (auto ready = find_ready_pull_job(list_download_jobs(downloads), catalog_id)) {
        // kRecheckWait bounds the wait for a check another call already started, at 100 s inside
        // the request's own deadline.
        auto recheck = [downloads, job = *ready] { return verify_file_task(downloads, job, kRecheckWait); };
        auto checked = co_await run_blocking(call.blocking, recheck);
        // An empty result means the check itself failed; an empty inner job means the file no
        // longer verified, which falls through to a fresh pull.
        if (!checked) co_return fail(kSavedModelUnchecked);
        // A file that no longer verifies counts as absent: the pull starts over.
        if (std::optional<Job> good = std::move(*checked)) {
            // A file the library could not take when it became ready is
            // entered now that it checked out again.
            if (!good->library_model_id) {
                auto enter = [downloads, id = good->id] { return enter_ready_job_in_library(downloads, id); };
                good = co_await run_blocking(call.blocking, enter);
                if (!good) co_return fail(kNotEnteredInLibrary);
            }
            LocalRuntimeView view = co_await runtime_status(call.state.runtime, call.blocking);
            // Even with a library id, the model must appear in the runtime's list, so ready is
            // reported only for a model the runtime shows.
            if (!good->library_model_id || !find_model_by_id(view.models, *good->library_model_id))
                co_return fail(kNotInLibrary);
            co_return pull_model_status(*good);
        }
    }

    auto body = co_await fetch_plan(call, catalog_id);
    if (!body) co_return fail(kCatalogCheckFailed);
    auto artifact = read_catalog_artifact(*body);
    if (!artifact) co_return fail(kCatalogCheckFailed);
    // An artifact the catalog marks not ready is refused with its readiness and reason codes,
    // before any file is chosen.
    if (!artifact->ready) co_return fail(not_ready_text(*artifact));
    auto pinned = pinned_gguf_download(catalog_id, std::move(*artifact));
    if (!pinned) co_return fail(std::move(pinned).error().message);
    // The catalog step may take long, so approval is checked once more before a download starts.
    if (!co_await caller_still_approved(call)) co_return fail(kRevokedDuringCheck);

    auto start = [downloads, pinned = std::move(*pinned)] { return start_cli_download(downloads, pinned); };
    // The new job is reported at once; later calls with the same id find it in progress.
    Job job = co_await run_blocking(call.blocking, start);
    co_return pull_model_status(job);
}

}  // namespace norl
