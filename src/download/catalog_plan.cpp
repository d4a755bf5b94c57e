/*
 * Reads a catalog plan's JSON into a CatalogArtifact and turns a ready artifact into a pinned GGUF
 * download. read_catalog_artifact takes readiness from the serve object only when neither the
 * plan, its canonical state nor the serve object is marked degraded. It then reads the files,
 * keeping their URLs only under a ready plan, and picks one GGUF file by quant rank.
 * pinned_gguf_download refuses the artifact unless it is ready and the chosen file is GGUF with a
 * hex digest, a nonzero size, no scan flag and an acceptable URL. A missing or mistyped member
 * reads as absent rather than failing the read.
 */
#include "download/catalog_plan.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "core/digest.h"
#include "core/json.h"
#include "download/license_label.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace norl {
namespace {

constexpr std::string_view kServeCheckStale = "SERVE_CHECK_STALE";
constexpr std::string_view kDownloadCheckUnavailable = "DOWNLOAD_CHECK_UNAVAILABLE";

// Used in place of a top-level value that is not an object, so every member lookup on it finds
// nothing.
const Json kNoKeys = Json::object();

// A member of an object, or null when the object lacks it or is no object.
const Json& member(const Json& object, const char* key) {
    // A function-local static, so the reference returned for a missing member stays valid after
    // the call.
    static const Json kAbsent;
    if (!object.is_object()) return kAbsent;
    auto it = object.find(key);
    return it == object.end() ? kAbsent : *it;
}

// Unlike member, this tells a member set to null apart from one left out, and serve_readiness
// depends on that difference.
bool has_member(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

bool text_is(const Json& object, const char* key, std::string_view text) {
    const Json& value = member(object, key);
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_true(const Json& object, const char* key) {
    const Json& value = member(object, key);
    return value.is_boolean() && value.get<bool>();
}

bool is_false(const Json& object, const char* key) {
    const Json& value = member(object, key);
    return value.is_boolean() && !value.get<bool>();
}

bool serve_stale(const Json& object) { return text_is(member(object, "serve_verdict"), "freshness", "stale"); }

bool flags_degraded(const Json& object) {
    return is_true(object, "partial") || is_true(object, "degraded") || is_true(object, "stale") || serve_stale(object);
}

bool status_degraded(const Json& object) {
    static constexpr std::array<std::string_view, 5> kDegradedStatus = {"stale", "partial", "unknown", "degraded",
                                                                         "unconfirmed"};
    // Any of these status words, a degraded flag, readiness "unknown" or unconfirmed set to true
    // marks the object degraded. A missing status marks nothing.
    bool degraded_status = std::ranges::any_of(kDegradedStatus, [&](auto text) { return text_is(object, "status", text); });
    return flags_degraded(object) || degraded_status || text_is(object, "readiness", "unknown") ||
           is_true(object, "unconfirmed");
}

bool canonical_state_degraded(const Json& plan) {
    static constexpr std::array<std::string_view, 4> kDegradedReasons = {
        "search-primary-unavailable", "canonical-snapshot-unavailable", "canonical-state-budget-exhausted",
        "canonical-state-temporarily-unavailable"};
    const Json& state = member(plan, "canonicalState");
    bool reason = std::ranges::any_of(kDegradedReasons, [&](auto text) {
        return text_is(state, "reason", text) || text_is(state, "executionAuthorityReason", text);
    });
    // Either reason field may carry one of the listed reasons, and the snapshot scope counts on
    // its own.
    return reason || text_is(state, "scope", "canonical-postgres-snapshot-unavailable");
}

// The serve object's own answer, once nothing marks it degraded.
Readiness serve_readiness(const Json& serve) {
    if (const Json& stated = member(serve, "readiness"); stated.is_string()) {
        // A stated readiness wins only when enum_from_name accepts it. An unrecognised name falls
        // through to the downloadReady fields.
        if (auto readiness = enum_from_name<Readiness>(stated.get_ref<const std::string&>())) return *readiness;
    }
    const Json& hosting = member(serve, "hosting");
    // The first of these keys that is present decides, even when its value is not a boolean. A
    // serve downloadReady of "yes" therefore gives unknown, even if hosting's downloadReady is
    // true.
    const Json* decides = has_member(serve, "downloadReady")       ? &member(serve, "downloadReady")
                          : has_member(hosting, "downloadReady")   ? &member(hosting, "downloadReady")
                          : has_member(serve, "downloadReadyHint") ? &member(serve, "downloadReadyHint")
                                                                   : nullptr;
    if (!decides || !decides->is_boolean()) return Readiness::unknown;
    return decides->get<bool>() ? Readiness::ready : Readiness::blocked;
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    for (const Json& element : list)
        if (element.is_string()) texts.push_back(element.get<std::string>());
    return texts;
}

std::optional<std::string> text_of(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<CatalogFile> read_catalog_file(const Json& entry, bool plan_ready) {
    CatalogFile file;
    file.path = text_of(entry, "path").value_or("");
    if (file.path.empty()) return std::nullopt;
    // A digest is kept only when it is exactly 64 characters, and it is lowercased. Whether it is
    // hex is checked later, by pinned_gguf_download.
    if (auto digest = text_of(entry, "sha256"); digest && digest->size() == 64) file.sha256 = ascii_lower(*digest);
    file.download_url = text_of(entry, "downloadUrl");
    if (!file.download_url) file.download_url = text_of(entry, "verifiedDownloadUrl");
    const Json& size = member(entry, "sizeBytes");
    // Only an unsigned integer is taken, so a negative, fractional or text size is ignored.
    if (size.is_number_unsigned()) file.size_bytes = size.get<std::uint64_t>();
    file.format = text_of(entry, "format").value_or("");
    // A URL survives only when the plan is ready and the file's own entry is not degraded. The
    // entry must also not have downloadReady set to false or readiness set to "blocked".
    bool url_stays = plan_ready && !status_degraded(entry) && !is_false(entry, "downloadReady") &&
                     !text_is(entry, "readiness", "blocked");
    if (!url_stays) file.download_url.reset();
    // Any scanLabel that is not null flags the file, whatever its value.
    file.scan_flagged = text_is(entry, "scanState", "flagged") || (has_member(entry, "scanLabel") &&
                                                                  !member(entry, "scanLabel").is_null());
    return file;
}

bool is_gguf(const CatalogFile& file) { return equals_ignoring_ascii_case(file.format, "gguf"); }

// The plan's URL is fetched as given and kept in the job, so it must pass
// the rule every redirect target passes (https, or plain http on loopback
// only) and carry no user name or password: the client would send them and
// downloads.json would keep them.
bool is_ready_download_url(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && !parsed->has_user_info && is_allowed_redirect_target(url);
}

}  // namespace

Result<CatalogArtifact> read_catalog_artifact(std::string_view body) {
    // Only a parse failure fails the call; any other shape of plan still yields an artifact.
    auto parsed = TRY(parse_json(body, /*allow_duplicate_keys=*/true));
    const Json& plan = parsed.is_object() ? parsed : kNoKeys;
    const Json& serve = member(plan, "serve");

    bool degraded = true;
    CatalogArtifact artifact;
    artifact.readiness = Readiness::unknown;
    if (serve.is_object() && !status_degraded(plan) && !canonical_state_degraded(plan) && !status_degraded(serve)) {
        degraded = false;
        artifact.readiness = serve_readiness(serve);
    }

    artifact.reason_codes = texts_of(member(serve, "reasonCodes"));
    // The plan's reason codes are used only when the serve object gives none.
    if (artifact.reason_codes.empty()) artifact.reason_codes = texts_of(member(plan, "reasonCodes"));
    if (artifact.readiness == Readiness::unknown) {
        if (serve_stale(plan)) artifact.reason_codes.emplace_back(kServeCheckStale);
        // The stale code is added even when other codes are present. The generic code is added
        // only when the plan is degraded and no other code explains it.
        if (degraded && artifact.reason_codes.empty()) artifact.reason_codes.emplace_back(kDownloadCheckUnavailable);
    }

    const Json& files = member(plan, "files");
    if (files.is_array()) {
        for (const Json& entry : files)
            if (auto file = read_catalog_file(entry, artifact.readiness == Readiness::ready)) artifact.files.push_back(*file);
    }
    bool any_url = std::ranges::any_of(artifact.files, [](const CatalogFile& file) { return file.download_url.has_value(); });
    // A ready plan where no file kept a URL is downgraded, so ready is never reported without a
    // URL to fetch.
    if (artifact.readiness == Readiness::ready && !any_url) {
        artifact.readiness = Readiness::unknown;
        artifact.reason_codes.emplace_back(kDownloadCheckUnavailable);
    }
    artifact.ready = artifact.readiness == Readiness::ready;
    // The choice ignores URLs, so the chosen file may be one whose URL was dropped;
    // pinned_gguf_download then refuses it.
    artifact.chosen = choose_pinned_file(artifact.files);
    if (const Json& described = member(plan, "artifact"); described.is_object())
        artifact.license_label = license_label(described);
    return artifact;
}

// Lower pairs rank better, comparing rank first and then size in bytes. Of two q4_k_m files of 4
// and 5 GB, the 4 GB file wins.
std::pair<std::uint32_t, std::uint64_t> quant_rank(const CatalogFile& file) {
    static constexpr std::array<std::string_view, 15> kQuantOrder = {
        "q4_k_m", "q4_k_s", "q4_0", "q4_1", "q5_k_m", "q5_k_s", "q5_0", "q6_k",
        "q8_0",   "iq4",    "q3_k", "q2_k", "f16",    "bf16",   "f32"};
    // A file with none of the listed quants ranks after all of them, but before projector and
    // vocabulary files.
    constexpr std::uint32_t kNoQuant = 50;
    constexpr std::uint32_t kNotAModel = 99;
    std::string path = ascii_lower(file.path);
    if (path.find("mmproj") != std::string::npos || path.find("vocab") != std::string::npos)
        return {kNotAModel, file.size_bytes};
    // Quants are tried in list order, not by their position in the path, and matched as
    // substrings. "x-q8_0.gguf" ranks 8 and "m-q4_k_m.gguf" ranks 0.
    for (std::uint32_t rank = 0; rank < kQuantOrder.size(); ++rank)
        if (path.find(kQuantOrder[rank]) != std::string::npos) return {rank, file.size_bytes};
    return {kNoQuant, file.size_bytes};
}

std::optional<CatalogFile> choose_pinned_file(const std::vector<CatalogFile>& files) {
    const CatalogFile* best = nullptr;
    for (const CatalogFile& file : files) {
        if (!is_gguf(file)) continue;
        if (!best || quant_rank(file) < quant_rank(*best)) best = &file;  // strict: the first of equals stays
    }
    if (!best) return std::nullopt;
    return *best;
}

// Takes the artifact by value so the chosen file's fields can be moved out of it.
Result<PinnedDownload> pinned_gguf_download(std::string_view catalog_id, CatalogArtifact artifact) {
    if (!artifact.chosen) return fail(std::string(kNoPinnedFileText));
    CatalogFile& file = *artifact.chosen;
    // The checks run in a fixed order, so a file that lacks both a digest and a URL reports the
    // digest failure.
    if (!file.sha256 || !is_sha256_hex_any_case(*file.sha256)) return fail(std::string(kNoValidDigestText));
    if (!artifact.ready || !is_gguf(file) || file.size_bytes == 0 || file.scan_flagged)
        return fail(std::string(kNotCheckedGgufText));
    if (!file.download_url || !is_ready_download_url(*file.download_url)) return fail(std::string(kNoDownloadUrlText));
    PinnedDownload pinned;
    pinned.bytes_total = file.size_bytes;
    // The catalog id serves as both program_id and name.
    pinned.program_id = std::string(catalog_id);
    pinned.name = std::string(catalog_id);
    pinned.file_name = std::move(file.path);
    pinned.url = std::move(*file.download_url);
    pinned.expected_sha256 = std::move(*file.sha256);
    pinned.license_label = std::move(artifact.license_label);
    return pinned;
}

}  // namespace norl
