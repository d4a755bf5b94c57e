#pragma once
// Scores of the eligible arms and the orders the choice sorts them by.
#include <string>

#include "core/json.h"
#include "model_gateway/automode/core/evidence.h"

namespace norl {

struct ScoredArm {
    std::string tier;
    EvidenceSum own;
    Json arm;
    double score = 0;       // estimated success, 0 to 1
    double cost_score = 0;  // lower is cheaper
    bool trusted = false;   // enough fresh own results, mostly passes
};

ScoredArm score_arm(const Json& arm, const Json& request);

// Each comparison is negative when a comes first.
int tie_break_order(const ScoredArm& a, const ScoredArm& b);
int score_order(const ScoredArm& a, const ScoredArm& b);
int cost_order(const ScoredArm& a, const ScoredArm& b);
int tryout_order(const ScoredArm& a, const ScoredArm& b);
int tier_order(const ScoredArm& a, const ScoredArm& b);

}  // namespace norl
