#pragma once
// The report to the catalog service that a download arrived intact: the
// completion token the catalog handed out with its redirect, the file's
// digest and its size, posted once per verification and forgotten. It is
// sent only while the manager holds a completion-report setting (the
// catalog's base URL and a consent switch); this program never fills one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "download/download_job.h"

namespace norl {

struct DownloadManager;
struct EgressHandle;

struct CompletionReportSetting {
    std::string base_url;
    std::function<bool()> consent;  // asked right before sending
};

struct CompletionReport {
    std::string url;
    std::string body;  // compact JSON, keys sorted
};

// The report for a verified managed download, or none when any of its
// conditions fails (token, digests, size, origin, URL shape).
std::optional<CompletionReport> completion_report_for(const std::string& base_url, const Job& job,
                                                      const std::optional<std::string>& token,
                                                      const CheckResult& check);

// Builds the report and, when the consent switch allows it, posts it on a
// detached thread. Nothing it does changes a job.
void report_download_completion(const DownloadManager& manager, const Job& job,
                                const std::optional<std::string>& token, const CheckResult& check);

// The request itself: refused unless the URL may be reached, recorded in the
// egress log before it is sent, 15 s for the whole exchange. The reply's
// body, or why there is none.
Result<std::string> post_completion_report(const EgressHandle& egress, const CompletionReport& report);

// Splits at the first "/"; none without one.
std::optional<std::pair<std::string, std::string>> split_two_segments(std::string_view text);
// "%" must be followed by two hexadecimal digits; the bytes must be UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// Keeps ASCII letters, digits and "-_.!~*'()"; every other byte as "%XX".
std::string percent_encode_segment(std::string_view text);

}  // namespace norl
