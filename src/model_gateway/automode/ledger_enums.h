#pragma once
// The enumerations of the routing ledger's records. Each value is one byte, its position
// in its list of names (core/enum_names.h), and is written and read as that
// name: exact, case-sensitive, no aliases.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enum_names.h"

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

// The ledger's records are also read from the object form {"m":null} of a
// name.
struct LedgerNames {
    static constexpr bool kAlsoAsObject = true;
};

template <>
struct EnumNames<Caller> : LedgerNames {
    static constexpr std::array<std::string_view, 7> kList{"enter",   "gateway", "conductor", "team",
                                                           "team-space", "builder", "mcp-local"};
};
template <>
struct EnumNames<TaskType> : LedgerNames {
    static constexpr std::array<std::string_view, 12> kList{
        "quick-chat",  "reasoning", "writing",   "summary", "extraction", "code-write",
        "code-change", "tests",     "build-app", "review",  "research",   "act"};
};
template <>
struct EnumNames<TypeSource> : LedgerNames {
    static constexpr std::array<std::string_view, 3> kList{"rules", "declared", "step"};
};
template <>
struct EnumNames<Tier> : LedgerNames {
    static constexpr std::array<std::string_view, 7> kList{"yours", "checked", "reported", "guess",
                                                           "person", "rule",   "tryout"};
};
template <>
struct EnumNames<Size> : LedgerNames {
    static constexpr std::array<std::string_view, 3> kList{"s", "m", "l"};
};

template <>
struct EnumNames<EvidenceSource> : LedgerNames {
    static constexpr std::array<std::string_view, 6> kList{"person", "team",        "agent",
                                                           "tryout", "calibration", "migrated"};
};
template <>
struct EnumNames<Outcome> : LedgerNames {
    static constexpr std::array<std::string_view, 3> kList{"pass", "fail", "unknown"};
};
template <>
struct EnumNames<EvidenceLabel> : LedgerNames {
    static constexpr std::array<std::string_view, 5> kList{"check", "person", "review", "soft", "escalation"};
};
template <>
struct EnumNames<CheckKind> : LedgerNames {
    static constexpr std::array<std::string_view, 6> kList{"tests", "build", "play", "schema", "run", "end-state"};
};
template <>
struct EnumNames<CostKind> : LedgerNames {
    static constexpr std::array<std::string_view, 3> kList{"known", "estimated", "included"};
};
template <>
struct EnumNames<ErrorKind> : LedgerNames {
    static constexpr std::array<std::string_view, 5> kList{"limit", "timeout", "unavailable", "invalid-output",
                                                           "other"};
};

}  // namespace norl
