#pragma once
// The routing decision as the ledger stores it: a compact JSON text with the
// keys in their listed order, read back strictly (no unknown, repeated or
// missing key; whole numbers in range; enumerations by their exact spelling).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "model_gateway/automode/ledger_enums.h"

namespace norl {

// Facts about a question that routing took into account.
struct Facets {
    bool is_private = false;
    bool has_image = false;
    bool needs_web = false;
    bool needs_tools = false;
    bool has_effects = false;
    Size size = Size::s;
    bool unsure = false;  // false when a stored record leaves it out

    bool operator==(const Facets&) const = default;
};

template <RecordOf<Facets> R, class Visit>
void visit_fields(R& facets, Visit&& visit) {
    visit("private", facets.is_private, Presence::required);
    visit("hasImage", facets.has_image, Presence::required);
    visit("needsWeb", facets.needs_web, Presence::required);
    visit("needsTools", facets.needs_tools, Presence::required);
    visit("hasEffects", facets.has_effects, Presence::required);
    visit("size", facets.size, Presence::required);
    visit("unsure", facets.unsure, Presence::optional);
}

// A key kept for later use: always present, always null.
struct ReservedNull {
    bool operator==(const ReservedNull&) const = default;
};

struct Decision {
    std::string decision_id;
    std::uint64_t at = 0;  // seconds since 1970-01-01 UTC
    Caller caller = Caller::mcp_local;
    TaskType task_type = TaskType::quick_chat;
    Facets facets;
    TypeSource type_source = TypeSource::rules;
    std::string arm_id;
    std::uint32_t epoch = 0;
    std::string account_id;
    Tier tier = Tier::guess;
    ReservedNull confidence;

    bool operator==(const Decision&) const = default;
};

template <RecordOf<Decision> R, class Visit>
void visit_fields(R& decision, Visit&& visit) {
    visit("decisionId", decision.decision_id, Presence::required);
    visit("at", decision.at, Presence::required);
    visit("caller", decision.caller, Presence::required);
    visit("taskType", decision.task_type, Presence::required);
    visit("facets", decision.facets, Presence::required);
    visit("typeSource", decision.type_source, Presence::required);
    visit("armId", decision.arm_id, Presence::required);
    visit("epoch", decision.epoch, Presence::required);
    visit("accountId", decision.account_id, Presence::required);
    visit("tier", decision.tier, Presence::required);
    visit("confidence", decision.confidence, Presence::required);
}

bool read_json_value(const Json& value, ReservedNull& out, std::string& trail);
OrderedJson to_json_value(ReservedNull);
bool read_json_value(const Json& value, Facets& out, std::string& trail);
bool read_json_value(const Json& value, Decision& out, std::string& trail);

// Compact, no white space, keys in listed order. The writer cannot fail:
// invalid UTF-8 in a text is written as U+FFFD.
std::string write_decision_json(const Decision& decision);
// The facets alone, as they appear inside a written decision.
std::string facets_json_text(const Facets& facets);

// A stored payload: one JSON value, white space around it allowed. The error
// names the key and what was expected; it is meant for the caller only.
Result<Decision> decision_from_json(std::string_view text);
// The same rules on a value that is already parsed.
Result<Decision> decision_from_json_value(const Json& value);

}  // namespace norl
