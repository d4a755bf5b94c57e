/*
 * Builds and appends one JSON line per outgoing request. The kind table supplies each kind's name
 * and description, and egress_what fills the description's slot with the caller's detail.
 * record_egress redacts destination and description, serializes the record, and appends it under a
 * process-wide lock.
 */
#include "net/egress_log.h"

#include <iterator>
#include <mutex>

#include "core/enum_names.h"
#include "core/json.h"
#include "core/time_text.h"
#include "net/redaction.h"
#include "net/url.h"
#include "platform/private_files.h"

namespace norl {
namespace {

// Indexed by the numeric value of EgressKind, so the rows must follow the enum's order.
struct KindText {
    std::string_view name;
    std::string_view what;  // "{}" marks where the detail goes
};

constexpr KindText kKinds[] = {
    {"update-check", "update check (\u201cnewer than {}?\u201d)"},
    {"catalog", "the model list"},
    {"model-request", "a model request or its status (no chat text)"},
    {"serve-check", "checking a download will work ({})"},
    {"download", "downloading {}"},
    {"fingerprint-lookup", "a file\u2019s fingerprint, to find it in the catalog"},
    {"crash-report", "a crash report you chose to send ({})"},
    {"remote-connection", "your paired computer: {}"},
    {"public-research", "a public source URL you approved (no private files or chat)"},
    {"always-on", "your always-on box: {}"},
    {"run-report", "how a local model ran: {}"},
};
// Stops the build when the table and EgressKind no longer match one row per value.
static_assert(declares_values_below<EgressKind, std::size(kKinds)>(), "every kind needs its texts, in order");

// Keeps lines of this process whole; held only around open, write, close.
std::mutex egress_lock;

}  // namespace

// There is no range check; kind must be one of the declared values.
std::string_view egress_kind_name(EgressKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string egress_what(EgressKind kind, std::string_view detail) {
    std::string what(kKinds[static_cast<std::size_t>(kind)].what);
    // Only the first "{}" is replaced. For download with detail "model.bin" the result is
    // "downloading model.bin"; kinds without a slot come back unchanged.
    if (auto slot = what.find("{}"); slot != std::string::npos) what.replace(slot, 2, detail);
    return what;
}

std::string url_host_or_unknown(std::string_view url) {
    auto parsed = parse_url(url);
    // A URL that parses but has an empty host also gives "unknown host".
    return parsed && !parsed->host.empty() ? parsed->host : "unknown host";
}

Result<void> record_egress(const std::filesystem::path& log_path, std::string_view destination, EgressKind kind,
                           std::string_view detail) {
    // The folder is made private, or the call fails, before any record is built or written; a bare
    // file name skips this.
    if (log_path.has_parent_path()) TRY(ensure_private_dir(log_path.parent_path()));
    OrderedJson record = OrderedJson::object();
    record["ts"] = now_utc_text();
    record["destination"] = redact(destination);
    record["kind"] = egress_kind_name(kind);
    record["what"] = redact(egress_what(kind, detail));
    // The line is built before the lock is taken, so the lock covers only the open, write and
    // close.
    std::string line = dump_compact(record) + "\n";

    std::lock_guard lock(egress_lock);
    // The file is opened for append for each record and closed when log goes out of scope.
    UniqueFd log = TRY(open_private_file(log_path, {.write = true, .append = true}));
    return write_all(log.get(), line);
}

}  // namespace norl
