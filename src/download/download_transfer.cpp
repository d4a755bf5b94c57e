#include "download/download_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "core/ascii.h"
#include "download/download_finish.h"
#include "download/download_retry.h"
#include "download/download_url.h"
#include "download/job_names.h"
#include "download/job_paths.h"
#include "download/reply_kind.h"
#include "net/redirect_policy.h"
#include "net/url.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "platform/random.h"
#include "store/store_commit.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTick = 100ms;
// A silent server must not keep a job connecting for ever.
constexpr auto kHeadDeadline = 30s;
constexpr auto kReadDeadline = 30s;
constexpr auto kOfflineAfter = 180s;
constexpr auto kPublishEvery = 400ms;
constexpr std::string_view kCompletionTokenHeader = "x-quillmere-completion-token";

constexpr std::string_view kUnsupportedSizeText = "Unsupported download size.";
constexpr std::string_view kTooLargeText = "download exceeds the expected or maximum size";
constexpr std::string_view kConnectionBrokeText = "the connection broke";
constexpr std::string_view kHttpsRefusedText = "download request/redirect: redirect away from https refused";

struct Reply {
    HttpResponse head;
    HttpTransfer transfer;
};

// A pause or cancel seen while a request waited.
struct StopSeen {};

using Sent = std::variant<Reply, HttpError, StopSeen>;
using Attempt = std::variant<Reply, ReachError, StopSeen>;

