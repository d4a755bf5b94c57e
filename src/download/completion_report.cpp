#include "download/completion_report.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/json.h"
#include "core/utf8.h"
#include "download/download_manager.h"
#include "net/redirect_policy.h"
#include "net/shared_client.h"
#include "net/url.h"
#include "platform/thread_start.h"

namespace norl {
namespace {

constexpr std::string_view kDownloadsPath = "/api/downloads/";
constexpr std::string_view kCompletionsPath = "/api/download-completions/";
constexpr auto kReportLimit = std::chrono::seconds(15);
constexpr std::size_t kReplyLimit = 1 << 20;

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// Callers check is_ascii_hex_digit first; any other letter would give a value outside 0 to 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// The file arrived as the catalog pinned it and was counted whole.
bool verified_whole(const Job& job, const CheckResult& check) {
    // All of these must hold: a well-formed actual digest, a managed job, a matched verdict, an
    // expected digest equal after lower-casing to the actual digest as it stands, at least one
    // hashed byte, and a hashed count equal to bytes_total when that is known (999 hashed of 1000
    // fails).
    if (!check.actual_sha256 || !is_hex_digest(*check.actual_sha256)) return false;
    if (!job.managed || check.verdict != CheckVerdict::matched) return false;
    if (!job.expected_sha256 || ascii_lower(*job.expected_sha256) != *check.actual_sha256) return false;
    if (check.bytes_hashed == 0) return false;
    return !job.bytes_total || *job.bytes_total == check.bytes_hashed;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_two_segments(std::string_view text) {
    // Only the first "/" splits, so "a/b/c" gives "a" and "b/c".
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // Two characters must follow "%": "%41" gives "A", while "%4" at the end or "%G1" gives
        // none; "+" stays "+".
        if (i + 2 >= text.size()) return std::nullopt;
        if (!is_ascii_hex_digit(text[i + 1]) || !is_ascii_hex_digit(text[i + 2])) return std::nullopt;
        bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    // Checked on the decoded bytes, so a lone "%FF", which decodes to one invalid byte, gives
    // none.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// Keeps a wider set than the plan URL's encoder, "!*'()" included; "a b" becomes "a%20b", and a
// "/" inside a decoded file segment becomes "%2F".
std::string percent_encode_segment(std::string_view text) {
    constexpr std::string_view kKept = "-_.!~*'()";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char byte : text) {
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          kKept.find(static_cast<char>(byte)) != std::string_view::npos;
        if (kept) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 0xf];
        }
    }
    return encoded;
}

std::optional<CompletionReport> completion_report_for(const std::string& base_url, const Job& job,
                                                      const std::optional<std::string>& token,
                                                      const CheckResult& check) {
    if (!token || token->empty() || !verified_whole(job, check)) return std::nullopt;
    auto job_url = parse_url(job.url);
    auto base = parse_url(base_url);
    if (!job_url || !base || origin_differs(*job_url, *base)) return std::nullopt;
    if (!job_url->path.starts_with(kDownloadsPath)) return std::nullopt;
    auto segments = split_two_segments(std::string_view(job_url->path).substr(kDownloadsPath.size()));
    if (!segments) return std::nullopt;
    auto artifact = percent_decode(segments->first);
    auto file = percent_decode(segments->second);
    if (!artifact || artifact->empty() || !file || file->empty()) return std::nullopt;

    // Trailing slashes of the base path are removed, so a base path ending in "/root/" gives
    // "/root/api/download-completions/..." with no double slash.
    std::string base_path = base->path;
    while (base_path.ends_with('/')) base_path.pop_back();
    auto url = url_with_path(base_url, base_path + std::string(kCompletionsPath) + percent_encode_segment(*artifact) +
                                           "/" + percent_encode_segment(*file));
    if (!url) return std::nullopt;
    Json body;
    body["completionToken"] = *token;
    body["sha256"] = *check.actual_sha256;
    // The size is the hashed count, which verified_whole already tied to bytes_total when that was
    // known.
    body["sizeBytes"] = check.bytes_hashed;
    return CompletionReport{std::move(*url), dump_compact(body)};
}

void report_download_completion(const DownloadManager& manager, const Job& job,
                                const std::optional<std::string>& token, const CheckResult& check) {
    auto setting = manager.shared->completion_report.get();
    if (!setting) return;
    auto report = completion_report_for(setting->base_url, job, token, check);
    // A missing consent function counts as a refusal; consent is asked last, only once a report
    // has been built.
    if (!report || !setting->consent || !setting->consent()) return;
    // Fire and forget: a report that cannot be sent, or whose thread cannot
    // start, changes nothing.
    auto sender = start_thread([egress = manager.egress, report = std::move(*report)] {
        ignore_failure(post_completion_report(egress, report));
    });
    if (sender) sender->detach();
}

Result<std::string> post_completion_report(const EgressHandle& egress, const CompletionReport& report) {
    if (!is_allowed_redirect_target(report.url)) return fail("the completion report URL is not allowed");
    LoggedRequest logged = TRY(logged_request(egress, report.url, EgressKind::download, "download complete"));
    logged.request.method = "POST";
    logged.request.headers.push_back({"content-type", "application/json"});
    logged.request.body = report.body;
    logged.request.timeout = kReportLimit;
    RequestScope scope = RequestScope::with_redirect_target();
    HttpTransfer transfer = logged.send(&scope);
    auto reply = read_whole_reply(transfer, kReplyLimit);
    // Transport failures and non-2xx statuses both come back as describe_reach_error text; a 2xx
    // reply's body is returned even when it is empty.
    if (!reply) return fail(describe_reach_error(http_request_error(reply.error())));
    if (reply->head.status < 200 || reply->head.status > 299)
        return fail(describe_reach_error(
            ReachError{ReachError::Kind::status, {}, static_cast<std::uint16_t>(reply->head.status)}));
    return std::move(reply->body);
}

}  // namespace norl
