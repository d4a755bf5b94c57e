/*
 * Builds the sentences that explain a ranked arm to the user: the task's name, the arm's display
 * name, the evidence sentence drawn from the facts arm_facts builds, and the cost wording. Fields
 * are read leniently, so a missing field leads to a fallback sentence rather than an error.
 */
#include "model_gateway/automode/core/explanation_texts.h"

#include <charconv>
#include <map>

#include "core/decimal_text.h"
#include "model_gateway/automode/core/json_fields.h"

namespace norl {
namespace {

// A missing or non-numeric fact reads as 0 and prints as "0".
std::string fact_number(const Json& facts, const char* key) {
    return shortest_decimal(json_number_field(facts, key, 0));
}

// Fixed notation with two decimals, e.g. 1.5 gives "1.50"; a value too long for 64 characters,
// such as 1e100, gives empty text.
std::string two_decimals(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

std::string task_phrase(const Json& request) {
    static const std::map<std::string, std::string, std::less<>> kPhrases{
        {"quick-chat", "a quick question"}, {"reasoning", "reasoning"},       {"writing", "writing"},
        {"summary", "a summary"},           {"extraction", "extraction"},     {"code-write", "a small script"},
        {"code-change", "this code change"}, {"tests", "tests"},              {"build-app", "building an app"},
        {"review", "a review"},             {"research", "research"},
    };
    // An unknown or missing task type reads as "an action".
    auto it = kPhrases.find(json_text_field(request, "taskType"));
    return it == kPhrases.end() ? "an action" : it->second;
}

std::string display_name(const Json& arm) {
    std::string label = json_text_field(arm, "label");
    // The substring test keeps a label that already says "on this computer" from getting the
    // suffix twice.
    if (json_text_is(arm, "location", "local") && label.find("on this computer") == std::string::npos) {
        return label + " on this computer";
    }
    return label;
}

// The tier picks the sentence. For "yours", label "checks" gives the pass sentence, "picks" gives
// "picked" and any other label "accepted", e.g. wins 3, seen 5, label "picks" gives "you picked it
// 3 of 5 times"; any other tier gives the starting-guess text.
std::string evidence_text(const Json& facts, const Json& arm) {
    std::string tier = json_text_field(facts, "tier");
    std::string wins = fact_number(facts, "wins");
    std::string seen = fact_number(facts, "seen");
    if (tier == "reported") {
        return "reported working on " + wins + " of " + fact_number(facts, "reportedInstalls") +
               " computers like yours";
    }
    if (tier == "checked") {
        if (auto attestation = json_nonempty_text(facts, "attestation")) return *attestation;
        return "it passed Quillmere's checks on " + wins + " of " + seen + " tasks";
    }
    if (tier == "yours") {
        std::string label = json_text_field(facts, "label");
        if (label == "checks") {
            return "it passed checks on " + wins + " of your last " + seen +
                   (json_text_is(arm, "location", "local") ? " here" : "");
        }
        return std::string("you ") + (label == "picks" ? "picked" : "accepted") + " it " + wins + " of " + seen +
               " times";
    }
    return "a starting guess. Norl has not seen it do this for you yet";
}

std::string cost_text(const Json& arm) {
    if (json_text_is(arm, "cost", "subscription")) {
        auto plan = json_nonempty_text(arm, "planName");
        return plan ? "Included in your " + *plan + " plan." : "Included in your plan.";
    }
    if (json_text_is(arm, "cost", "free")) {
        return json_text_is(arm, "location", "local") ? "Free and private." : "Free.";
    }
    // Every other cost kind with an estimate lands here, "included" too, e.g. 0.1 gives "About
    // $0.10, an estimate.".
    if (auto price = json_number(arm, "estCostUsd")) return "About $" + two_decimals(*price) + ", an estimate.";
    return "Cost estimate not reported.";
}

}  // namespace norl
