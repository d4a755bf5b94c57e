#include "download/jobs_file.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "core/json.h"
#include "platform/private_files.h"

namespace norl {
namespace {

constexpr auto kUnforcedSaveGap = std::chrono::seconds(5);
constexpr std::size_t kMaxJobsFileBytes = 64u << 20;

// Readers of single values; false when the JSON value has the wrong type.
bool read_value(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_value(const Json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

bool read_value(const Json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;
    out = value.get<std::uint64_t>();
    return true;
}

bool read_value(const Json& value, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_value(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool read_value(const Json& value, float& out) {
    if (!value.is_number()) return false;
    out = static_cast<float>(value.get<double>());
    return true;
}

bool read_value(const Json& value, JobState& out) {
    auto state = value.is_string() ? job_state_from_name(value.get<std::string>()) : std::nullopt;
    if (!state) return false;
    out = *state;
    return true;
}

bool read_value(const Json& value, CheckVerdict& out) {
    auto verdict = value.is_string() ? check_verdict_from_name(value.get<std::string>()) : std::nullopt;
    if (!verdict) return false;
    out = *verdict;
    return true;
}

bool read_value(const Json& value, CheckResult& out);

template <class T>
bool read_value(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!read_value(value, inner)) return false;
    out = std::move(inner);
    return true;
}

// Writers of single values, in the file's forms.
OrderedJson write_value(const std::string& value) { return value; }
OrderedJson write_value(bool value) { return value; }
OrderedJson write_value(std::uint64_t value) { return value; }
OrderedJson write_value(std::uint32_t value) { return value; }
OrderedJson write_value(JobState state) { return std::string(job_state_name(state)); }
OrderedJson write_value(CheckVerdict verdict) { return std::string(check_verdict_name(verdict)); }

// The shortest decimal that reads back as the same 32-bit value, so 0.1f is
// written as 0.1 and not as its 64-bit widening. A value beyond the 32-bit
// range (only a hand-edited file brings one) is written as the largest
// finite value of its sign, which the reader accepts again.
OrderedJson write_value(float value) {
    if (std::isnan(value)) value = 0.0f;
    if (std::isinf(value)) value = std::copysign(std::numeric_limits<float>::max(), value);
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    double widened = 0.0;
    std::from_chars(text, end, widened);
    return widened;
}

OrderedJson write_value(const CheckResult& value);

template <class T>
OrderedJson write_value(const std::optional<T>& value) {
    return value ? write_value(*value) : OrderedJson(nullptr);
}

// One key of a record: its name, whether a file must carry it, and how it
// is read and written. A record's table lists its keys in written order.
template <class Record>
struct Field {
    const char* key;
    bool required;
    std::function<bool(const Json&, Record&)> read;
    std::function<OrderedJson(const Record&)> write;
};

template <class Record, class T>
Field<Record> field(const char* key, T Record::*member, bool required) {
    return Field<Record>{key, required,
                         [member](const Json& value, Record& record) { return read_value(value, record.*member); },
                         [member](const Record& record) { return write_value(record.*member); }};
}

constexpr bool required = true;
constexpr bool optional = false;

const std::vector<Field<CheckResult>>& check_result_fields() {
    static const std::vector<Field<CheckResult>> fields = {
        field("verdict", &CheckResult::verdict, required),
        field("actualSha256", &CheckResult::actual_sha256, optional),
        field("expectedSha256", &CheckResult::expected_sha256, optional),
        field("bytesHashed", &CheckResult::bytes_hashed, required),
        field("checkedAt", &CheckResult::checked_at, required),
    };
    return fields;
}

const std::vector<Field<Job>>& job_fields() {
    static const std::vector<Field<Job>> fields = {
        field("id", &Job::id, required),
        field("programId", &Job::program_id, required),
        field("name", &Job::name, required),
        field("fileName", &Job::file_name, required),
        field("url", &Job::url, required),
        field("expectedSha256", &Job::expected_sha256, optional),
        field("state", &Job::state, required),
        field("bytesDone", &Job::bytes_done, required),
        field("bytesTotal", &Job::bytes_total, optional),
        field("speedBps", &Job::speed_bps, required),
        field("etaSeconds", &Job::eta_seconds, optional),
        field("etaWithheld", &Job::eta_withheld, required),
        field("resumable", &Job::resumable, required),
        field("bytesVerifiedOnDisk", &Job::bytes_verified_on_disk, required),
        field("strikes", &Job::strikes, required),
        field("resumedAtPct", &Job::resumed_at_pct, optional),
        field("queuedBehind", &Job::queued_behind, optional),
        field("failReason", &Job::fail_reason, optional),
        field("checkProgress", &Job::check_progress, required),
        field("check", &Job::check, optional),
        field("handoff", &Job::handoff, required),
        field("newVersion", &Job::new_version, required),
        field("etag", &Job::etag, optional),
        field("partPath", &Job::part_path, required),
        field("finalPath", &Job::final_path, required),
        field("clearedBytes", &Job::cleared_bytes, optional),
        field("libraryModelId", &Job::library_model_id, optional),
        field("managed", &Job::managed, optional),
        field("createdAt", &Job::created_at, required),
        field("updatedAt", &Job::updated_at, required),
        field("licenseLabel", &Job::license_label, optional),
        field("scanFlagged", &Job::scan_flagged, optional),
    };
    return fields;
}

// A record is an object with its keys in any order (unknown keys skipped),
// or an array of its values in key order. Keys left out keep the record's
// defaults unless they are required.
template <class Record>
bool read_record(const Json& value, const std::vector<Field<Record>>& fields, Record& record) {
    std::vector<bool> seen(fields.size(), false);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (key != fields[i].key) continue;
                if (!fields[i].read(member, record)) return false;
                seen[i] = true;
            }
        }
    } else if (value.is_array()) {
        if (value.size() > fields.size()) return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields[i].read(value[i], record)) return false;
            seen[i] = true;
        }
    } else {
        return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return false;
    return true;
}

template <class Record>
OrderedJson write_record(const Record& record, const std::vector<Field<Record>>& fields) {
    OrderedJson object = OrderedJson::object();
    for (const auto& field : fields) object[field.key] = field.write(record);
    return object;
}

bool read_value(const Json& value, CheckResult& out) { return read_record(value, check_result_fields(), out); }

OrderedJson write_value(const CheckResult& value) { return write_record(value, check_result_fields()); }

bool read_value(const Json& value, Job& out) { return read_record(value, job_fields(), out); }

bool read_value(const Json& value, std::vector<Job>& out) {
    if (!value.is_array()) return false;
    out.clear();
    for (const Json& element : value) {
        Job job;
        if (!read_value(element, job)) return false;
        out.push_back(std::move(job));
    }
    return true;
}

// The file's root: {schemaVersion, jobs}. The version is read and ignored.
struct Persisted {
    std::uint32_t schema_version = 1;
    std::vector<Job> jobs;
};

const std::vector<Field<Persisted>>& persisted_fields() {
    static const std::vector<Field<Persisted>> fields = {
        {"schemaVersion", optional,
         [](const Json& value, Persisted& record) { return read_value(value, record.schema_version); },
         [](const Persisted& record) { return write_value(record.schema_version); }},
        {"jobs", optional, [](const Json& value, Persisted& record) { return read_value(value, record.jobs); },
         [](const Persisted& record) {
             OrderedJson jobs = OrderedJson::array();
             for (const Job& job : record.jobs) jobs.push_back(write_record(job, job_fields()));
             return jobs;
         }},
    };
    return fields;
}

}  // namespace

std::string job_list_to_text(const std::vector<Job>& jobs) {
    return dump_pretty(write_record(Persisted{1, jobs}, persisted_fields()));
}

Result<std::vector<Job>> job_list_from_text(std::string_view text) {
    auto root = TRY(parse_json(text));
    Persisted persisted;
    if (!read_record(root, persisted_fields(), persisted)) return fail("downloads.json does not hold a job list");
    return persisted.jobs;
}

std::vector<Job> read_download_jobs(const std::filesystem::path& file) {
    auto text = read_private_file(file, kMaxJobsFileBytes);
    if (!text) return {};
    return job_list_from_text(*text).value_or(std::vector<Job>{});
}

void save_download_jobs(JobStore& store, bool forced) {
    auto now = std::chrono::steady_clock::now();
    if (!forced && store.last_save_attempt && now - *store.last_save_attempt <= kUnforcedSaveGap) return;
    // A failed save leaves the previous file in place; the next save writes
    // the whole list again.
    (void)atomic_write(store.file, job_list_to_text(store.jobs));
    store.last_save_attempt = std::chrono::steady_clock::now();
}

}  // namespace norl
