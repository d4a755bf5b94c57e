#pragma once
// The reply of ask_my_ais and ask_compare once the AIs were asked: each
// answer with its provenance, the AIs that gave none and why, the local
// judge's verdict and, for ask_my_ais, the pick.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/hub/local_ask.h"
#include "norl_mcp/hub/local_judge.h"

namespace norl {

struct SortedAnswers {
    Json answers = Json::array();       // {id, ai, text, truncated, runs, via, model, ms}, in the AIs' order
    Json not_answered = Json::array();  // {id, ai, status, reason}: the skipped AIs, then the others in order
    std::vector<std::string> kept_texts;  // the answers' texts as the judge reads them
};

// `slots` holds, per selected AI, what its ask gave by the deadline: none
// when it gave nothing in time.
SortedAnswers sort_answers(const std::vector<AiEntry>& selected, std::vector<std::optional<TimedAnswer>> slots,
                           Json skipped);

// "None of your AIs answered. " and each "{ai}: {reason}", joined by spaces.
std::string none_answered_text(const Json& not_answered);

// Why there is no summary.
inline constexpr const char* kJudgeNoLocalModel =
    "No local model is selected in Norl, so there is no summary. Read the answers and choose.";
inline constexpr const char* kJudgeNoTime = "The answers used all the time for this call, so there is no summary.";
inline constexpr const char* kJudgeFailed = "The local model could not write a summary.";

// What the local judge made of two or more answers.
struct JudgeResult {
    JudgeReading reading;            // not_judged when there is no usable summary
    std::string by;                  // the local model's entry name, when the judge ran
    std::optional<std::string> unavailable;  // the reason the judge gave nothing usable
};

// The judge's reply read over `answer_count` answers.
JudgeResult judged_by(std::string by, std::string_view reply, std::size_t answer_count);
JudgeResult judge_unavailable(std::string reason);

struct AnsweredCall {
    std::string tool;
    bool compare = false;
    std::string client_name;
    std::string consent;
    SortedAnswers sorted;
    std::optional<JudgeResult> judge;  // none when exactly one AI answered
};

// The "answered" reply, with the time now as asked_at.
Json answered_reply(AnsweredCall call);

}  // namespace norl
