/*
 * Selects and sums the pass and fail entries in a request's "evidence" array that apply to one arm
 * and task, then turns them into the arm's evidence tier and display facts. evidence_matches
 * filters entries by arm, tier, counts, scope and match level. sum_level keeps the lowest-rank
 * matches of one scope and level and folds them through add_entry. aggregate_evidence tries scopes
 * and levels from most to least specific and returns the first sum with weight. assess_evidence
 * runs that per tier to choose between own, checked and reported results, and arm_facts
 * re-aggregates the chosen tier and adds tryout, cost and plan-share facts.
 */
#include "model_gateway/automode/core/evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model_gateway/automode/core/explanation_texts.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

// The largest whole number a double holds exactly; install counts above it are refused.
constexpr double kLargestExactWhole = 9007199254740991.0;
constexpr std::uint32_t kHighestRank = std::numeric_limits<std::uint32_t>::max();

bool is_whole(double value) { return std::floor(value) == value; }

// A missing rank reads as 1, zero or negative as 0, and huge values clamp to the highest rank;
// fractions are cut off, so 2.7 gives 2.
std::uint32_t entry_rank(const Json& entry) {
    auto rank = json_number(entry, "rank");
    if (!rank) return 1;
    if (*rank <= 0) return 0;
    if (*rank >= static_cast<double>(kHighestRank)) return kHighestRank;
    return static_cast<std::uint32_t>(*rank);
}

bool has_size(const Json& entry) { return json_nonempty_text(entry, "size").has_value(); }

// Exactly 64 characters of digits and lowercase a to f; an uppercase digest is refused.
bool is_sha256_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Results reported by other computers count only in whole numbers from
// enough computers with the same hardware, model file and runtime.
bool reported_entry_usable(const Json& entry, const Json& request, double passes, double fails) {
    // At least 20 installs, and passes plus fails cannot exceed installs: 25 installs with 10
    // passes and 12 fails is usable, while 20 passes and 6 fails is not.
    auto installs = json_number(entry, "installs");
    if (!installs || *installs < 20 || *installs > kLargestExactWhole) return false;
    if (!is_whole(*installs) || !is_whole(passes) || !is_whole(fails) || passes + fails > *installs) return false;
    auto hardware = json_nonempty_text(entry, "hardwareClass");
    // A request without a hardwareClass gives null, which never equals the entry's string, so the
    // entry is refused.
    if (!hardware || json_member(request, "hardwareClass") != *hardware) return false;
    const Json& digest = json_member(entry, "sha256");
    if (!is_sha256_text(digest) || digest != json_member(request, "sha256")) return false;
    // runtimeVersion is compared as whole JSON values, so an entry and a request that both lack it
    // also match.
    return json_member(entry, "runtimeVersion") == json_member(request, "runtimeVersion");
}

// Only task_and_size accepts sized entries, and only when the request has a non-empty size facet;
// the other levels refuse sized entries. Family level lets "tests" evidence count for a
// "code-write" request, and a missing task on either side falls into "world".
bool level_matches(const Json& entry, const Json& request, MatchLevel level) {
    Json task = json_text_or_null(request, "taskType");
    switch (level) {
        case MatchLevel::task_and_size: {
            auto size = json_nonempty_text(json_member(request, "facets"), "size");
            return size && json_text_or_null(entry, "taskType") == task && json_member(entry, "size") == *size;
        }
        case MatchLevel::task:
            return json_text_or_null(entry, "taskType") == task && !has_size(entry);
        case MatchLevel::family:
            return task_family(json_text_field(entry, "taskType")) == task_family(json_text_field(request, "taskType")) &&
                   !has_size(entry);
    }
    // Reached only for a level value outside the enumerators.
    return false;
}

// Entries without an epoch are never stale; otherwise the epoch must equal the arm's as a JSON
// value.
bool stale_epoch(const Json& entry, const Json& arm) {
    const Json& epoch = json_member(entry, "epoch");
    return !epoch.is_null() && epoch != json_member(arm, "epoch");
}

bool is_fresh(const Json& entry, const Json& arm) {
    // Fresh means current epoch, not migrated and rank at most 2; a missing rank counts as 1 and
    // so is fresh.
    return !stale_epoch(entry, arm) && !json_flag(entry, "migrated") && entry_rank(entry) <= 2;
}