std::optional<std::string> visible_header(const HttpResponse& head, std::string_view name) {
    auto value = head.header(name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

std::uint64_t file_size_or_zero(const std::string& path) {
    auto facts = path_facts(path);
    return facts ? facts->size : 0;
}

std::string host_or(std::optional<std::string> url, std::string_view fallback) {
    auto parsed = url ? parse_url(*url) : std::nullopt;
    return parsed && !parsed->host.empty() ? parsed->host : std::string(fallback);
}

// The wait before a busy server is asked again; none once the run's retries
// are spent or the server asks for too long a wait.
std::optional<std::uint64_t> busy_retry_delay(const HttpResponse& head, std::uint32_t retries,
                                              std::chrono::system_clock::time_point now) {
    std::uint8_t random_byte = 0;
    fill_random(&random_byte, 1);
    return retry_delay_seconds(head.status, retries, reply_retry_after(head, now), (random_byte & 1) != 0);
}

bool is_disk_full(const Error& error) { return error.sys_errno == ENOSPC || error.sys_errno == EDQUOT; }

class TransferTask {
public:
    TransferTask(const TransferRun& run, Job job)
        : run_(run), manager_(run.manager), id_(run.job_id), job_(std::move(job)),
          control_(job_control(run.manager, run.job_id)) {}

    TransferOutcome run();

private:
    static TransferOutcome stopped(bool start_next) { return {TransferEnd::stopped, start_next}; }
    TransferOutcome fail(std::string_view reason) {
        fail_job(manager_, id_, std::string(reason));
        return stopped(true);
    }
    // A raised switch ends the run (cancel wins over pause); none otherwise.
    std::optional<TransferOutcome> requested_stop() {
        if (!apply_requested_stop(manager_, id_)) return std::nullopt;
        return stopped(true);
    }
    bool stop_requested() const { return control_->cancel_requested || control_->pause_requested; }

    Result<LoggedRequest> download_request(std::string_view url) const;
    Sent send(LoggedRequest request, RequestScope& scope, bool hold_redirects);
    Attempt attempt();
    Attempt fallback_attempt(const std::string& fallback, RequestScope& scope);
    std::optional<TransferOutcome> wait_for_retry(std::uint64_t delay_seconds);
    TransferOutcome handle_request_failure(const ReachError& error);
    TransferOutcome accept(Reply reply, ReplyKind kind);
    TransferOutcome refuse_too_large();
    TransferOutcome finish_already_whole();
    std::optional<TransferOutcome> take_whole(const HttpResponse& head);
    void take_partial(const HttpResponse& head);
    void record_stated_total(Job& job, std::optional<std::uint64_t> length) const;
    TransferOutcome write_reply_body(HttpTransfer& transfer);
    TransferOutcome write_body(HttpTransfer& transfer, UniqueFd part, std::uint64_t limit);
    TransferOutcome handle_file_error(std::string_view operation, const Error& error);
    TransferOutcome finish_body(const std::optional<Error>& file_error);
    TransferOutcome take_stored_blob();

    const TransferRun& run_;
    const DownloadManager& manager_;
    const std::string& id_;
    Job job_;  // the copy taken when the run began
    std::shared_ptr<JobControl> control_;
    bool was_interrupted_ = false;
    std::uint64_t part_size_ = 0;
    // The shared store's lock of the expected digest, held for the whole run
    // so that a second job of the same digest waits until this one ends.
    std::optional<std::pair<fs::path, StoreLock>> store_lock_;
};

TransferOutcome TransferTask::run() {
    fs::path models = models_dir(manager_);
    if (!final_path_is_inside_models(models, job_)) return fail(kUnsafePathText);
    // Before any request: a folder that cannot take the file is no reason to fetch it.
    if (auto folder = ensure_models_folder(models); !folder) return fail(folder.error().message);
    if (job_.bytes_total && (*job_.bytes_total == 0 || *job_.bytes_total > kMaxDownloadBytes))
        return fail(kUnsupportedSizeText);
    if (apply_requested_stop(manager_, id_)) return stopped(false);

    was_interrupted_ = job_.state == JobState::interrupted;
    part_size_ = file_size_or_zero(job_.part_path);
    if (part_size_ != job_.bytes_done) set_job_bytes_done(manager_, id_, part_size_);

    if (job_.bytes_total && part_size_ < *job_.bytes_total) {
        std::error_code error;
        auto space = fs::space(models, error);
        std::uint64_t free = error ? std::numeric_limits<std::uint64_t>::max() : space.available;
        std::uint64_t need = *job_.bytes_total - part_size_;
        // A tenth more than the file needs, for what else fills the disk meanwhile.
        if (need + need / 10 < need || need + need / 10 > free) {
            set_job_state(manager_, id_, JobState::disk_full);
            return {TransferEnd::disk_full};
        }
    }
    if (!was_interrupted_) set_job_state(manager_, id_, JobState::connecting);
    store_lock_ = lock_shared_blob_task(manager_.store_root, job_.expected_sha256);
    if (auto stop = requested_stop()) return *stop;

    std::uint32_t retries = 0;
    while (true) {
        Attempt outcome = attempt();
        if (std::holds_alternative<StopSeen>(outcome)) return requested_stop().value_or(stopped(true));
        if (auto* error = std::get_if<ReachError>(&outcome)) return handle_request_failure(*error);
        Reply& reply = std::get<Reply>(outcome);
        ReplyKind kind = reply_kind(reply.head, {part_size_, job_.bytes_total});
        auto delay = kind == ReplyKind::busy ? busy_retry_delay(reply.head, retries, run_.clock.wall()) : std::nullopt;
        if (!delay) return accept(std::move(reply), kind);
        update_job(manager_, id_, /*forced=*/false,
                   [&](Job& job) { job.fail_reason = retry_wait_text(reply.head, *delay, retries + 1); });
        ++retries;
        outcome = StopSeen{};  // the reply and its connection go before the wait
        if (auto stop = wait_for_retry(*delay)) return *stop;
        if (!find_job(manager_, id_)) return {TransferEnd::gone};
    }
}

Result<LoggedRequest> TransferTask::download_request(std::string_view url) const {
    LoggedRequest request = TRY(logged_request(manager_.egress, url, EgressKind::download, job_.file_name));
    if (part_size_ > 0) {
        request.request.headers.push_back({"range", "bytes=" + std::to_string(part_size_) + "-"});
        if (job_.etag) request.request.headers.push_back({"if-range", *job_.etag});
    }
    return request;
}

// Sends the request and waits for its head: at most 30 s, and no longer than
// the next look at the switches once one is raised.
Sent TransferTask::send(LoggedRequest request, RequestScope& scope, bool hold_redirects) {
    note_redirect_target(scope, request.request.url);
    std::string url = request.request.url;
    auto go = [&]() -> Sent {
        HttpTransfer transfer = request.send(&scope);
        SteadyInstant deadline = run_.clock.now() + kHeadDeadline;
        while (true) {
            if (stop_requested()) return StopSeen{};
            if (auto head = transfer.wait_head(kTick)) {
                if (!*head) return std::move(head->error());
                return Reply{std::move(**head), std::move(transfer)};
            }
            if (run_.clock.now() >= deadline) return HttpError{HttpErrorKind::timeout, url, "no reply head", 0};
        }
    };
    return hold_redirects ? poll_with_completion_token(scope, go) : go();
}

Attempt TransferTask::attempt() {
    RequestScope scope = RequestScope::with_redirect_target();
    std::optional<std::string> fallback = catalog_fallback_url(job_.url, run_.catalog_base);
    bool catalog = is_catalog_download_url(job_.url);

    auto request = download_request(job_.url);
    if (!request) return ReachError::other(request.error().message);
    Sent sent = send(std::move(*request), scope, catalog);

    if (auto* reply = std::get_if<Reply>(&sent); reply && catalog && reply->head.status >= 300 &&
                                                 reply->head.status <= 399) {
        auto token = visible_header(reply->head, kCompletionTokenHeader);
        auto location = visible_header(reply->head, "location");
        auto target = location ? resolve_url(reply->head.url, *location) : std::nullopt;
        if (target) {
            auto from = parse_url(reply->head.url);
            if (from && from->scheme == "https" && !is_allowed_redirect_target(*target))
                return ReachError::other(std::string(kHttpsRefusedText));
            auto next = download_request(*target);
            if (!next) return ReachError::other(next.error().message);
            sent = send(std::move(*next), scope, false);
            if (auto* storage_reply = std::get_if<Reply>(&sent); storage_reply && token)
                attach_completion_token(storage_reply->head.extensions, std::move(*token));
        }
    }

    if (std::holds_alternative<StopSeen>(sent)) return StopSeen{};
    if (auto* error = std::get_if<HttpError>(&sent)) {
        if (!error->is_redirect() && (error->is_connect() || error->is_timeout()) &&
            completion_token_origin_check(scope, fallback))
            return fallback_attempt(*fallback, scope);
        if (error->kind == HttpErrorKind::builder) return http_request_error(*error, &scope);
        return ReachError::unreachable(describe_http_error(*error, "download request/redirect", &scope));
    }
    return std::move(std::get<Reply>(sent));
}

// The storage host could not be reached: the same file from the catalog
// origin itself, its redirects held back.
Attempt TransferTask::fallback_attempt(const std::string& fallback, RequestScope& scope) {
    std::string storage_label = host_or(last_redirect_target(scope), "storage host");
    std::string fallback_label = host_or(fallback, host_or(run_.catalog_base, "catalog service"));
    auto request = download_request(fallback);
    if (!request) return ReachError::other(request.error().message);
    Sent sent = send(std::move(*request), scope, true);
    if (std::holds_alternative<StopSeen>(sent)) return StopSeen{};
    if (auto* error = std::get_if<HttpError>(&sent)) {
        if (error->kind == HttpErrorKind::builder) return http_request_error(*error, &scope);
        std::string reason = describe_reach_error(ReachError::unreachable(describe_http_error(*error, "website download")));
        return ReachError::other("Could not reach " + storage_label + ". The fallback also failed: " + reason +
                                 ". Check your proxy and trusted certificates.");
    }
    Reply& reply = std::get<Reply>(sent);
    int status = reply.head.status;
    if (status == 200 || status == 206 || status == 416) return std::move(reply);
    return ReachError::other("Could not reach " + storage_label + ". The fallback at " + fallback_label +
                             " returned HTTP " + std::to_string(status) + ". Check your proxy or allow " +
                             storage_label + ".");
}

std::optional<TransferOutcome> TransferTask::wait_for_retry(std::uint64_t delay_seconds) {
    SteadyInstant deadline = run_.clock.now() + std::chrono::seconds(delay_seconds);
    while (true) {
        if (auto stop = requested_stop()) return stop;
        SteadyInstant now = run_.clock.now();
        if (now >= deadline) return std::nullopt;
        run_.clock.sleep(std::min<std::chrono::milliseconds>(
            kTick, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

// A request or body error: the job fails with its cause while the catalog
// still answers, and goes offline (for the offline watcher) when it does not.
TransferOutcome TransferTask::handle_request_failure(const ReachError& error) {
    if (!find_job(manager_, id_)) return {TransferEnd::gone};
    bool reachable = error.kind == ReachError::Kind::other ||
                     probe_reachable(manager_.egress, job_.url, EgressKind::serve_check, "reachability");
    if (apply_requested_stop(manager_, id_)) return stopped(false);
    if (reachable) return fail(describe_reach_error(error));
    set_job_state(manager_, id_, JobState::offline);
    return {TransferEnd::offline};
}

// The reply's kind says what becomes of the job. Only a whole or partial
// file goes on to its body, and not even that when the shared store already
// holds the file.
TransferOutcome TransferTask::accept(Reply reply, ReplyKind kind) {
    const HttpResponse& head = reply.head;
    keep_completion_token(manager_, id_,
                          head.extensions.completion_token ? std::optional(head.extensions.completion_token->text)
                                                           : std::nullopt);
    switch (kind) {
        case ReplyKind::busy:
        case ReplyKind::refused:
            return fail(http_status_failure_text(head, run_.clock.wall()));
        case ReplyKind::start_over:
            // Once in a task: a second such reply is refused like any
            // other, so that no reply can restart the task without end.
            if (run_.started_over) return fail(http_status_failure_text(head, run_.clock.wall()));
            if (!drop_part_file(manager_, job_)) return stopped(true);
            return {TransferEnd::restart};
        case ReplyKind::too_large:
            return refuse_too_large();
        case ReplyKind::size_mismatch:
            return fail(kSizeMismatchText);
        case ReplyKind::already_whole:
            return finish_already_whole();
        case ReplyKind::not_satisfiable:  // "server answered 416"
            if (!drop_part_file(manager_, job_)) return stopped(true);
            return fail(http_status_failure_text(head, run_.clock.wall()));
        case ReplyKind::whole:
        case ReplyKind::partial:
            break;
    }
    if (store_lock_ && !path_exists(job_.part_path) &&
        copy_shared_blob_task(store_lock_->first, job_.expected_sha256, job_.part_path))
        return take_stored_blob();
    if (kind == ReplyKind::partial) {
        take_partial(head);
    } else if (auto end = take_whole(head)) {
        return *end;
    }
    return write_reply_body(reply.transfer);
}

// The job fails and its partial file goes; a partial file that stays is the
// reason given instead, since the job cannot run again until it is gone.
TransferOutcome TransferTask::refuse_too_large() {
    if (!remove_part_file_or_fail(manager_, job_)) return stopped(true);
    return fail(kTooLargeText);
}

// A 416 to a partial file as long as the whole: once flushed, it goes to its
// check.
TransferOutcome TransferTask::finish_already_whole() {
    auto part = open_private_file(job_.part_path, {.write = true});
    std::optional<Error> file_error;
    if (!part) {
        file_error = part.error();
    } else if (auto facts = file_facts(part->get()); !facts || !facts->regular) {
        file_error = Error{std::string(kUnsafePathText)};
    } else if (auto flushed = flush_to_disk(part->get()); !flushed) {
        file_error = flushed.error();
    }
    return finish_body(file_error);
}

// A 200. When it answers a ranged request the partial file goes: a file with
// another etag waits in hashResume, else the whole file is fetched from
// byte 0. A partial file that stays fails the job, since the body would be
// appended to it. None when the body is to be written.
std::optional<TransferOutcome> TransferTask::take_whole(const HttpResponse& head) {
    std::optional<std::string> new_etag = visible_header(head, "etag");
    if (part_size_ > 0) {
        if (!remove_part_file_or_fail(manager_, job_)) return stopped(true);
        if (job_.etag && new_etag && *job_.etag != *new_etag) {
            std::uint64_t cleared = part_size_;
            update_job(manager_, id_, /*forced=*/true,
                       [&](Job& job) {
                           job.state = JobState::hash_resume;
                           job.cleared_bytes = cleared;
                           job.bytes_done = 0;
                           job.etag.reset();
                           job.bytes_verified_on_disk = false;
                       });
            return stopped(true);
        }
        part_size_ = 0;
        update_job(manager_, id_, /*forced=*/true,
                   [](Job& job) {
                       job.bytes_done = 0;
                       job.resumable = false;
                       job.resumed_at_pct.reset();
                   });
    }
    bool accepts_ranges = head.header("accept-ranges") == std::optional<std::string_view>("bytes");
    update_job(manager_, id_, /*forced=*/true,
               [&](Job& job) {
                   job.etag = new_etag;
                   record_stated_total(job, head.content_length);
                   job.resumable = job.resumable || accepts_ranges;
               });
    return std::nullopt;
}

// A 206 that continues the partial file: the job is resumable, takes the
// reply's etag when it has one and, after an interruption, notes where it
// resumed.
void TransferTask::take_partial(const HttpResponse& head) {
    std::optional<std::string> new_etag = visible_header(head, "etag");
    std::optional<std::uint32_t> resumed_at_pct;
    if (job_.bytes_total && *job_.bytes_total > 0) {
        double pct = std::floor(static_cast<double>(part_size_) / static_cast<double>(*job_.bytes_total) * 100.0);
        resumed_at_pct = static_cast<std::uint32_t>(std::clamp(pct, 0.0, 4294967295.0));
    }
    update_job(manager_, id_, /*forced=*/true,
               [&](Job& job) {
                   job.resumable = true;
                   if (new_etag) job.etag = new_etag;
                   if (was_interrupted_) job.resumed_at_pct = resumed_at_pct;
                   record_stated_total(job, head.content_length);
               });
}

// The confirmed size stays; a job without one takes the reply's stated
// length past the offset its body starts at.
void TransferTask::record_stated_total(Job& job, std::optional<std::uint64_t> length) const {
    if (!length || job_.bytes_total) return;
    std::uint64_t from = part_size_;
    job.bytes_total = from + *length < from ? std::numeric_limits<std::uint64_t>::max() : from + *length;
}

// The job is getting its file: the part file is checked again, opened for
// appending and given the body.
TransferOutcome TransferTask::write_reply_body(HttpTransfer& transfer) {
    set_job_state(manager_, id_, JobState::getting);
    update_job(manager_, id_, /*forced=*/false, [](Job& job) { job.fail_reason.reset(); });

    fs::path models = models_dir(manager_);
    if (!final_path_is_inside_models(models, job_)) return fail(kUnsafePathText);
    if (auto folder = ensure_models_folder(models); !folder) return fail(folder.error().message);
    auto part = open_private_file(job_.part_path, {.write = true, .append = true});
    if (!part) return handle_file_error("open", part.error());
    if (auto facts = file_facts(part->get()); !facts || !facts->regular) return fail(kUnsafePathText);
    return write_body(transfer, std::move(*part), part_limit(job_.bytes_total));
}

TransferOutcome TransferTask::write_body(HttpTransfer& transfer, UniqueFd part, std::uint64_t limit) {
    const TransferClock& clock = run_.clock;
    SteadyInstant start = clock.now();
    std::uint64_t written = part_size_;
    ProgressMeter meter(start, written);
    SteadyInstant last_emit = start;
    SteadyInstant last_data = start;
    SteadyInstant read_deadline = start + kReadDeadline;
    std::optional<std::uint64_t> bytes_total = find_job(manager_, id_).and_then([](const Job& job) {
        return job.bytes_total;
    });
    std::string piece;

    while (true) {
        if (stop_requested()) {
            part.reset();
            return requested_stop().value_or(stopped(true));
        }
        piece.clear();
        BodyPoll poll = transfer.wait_body(piece, kTick);
        SteadyInstant now = clock.now();
        switch (poll.state) {
            case BodyPoll::State::pending: {
                if (now < read_deadline) continue;
                read_deadline = now + kReadDeadline;
                if (std::chrono::floor<std::chrono::seconds>(now - last_data) >= kOfflineAfter) {
                    part.reset();
                    update_job(manager_, id_, /*forced=*/true,
                               [&](Job& job) {
                                   job.bytes_done = written;
                                   job.state = JobState::offline;
                               });
                    return {TransferEnd::offline};
                }
                auto listed = find_job(manager_, id_);
                if (listed && listed->state != JobState::stalled) set_job_state(manager_, id_, JobState::stalled);
                continue;
            }
            case BodyPoll::State::error:
                part.reset();
                return handle_request_failure(
                    ReachError::unreachable(describe_http_error(*poll.error, "download body")));
            case BodyPoll::State::end: {
                auto flushed = flush_to_disk(part.get());
                part.reset();
                return finish_body(flushed ? std::nullopt : std::optional(flushed.error()));
            }
            case BodyPoll::State::data: break;
        }

        last_data = now;
        read_deadline = now + kReadDeadline;
        if ((limit > written ? limit - written : 0) < piece.size()) {
            part.reset();
            return refuse_too_large();
        }
        if (auto wrote = write_all(part.get(), piece); !wrote) {
            part.reset();
            return handle_file_error("write", wrote.error());
        }
        written += piece.size();

        ProgressFigures figures = meter.add(now, written, bytes_total);
        if (now - last_emit >= kPublishEvery || (bytes_total && written >= *bytes_total)) {
            last_emit = now;
            update_job(manager_, id_, /*forced=*/false,
                       [&](Job& job) {
                           job.state = JobState::getting;
                           job.bytes_done = written;
                           job.speed_bps = figures.speed_bps;
                           job.eta_seconds = figures.eta_seconds;
                           job.eta_withheld = figures.eta_withheld;
                           job.bytes_verified_on_disk = true;
                       });
        }
    }
}

TransferOutcome TransferTask::handle_file_error(std::string_view operation, const Error& error) {
    if (is_disk_full(error)) {
        set_job_state(manager_, id_, JobState::disk_full);
        return {TransferEnd::disk_full};
    }
    return fail("couldn't " + std::string(operation) + " the file: " + error.message);
}

TransferOutcome TransferTask::finish_body(const std::optional<Error>& file_error) {
    if (file_error) return handle_file_error("save", *file_error);
    std::uint64_t size = file_size_or_zero(job_.part_path);
    auto updated = update_job(manager_, id_, /*forced=*/true, [&](Job& job) { job.bytes_done = size; });
    if (updated && updated->bytes_total && size < *updated->bytes_total) return fail(kConnectionBrokeText);
    return {TransferEnd::complete};
}

// The part file was filled from the shared store: the reply's body is not
// needed, and the whole file goes on to its check.
TransferOutcome TransferTask::take_stored_blob() {
    take_completion_token(manager_, id_);
    if (auto stop = requested_stop()) return *stop;
    std::uint64_t size = file_size_or_zero(job_.part_path);
    update_job(manager_, id_, /*forced=*/true, [&](Job& job) {
        job.bytes_done = size;
        job.bytes_total = size;
        job.bytes_verified_on_disk = true;
    });
    return {TransferEnd::complete};
}

}  // namespace

TransferClock system_transfer_clock() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
            [] { return std::chrono::system_clock::now(); }};
}

TransferOutcome download_job(const TransferRun& run) {
    auto job = find_job(run.manager, run.job_id);
    if (!job) return {TransferEnd::gone};
    return TransferTask(run, std::move(*job)).run();
}

}  // namespace norl
