#pragma once
// egress.jsonl: one line per request that leaves the computer, written before
// the request is sent, with secrets redacted. The log only grows.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

enum class EgressKind : std::uint8_t {
    update_check,
    catalog,
    model_request,
    serve_check,
    download,
    fingerprint_lookup,
    crash_report,
    remote_connection,
    public_research,
    always_on,
    run_report,
};

// The name written in the record, such as "serve-check".
std::string_view egress_kind_name(EgressKind kind);
// The kind's fixed description with the detail put in (kinds whose
// description takes no detail ignore it).
std::string egress_what(EgressKind kind, std::string_view detail);

// The host of the URL as it parses, or "unknown host".
std::string url_host_or_unknown(std::string_view url);

// Appends {ts, destination, kind, what} as one compact line. Destination and
// description are redacted first. Fails when the log's folder is not private
// or the line cannot be written; nothing is retried.
Result<void> record_egress(const std::filesystem::path& log_path, std::string_view destination, EgressKind kind,
                           std::string_view detail);

}  // namespace norl