// Checks only the shape: digits, with dashes at positions 4 and 7. It does not check whether the
// month or day exists. That fixed shape lets add_entry compare days as text.
bool is_day_text(const std::string& text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash_place = i == 4 || i == 7;
        if (dash_place ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

void add_entry(EvidenceSum& sum, const Json& entry, const Json& arm, const std::string& tier,
               const std::string& default_label) {
    double passes = json_number_field(entry, "passes", 0);
    double fails = json_number_field(entry, "fails", 0);
    // Results from an older identity of the arm, or carried over, count half.
    double weight = std::pow(0.95, std::max(json_number_field(entry, "age", 0), 0.0));
    if (stale_epoch(entry, arm) || json_flag(entry, "migrated")) weight /= 2;
    sum.weighted_passes += weight * passes;
    sum.weighted_fails += weight * fails;
    // Raw counts stay unweighted; arm_facts shows them as wins and seen.
    sum.raw_passes += passes;
    sum.raw_fails += fails;
    if (is_fresh(entry, arm)) {
        sum.fresh_seen += passes + fails;
        sum.fresh_passes += passes;
    }
    std::string day = json_text_field(entry, "lastDay");
    // Fixed-width day text sorts in time order, so the greatest string is the latest day;
    // malformed days are ignored.
    if (is_day_text(day) && (!sum.last_day || day > *sum.last_day)) sum.last_day = day;
    if (tier == "checked") {
        // When several checked entries carry an attestation, the last one in array order wins.
        if (auto attestation = json_nonempty_text(entry, "attestation")) sum.attestation = attestation;
    }
    // Installs add up across every counted entry, giving the reported total shown to the user.
    if (tier == "reported") sum.installs += json_number_field(entry, "installs", 0);
    // Each entry overwrites the label, so the sum keeps the last counted entry's label or the
    // default.
    sum.label = json_nonempty_text(entry, "label").value_or(default_label);
}

// The sum of one scope and level: only the entries of the lowest rank count.
EvidenceSum sum_level(const Json& arm, const Json& request, const std::string& tier, const std::string& scope,
                      MatchLevel level) {
    // Pointers into the request's array; they stay valid only while `request` does.
    std::vector<const Json*> matching;
    for (const Json& entry : json_array_field(request, "evidence")) {
        if (evidence_matches(entry, arm, tier, request, scope, level)) matching.push_back(&entry);
    }
    // With no matches the sum stays empty. Otherwise, with entries of rank 1 and 2 only the rank 1
    // ones count, and the default label is "picks" only when the lowest rank is 2.
    std::uint32_t lowest = 1;
    if (!matching.empty()) {
        lowest = kHighestRank;
        for (const Json* entry : matching) lowest = std::min(lowest, entry_rank(*entry));
    }
    std::string default_label = lowest == 2 ? "picks" : "checks";
    EvidenceSum sum;
    for (const Json* entry : matching) {
        if (entry_rank(*entry) != lowest) continue;
        add_entry(sum, *entry, arm, tier, default_label);
        // Set only when an entry is added, so an empty sum keeps rank 0.
        sum.rank = lowest;
    }
    return sum;
}

bool learning_ignored(const Json& request) {
    // Either learningOff on the request or an "unsure" facet discards all learned evidence.
    return json_flag(request, "learningOff") || json_flag(json_member(request, "facets"), "unsure");
}

// Keeps the matching entry with the greatest lastTryout day, compared as text; `>=` lets the later
// of equal days win, and a missing day reads as empty and sorts first.
const Json* latest_tryout_record(const Json& arm, const Json& request) {
    if (learning_ignored(request)) return nullptr;
    const Json* latest = nullptr;
    std::string latest_day;
    for (const Json& entry : json_array_field(request, "evidence")) {
        if (!tryout_record_matches(arm, request, entry)) continue;
        std::string day = json_text_field(json_member(entry, "lastTryout"), "day");
        if (!latest || day >= latest_day) {
            latest = &entry;
            latest_day = day;
        }
    }
    return latest;
}

// Usable only with a positive whole sample, a non-empty window text and a share between 0 and 1
// inclusive.
bool plan_share_usable(const Json& facts) {
    if (!facts.is_object()) return false;
    auto sample = json_number(facts, "sample");
    auto share = json_number(facts, "share");
    return sample && is_whole(*sample) && *sample > 0 && json_nonempty_text(facts, "window") && share &&
           *share >= 0 && *share <= 1;
}

}  // namespace

// Any other task type, including empty text, falls into "world".
std::string task_family(const std::string& task_type) {
    if (task_type == "tests" || task_type == "build-app" || task_type == "code-write" || task_type == "code-change") {
        return "code";
    }
    if (task_type == "review") return "check";
    if (task_type == "writing" || task_type == "summary" || task_type == "extraction") return "words";
    if (task_type == "reasoning" || task_type == "quick-chat") return "talk";
    return "world";
}

// Tests in order: the entry's armId against the arm's armId (or id), the tier, finite non-negative
// passes and fails, the extra rules for reported entries, the scope (absent means "global"), then
// the match level.
bool evidence_matches(const Json& entry, const Json& arm, const std::string& tier, const Json& request,
                      const std::string& scope, MatchLevel level) {
    const Json& arm_id = json_member(entry, "armId");
    if (!arm_id.is_string() || arm_id.get_ref<const std::string&>() != arm_id_text(arm)) return false;
    if (!json_text_is(entry, "tier", tier)) return false;
    auto passes = json_number(entry, "passes");
    auto fails = json_number(entry, "fails");
    if (!passes || !fails || *passes < 0 || *fails < 0) return false;
    if (tier == "reported" && !reported_entry_usable(entry, request, *passes, *fails)) return false;
    if (json_nonempty_text(entry, "scope").value_or("global") != scope) return false;
    return level_matches(entry, request, level);
}

// The project scope comes before global, and within each scope the levels go from strictest to
// loosest, so a project sum with weight at task level wins over all global entries. Task and size
// needs at least 3 fresh results; with only 2 the search moves on to task level.
EvidenceSum aggregate_evidence(const Json& arm, const Json& request, const std::string& tier) {
    if (learning_ignored(request)) return {};
    std::vector<std::string> scopes;
    if (auto project = json_nonempty_text(request, "projectKey")) scopes.push_back(*project);
    scopes.push_back("global");
    for (const std::string& scope : scopes) {
        for (MatchLevel level : {MatchLevel::task_and_size, MatchLevel::task, MatchLevel::family}) {
            EvidenceSum sum = sum_level(arm, request, tier, scope, level);
            // Exact task-and-size results need a minimum of fresh ones.
            if (sum.weighted_total() > 0 && (level != MatchLevel::task_and_size || sum.fresh_seen >= 3)) return sum;
        }
    }
    return {};
}

// Reported is tried before checked, so a checked sum with weight overwrites it; reported is
// skipped entirely when own results exist.
ArmEvidence assess_evidence(const Json& arm, const Json& request) {
    ArmEvidence evidence;
    evidence.own = aggregate_evidence(arm, request, "yours");
    bool has_own = evidence.own.weighted_total() > 0;
    // Checked results replace reported ones; reported ones count only for
    // arms without own results.
    for (const char* tier : {"reported", "checked"}) {
        if (has_own && std::string(tier) == "reported") continue;
        EvidenceSum sum = aggregate_evidence(arm, request, tier);
        if (sum.weighted_total() > 0) {
            evidence.tier = tier;
            evidence.outside = sum;
        }
    }
    // Own results of rank below 3 set the tier to "yours" over any outside tier; own results of
    // higher rank leave the outside tier, or "guess", in place.
    if (has_own && evidence.own.rank < 3) evidence.tier = "yours";
    return evidence;
}

// Task types are compared as string or null, so two missing task types match; lastTryout must be
// an object.
bool tryout_record_matches(const Json& arm, const Json& request, const Json& entry) {
    const Json& arm_id = json_member(entry, "armId");
    return arm_id.is_string() && arm_id.get_ref<const std::string&>() == arm_id_text(arm) &&
           json_text_or_null(entry, "taskType") == json_text_or_null(request, "taskType") &&
           json_member(entry, "lastTryout").is_object();
}

Json arm_facts(const Json& arm, const Json& request) {
    // Re-aggregates the chosen tier, so wins and seen come from the sum of that tier.
    std::string tier = assess_evidence(arm, request).tier;
    EvidenceSum sum = aggregate_evidence(arm, request, tier);
    const Json* tryout = latest_tryout_record(arm, request);
    const Json& plan_share = json_member(arm, "planShareFacts");
    Json facts = Json::object();
    facts["tier"] = tier;
    facts["wins"] = sum.raw_passes;
    facts["seen"] = sum.raw_total();
    facts["label"] = sum.label;
    // Absent values become JSON null, so the facts object always carries every key.
    facts["lastDay"] = sum.last_day ? Json(*sum.last_day) : Json();
    facts["attestation"] = sum.attestation ? Json(*sum.attestation) : Json();
    facts["lastTryout"] = tryout ? json_member(*tryout, "lastTryout") : Json();
    facts["reportedInstalls"] = tier == "reported" ? Json(sum.installs) : Json();
    facts["costText"] = cost_text(arm);
    facts["planShare"] = plan_share_usable(plan_share) ? plan_share : Json();
    return facts;
}

}  // namespace norl
