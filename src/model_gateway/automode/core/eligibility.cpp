/*
 * Decides whether an arm may serve a request by running a fixed, ordered list of checks over the
 * arm and request JSON objects. skip_reason returns the text of the first check that fails, so the
 * order of the list decides which single reason the user sees when several apply. Simple
 * predicates are wrapped by `when` into checks with a fixed text, while the cost limit, plan
 * reserve, missing need, readiness and caller exclusion checks build their own text. The list is
 * built on first use and shared by every later call.
 */
#include "model_gateway/automode/core/eligibility.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/decimal_text.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

// Plan-cost arms are those whose cost is "subscription", "included" or "free"; a "metered" arm or
// one with no cost text is not.
bool is_plan_cost(const Json& arm) {
    return json_text_is(arm, "cost", "subscription") || json_text_is(arm, "cost", "included") ||
           json_text_is(arm, "cost", "free");
}

// Compares whole JSON values, so a need must equal a capability element in type and text; a
// missing or non-array capabilities field matches nothing.
bool has_capability(const Json& arm, const Json& wanted) {
    const auto& capabilities = json_array_field(arm, "capabilities");
    return std::find(capabilities.begin(), capabilities.end(), wanted) != capabilities.end();
}

// When facets is absent or not an object, json_member yields null and the flag reads false.
bool facet_set(const Json& request, const char* facet) {
    return json_flag(json_member(request, "facets"), facet);
}

// With no limit there is nothing to check. Plan-cost arms count as 0 per answer; others need a
// finite, non-negative estimate no larger than the limit. For example, limit 0.05 passes an
// estimate of 0.05 but refuses 0.06 or a missing estimate, and a negative limit refuses every arm,
// plan arms included.
std::optional<std::string> over_cost_limit(const Json& arm, const Json& request) {
    auto limit = json_number(request, "maxCostUsd");
    if (!limit) return std::nullopt;
    std::optional<double> per_answer = is_plan_cost(arm) ? 0.0 : json_number(arm, "estCostUsd");
    if (per_answer && *per_answer >= 0 && *per_answer <= *limit) return std::nullopt;
    return "cost exceeds the limit or is unknown";
}

// Only subscription arms are held back. With the default reserve of 15, usedPercent 85 is not
// below 100 - 15, so the arm is skipped with "keeping the last 15 percent of this plan for you"; a
// missing usedPercent reads as 0 and never triggers it.
std::optional<std::string> plan_reserve(const Json& arm, const Json& request) {
    double reserve = json_number_field(request, "reservePercent", 15);
    if (!json_text_is(arm, "cost", "subscription") || json_number_field(arm, "usedPercent", 0) < 100 - reserve) {
        return std::nullopt;
    }
    return "keeping the last " + shortest_decimal(reserve) + " percent of this plan for you";
}

// Only the first need, in request order, that the arm lacks is reported, with underscores turned
// into spaces, e.g. "long_context" gives "cannot do long context". A need that is not a string is
// still looked up, and its name reads as empty text.
std::optional<std::string> missing_need(const Json& arm, const Json& request) {
    for (const Json& need : json_array_field(request, "needs")) {
        if (has_capability(arm, need)) continue;
        std::string name = need.is_string() ? need.get<std::string>() : std::string();
        std::replace(name.begin(), name.end(), '_', ' ');
        return "cannot do " + name;
    }
    return std::nullopt;
}

// The caller's exclude object is looked up by the arm's "id"; only a string value excludes the
// arm, and that string is the reason shown.
std::optional<std::string> excluded_by_caller(const Json& arm, const Json& request) {
    const Json& reason = json_member(json_member(request, "exclude"), json_text_field(arm, "id"));
    if (!reason.is_string()) return std::nullopt;
    return reason.get<std::string>();
}

// A check that fails with a fixed text when `fails` holds.
using Check = std::function<std::optional<std::string>(const Json& arm, const Json& request)>;

// `fails` is a plain function pointer, so only captureless lambdas convert to it; `text` is kept
// as a pointer, so it must outlive the check, as the string literals passed here do.
Check when(bool (*fails)(const Json&, const Json&), const char* text) {
    return [fails, text](const Json& arm, const Json& request) -> std::optional<std::string> {
        if (fails(arm, request)) return std::string(text);
        return std::nullopt;
    };
}

