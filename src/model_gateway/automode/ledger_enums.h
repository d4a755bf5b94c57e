#pragma once
// The enumerations of the routing ledger's records. Each value is one byte, its position
// in its list of spellings, and is written and read as that spelling: exact,
// case-sensitive, no aliases.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace norl {

// Which surface asked for a decision; this program's own are mcp_local.
enum class Caller : std::uint8_t { enter, gateway, conductor, team, team_space, builder, mcp_local };

// The kinds of task routing reasons about; the numbers are the task type
// numbers of the task taxonomy.
enum class TaskType : std::uint8_t {
    quick_chat,
    reasoning,
    writing,
    summary,
    extraction,
    code_write,
    code_change,
    tests,
    build_app,
    review,
    research,
    act,
};

// Where a decision's task type came from.
enum class TypeSource : std::uint8_t { rules, declared, step };

// The evidence tier of a decision.
enum class Tier : std::uint8_t { yours, checked, reported, guess, person, rule, tryout };

// The size class of a task.
enum class Size : std::uint8_t { s, m, l };

// Who produced a piece of evidence about an answer.
enum class EvidenceSource : std::uint8_t { person, team, agent, tryout, calibration, migrated };

// How an answer worked out.
enum class Outcome : std::uint8_t { pass, fail, unknown };

// What kind of evidence an attempt is; an earlier position is stronger.
enum class EvidenceLabel : std::uint8_t { check, person, review, soft, escalation };

// Which kind of check was run on an answer.
enum class CheckKind : std::uint8_t { tests, build, play, schema, run, end_state };

// How the cost of a run is known.
enum class CostKind : std::uint8_t { known, estimated, included };

// Why a run failed.
enum class ErrorKind : std::uint8_t { limit, timeout, unavailable, invalid_output, other };

template <class Enum>
struct EnumSpellings;

template <>
struct EnumSpellings<Caller> {
    static constexpr std::array<std::string_view, 7> kList{"enter",   "gateway", "conductor", "team",
                                                           "team-space", "builder", "mcp-local"};
};
template <>
struct EnumSpellings<TaskType> {
    static constexpr std::array<std::string_view, 12> kList{
        "quick-chat",  "reasoning", "writing",   "summary", "extraction", "code-write",
        "code-change", "tests",     "build-app", "review",  "research",   "act"};
};
template <>
struct EnumSpellings<TypeSource> {
    static constexpr std::array<std::string_view, 3> kList{"rules", "declared", "step"};
};
template <>
struct EnumSpellings<Tier> {
    static constexpr std::array<std::string_view, 7> kList{"yours", "checked", "reported", "guess",
                                                           "person", "rule",   "tryout"};
};
template <>
struct EnumSpellings<Size> {
    static constexpr std::array<std::string_view, 3> kList{"s", "m", "l"};
};

template <>
struct EnumSpellings<EvidenceSource> {
    static constexpr std::array<std::string_view, 6> kList{"person", "team",        "agent",
                                                           "tryout", "calibration", "migrated"};
};
template <>
struct EnumSpellings<Outcome> {
    static constexpr std::array<std::string_view, 3> kList{"pass", "fail", "unknown"};
};
template <>
struct EnumSpellings<EvidenceLabel> {
    static constexpr std::array<std::string_view, 5> kList{"check", "person", "review", "soft", "escalation"};
};
template <>
struct EnumSpellings<CheckKind> {
    static constexpr std::array<std::string_view, 6> kList{"tests", "build", "play", "schema", "run", "end-state"};
};
template <>
struct EnumSpellings<CostKind> {
    static constexpr std::array<std::string_view, 3> kList{"known", "estimated", "included"};
};
template <>
struct EnumSpellings<ErrorKind> {
    static constexpr std::array<std::string_view, 5> kList{"limit", "timeout", "unavailable", "invalid-output",
                                                           "other"};
};

template <class Enum>
concept SpelledEnum = requires { EnumSpellings<Enum>::kList; };

template <SpelledEnum Enum>
constexpr std::string_view spelling(Enum value) {
    return EnumSpellings<Enum>::kList[static_cast<std::size_t>(value)];
}

template <SpelledEnum Enum>
constexpr std::optional<Enum> enum_from_spelling(std::string_view text) {
    const auto& list = EnumSpellings<Enum>::kList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Reads a spelling given as a JSON string, or as an object with that
// spelling as its single key and null as its value ({"m":null}).
template <SpelledEnum Enum>
bool read_json_value(const Json& value, Enum& out, std::string& trail) {
    std::optional<Enum> found;
    if (value.is_string()) {
        found = enum_from_spelling<Enum>(value.get_ref<const std::string&>());
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        found = enum_from_spelling<Enum>(value.begin().key());
    }
    if (!found) {
        trail = ": expected one of";
        for (std::string_view name : EnumSpellings<Enum>::kList) trail.append(" \"").append(name).append("\"");
        return false;
    }
    out = *found;
    return true;
}

template <SpelledEnum Enum>
OrderedJson to_json_value(Enum value) {
    return std::string(spelling(value));
}

}  // namespace norl
