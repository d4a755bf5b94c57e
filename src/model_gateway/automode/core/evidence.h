#pragma once
// Learned results: which evidence entries count for an arm and a task, their
// weighted sums, and the arm's evidence tier and facts.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace norl {

struct EvidenceSum {
    std::string label = "checks";
    std::optional<std::string> last_day;
    std::optional<std::string> attestation;
    double raw_passes = 0;
    double raw_fails = 0;
    double weighted_passes = 0;
    double weighted_fails = 0;
    double fresh_seen = 0;
    double fresh_passes = 0;
    double installs = 0;
    std::uint32_t rank = 0;

    double weighted_total() const { return weighted_passes + weighted_fails; }
    double raw_total() const { return raw_passes + raw_fails; }
};

// Match levels, strictest first: task and size, task alone, task family.
enum class MatchLevel { task_and_size, task, family };

// "code", "check", "words", "talk" or "world".
std::string task_family(const std::string& task_type);

bool evidence_matches(const Json& entry, const Json& arm, const std::string& tier, const Json& request,
                      const std::string& scope, MatchLevel level);

// The arm's results of one tier for the request's task: the first scope and
// match level with any weighted result decides.
EvidenceSum aggregate_evidence(const Json& arm, const Json& request, const std::string& tier);

// The arm's tier, its own results and, when reported or checked results
// exist, the sum that gives the arm's base success rate.
struct ArmEvidence {
    std::string tier = "guess";
    EvidenceSum own;
    std::optional<EvidenceSum> outside;
};
ArmEvidence assess_evidence(const Json& arm, const Json& request);

bool tryout_record_matches(const Json& arm, const Json& request, const Json& entry);

// The facts object a ranked arm carries in the answer.
Json arm_facts(const Json& arm, const Json& request);

}  // namespace norl