// Order decides the reason shown: an arm that is both remote when local is required and over the
// cost limit reports "must run on this computer". The static list is initialised once, and C++
// makes that initialisation thread-safe.
const std::vector<Check>& checks() {
    static const std::vector<Check> kChecks{
        when([](const Json& arm, const Json& request) {
            return json_flag(request, "mustBeLocal") && !json_text_is(arm, "location", "local");
        }, "must run on this computer"),
        over_cost_limit,
        [](const Json& arm, const Json&) -> std::optional<std::string> {
            // A not-ready arm shows its own notReadyReason when that is a non-empty string, else
            // the generic text.
            if (json_flag(arm, "ready")) return std::nullopt;
            return json_nonempty_text(arm, "notReadyReason").value_or("not ready");
        },
        when([](const Json& arm, const Json& request) {
            // Both times default to 0, so an arm without coolingUntil is never cooling down; the
            // two fields just need the same unit.
            return json_number_field(arm, "coolingUntil", 0) > json_number_field(request, "now", 0);
        }, "cooling down"),
        plan_reserve,
        missing_need,
        when([](const Json& arm, const Json& request) {
            return facet_set(request, "needsWeb") && !has_capability(arm, "web");
        }, "cannot use the web"),
        when([](const Json& arm, const Json& request) {
            return facet_set(request, "hasImage") && !has_capability(arm, "vision");
        }, "cannot read images"),
        when([](const Json& arm, const Json& request) {
            return facet_set(request, "needsTools") && !has_capability(arm, "tools");
        }, "cannot use tools"),
        when([](const Json& arm, const Json& request) {
            // Private requests go only to local arms unless the caller gave consent to go online.
            return facet_set(request, "private") && !json_text_is(arm, "location", "local") &&
                   !json_flag(request, "privateOnlineConsent");
        }, "private, stays on your computers"),
        when([](const Json& arm, const Json& request) {
            // A metered arm passes if spending is approved or the caller can still ask for it.
            return json_text_is(arm, "cost", "metered") && !json_flag(request, "spendApproved") &&
                   !json_flag(request, "canAskForSpend");
        }, "pay per use needs your yes"),
        excluded_by_caller,
        when([](const Json& arm, const Json& request) {
            // A review request without an author rules nobody out.
            const Json& author = json_member(request, "authorArmId");
            // The ids are compared as whole JSON values, so a string author never matches a
            // numeric arm id.
            return json_text_is(request, "taskType", "review") && !author.is_null() &&
                   author == json_member(arm, "id");
        }, "wrote the work being reviewed"),
        when([](const Json& arm, const Json&) {
            const Json& capacity = json_member(arm, "capacity");
            // Without a capacity the arm has no load limit. With capacity 2, load 2 skips the arm
            // and load 1 does not; a missing load reads as 0.
            if (capacity.is_null()) return false;
            return json_number_field(arm, "load", 0) >= json_number_field(arm, "capacity", 0);
        }, "busy with another part"),
        when([](const Json& arm, const Json&) {
            // Cloud arms are exempt; others fail only when a fit field is exactly JSON false, so a
            // missing fit field passes.
            return !json_text_is(arm, "location", "cloud") &&
                   (json_member(arm, "plannerFit") == false || json_member(arm, "memoryFit") == false);
        }, "does not fit on this computer"),
        when([](const Json& arm, const Json& request) {
            // Only quick-chat tasks are checked. With no budget in the request the limit is 10000
            // ms, so a non-cloud arm reporting firstTokenMs 12000 is skipped.
            return json_text_is(request, "taskType", "quick-chat") && !json_text_is(arm, "location", "cloud") &&
                   json_number_field(arm, "firstTokenMs", 0) > json_number_field(request, "quickWaitBudgetMs", 10000);
        }, "too slow here for a quick answer"),
    };
    return kChecks;
}

}  // namespace

// Stops at the first failing check and returns its text; nothing means every check passed.
std::optional<std::string> skip_reason(const Json& arm, const Json& request) {
    for (const Check& check : checks()) {
        if (auto reason = check(arm, request)) return reason;
    }
    return std::nullopt;
}

}  // namespace norl
