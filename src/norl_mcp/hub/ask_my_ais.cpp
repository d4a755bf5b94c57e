/*
 * Serves ask_my_ais and ask_compare with one flow and tells them apart only by the call name.
 * choose checks the arguments, the client, the link, the AI selection and the cloud rate limit.
 * take_consent gates the send, and every selected AI is asked at once until the hub's answer
 * budget, counted from the call's start, runs out. When two or more answers come back, the local
 * judge reads them. The Chosen value keeps one link for the whole call, and its selection's
 * skipped list is moved into the sorted answers.
 */
#include "norl_mcp/hub/ask_my_ais.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/concat.h"
#include "http_server/asio_names.h"
#include "model_gateway/automode/private_question.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/async_tasks.h"
#include "norl_mcp/hub/ai_selection.h"
#include "norl_mcp/hub/approval_request.h"
#include "norl_mcp/hub/approval_wait.h"
#include "norl_mcp/hub/compare_reply.h"
#include "norl_mcp/hub/consent.h"
#include "norl_mcp/hub/hub_state.h"
#include "norl_mcp/hub/local_ask.h"
#include "norl_mcp/hub/question_args.h"
#include "norl_mcp/hub/ready_ais.h"
#include "norl_mcp/hub/recent_request_log.h"

namespace norl {
namespace {

using namespace std::chrono_literals;

// The judge may use what is left of this much time from the call's start,
// which keeps the reply inside the endpoint's limit.
constexpr auto kJudgeEnd = 128s;
// The judge is skipped when less than this is left. Example: 125 s after the call's start, 3 s
// remain of kJudgeEnd, so the reply carries kJudgeNoTime.
constexpr auto kJudgeLeastTime = 5s;

// include_self may be absent, which means false; any value that is not a JSON boolean is refused.
constexpr const char* kBadIncludeSelf = "include_self must be true or false.";
constexpr const char* kWaiting =
    "Waiting for the user to allow this in Norl. Ask them to open Norl and choose Allow once, then call this tool "
    "again with the same arguments. Nothing was sent to any AI.";
// After the private-hold sentence.
constexpr std::string_view kWaitingPrivateNext =
    "Ask them to open Norl, then call this tool again with the same arguments. Nothing was sent to any AI.";
constexpr const char* kAlwaysAllowed = "The user chose Always allow for this app in Norl.";

struct AskArguments {
    std::string question;  // trimmed
    bool include_self = false;
    // None when the arguments name no AIs.
    std::optional<std::vector<std::string>> ais;
};

// The argument checks, in their order.
Result<AskArguments> read_ask_arguments(const Json& arguments) {
    // The first failing check is the one reported: question, then include_self, then ais.
    AskArguments read;
    read.question = TRY(read_question(arguments));
    auto include_self = arguments.find("include_self");
    if (include_self != arguments.end()) {
        if (!include_self->is_boolean()) return fail(kBadIncludeSelf);
        read.include_self = include_self->get<bool>();
    }
    auto ais = arguments.find("ais");
    if (ais != arguments.end()) read.ais = TRY(collect_ai_ids(*ais));
    return read;
}

// What the choice step gives: the arguments, the client, the link and the
// AIs to ask.
struct Chosen {
    AskArguments arguments;
    Client client;
    // Kept for the whole call, so the AIs chosen now are asked through the
    // same link.
    std::shared_ptr<HubBridge> link;
    AiSelection selection;
};

// Refuses, in order: bad arguments, a client that is no longer approved, no link, a failed
// selection and the rate limit. The link is required even when only the local model would be
// asked.
asio::awaitable<Result<Chosen>> choose(const ToolCall& call, bool compare) {
    HubState& hub = *call.state.hub;
    CO_TRY(AskArguments arguments, read_ask_arguments(call.arguments));
    std::optional<Client> client = (co_await client_standing(call.state, call.token, call.blocking)).client;
    if (!client) co_return fail(kClientNoLongerApproved);
    std::shared_ptr<HubBridge> link = hub_bridge(hub);
    if (!link) co_return fail(kOpenNorlApp);

    LocalRuntimeView view = co_await runtime_status(call.state.runtime, call.blocking);
    CO_TRY(AiSelection selection,
           select_ais(ready_ais(hub, view), arguments.ais, arguments.include_self, client->name, compare));
    // Checked here with false and again after consent with true, so a client over the limit is
    // refused before the user is asked.
    CO_TRY_VOID(check_client_rate_limit(hub, client->id, RateLimitKind::cloud, false));
    co_return Chosen{.arguments = std::move(arguments),
                     .client = std::move(*client),
                     .link = std::move(link),
                     .selection = std::move(selection)};
}

// Only a question that looks private and goes to at least one non-local AI is held. A selection of
// only local AIs is never held.
bool held_as_private(const Chosen& chosen) {
    return looks_private(chosen.arguments.question) && any_non_local_ai(chosen.selection.selected);
}

ApprovalRequest approval_request(const ToolCall& call, const Chosen& chosen) {
    const std::string& question = chosen.arguments.question;
    const std::vector<AiEntry>& selected = chosen.selection.selected;
    // The key binds the client, the tool name, the question and every selected id. A different
    // selection, or the other tool, needs its own consent.
    return ApprovalRequest{.target = std::nullopt,
                           .setting = chosen.client.ask_ais,
                           .private_hold = held_as_private(chosen),
                           .client = chosen.client,
                           .tool = call.name,
                           .question = question,
                           .ais = selected,
                           .request_key = request_key(chosen.client.id, call.name, question, ai_ids_of(selected))};
}

Json waiting_reply(const Chosen& chosen) {
    Json reply = needs_approval_reply(held_as_private(chosen) ? concat(kPrivateHoldText, " ", kWaitingPrivateNext)
                                                              : std::string(kWaiting));
    // The reply lists the AIs that would be asked, so the caller can show them while it waits.
    reply["would_ask"] = ai_names_of(chosen.selection.selected);
    return reply;
}

// The local model's entry and library id as the runtime shows them now.
asio::awaitable<std::optional<std::pair<AiEntry, std::string>>> local_model_now(const ToolCall& call) {
    LocalRuntimeView view = co_await runtime_status(call.state.runtime, call.blocking);
    co_return local_model_ai_entry(view);
}

// Every selected AI at once until the deadline: the local model through the
// local-model core, the others through the link.
asio::awaitable<std::vector<std::optional<TimedAnswer>>> collect_answers(
    const ToolCall& call, const std::shared_ptr<HubBridge>& link, const std::vector<AiEntry>& selected,
    const std::string& question, const std::string& local_model_id, MonotonicInstant deadline,
    const WaitClock& clock) {
    std::vector<asio::awaitable<TimedAnswer>> asks;
    for (const AiEntry& ai : selected) {
        // Each ask gets its own start instant for its own timing.
        MonotonicInstant started = clock.now();
        if (is_local(ai))
            asks.push_back(ask_local_model_future(call.state, local_model_id, question, call.token, started,
                                                  call.blocking, clock));
        else
            asks.push_back(timed_ask_task_poll(link, ai.id, question, started, clock));
    }
    // The sleep lasts until the absolute deadline, rounded up to whole milliseconds. The asks and
    // the sleep are passed together to run_all_until, and the result keeps one slot per selected
    // AI, in order.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(elapsed_since(clock.now(), deadline));
    auto deadline_wait = clock.sleep(left);
    co_return co_await run_all_until(std::move(asks), std::move(deadline_wait));
}

// The local judge over two or more answers, with what is left of the call's
// time.
asio::awaitable<JudgeResult> judge_answers(const ToolCall& call, const std::string& question,
                                           const std::vector<std::string>& texts, MonotonicInstant call_start,
                                           const WaitClock& clock) {
    // The time is measured to call_start plus kJudgeEnd, not to the answer budget.
    auto remaining = elapsed_since(clock.now(), call_start + kJudgeEnd);
    auto local = co_await local_model_now(call);
    // A missing local model is reported before a lack of time.
    if (!local) co_return judge_unavailable(kJudgeNoLocalModel);
    if (remaining < kJudgeLeastTime) co_return judge_unavailable(kJudgeNoTime);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    // local->second is the library id the judge runs on; local->first's name later labels the
    // verdict.
    LocalAsk ask = local_judge_ask(call.state, local->second, compare_prompt(question, views), call.token, remaining);
    auto reply = co_await poll_local_ask(with_answer_budget(remaining, std::move(ask), clock.now()), call.blocking,
                                         clock);
    // Running out of time and a failed judge both give kJudgeFailed.
    if (!reply || !*reply) co_return judge_unavailable(kJudgeFailed);
    co_return judged_by(local->first.name, **reply, texts.size());
}

// Every chosen AI's answer or why there is none, sorted for the reply.
asio::awaitable<SortedAnswers> ask(const ToolCall& call, Chosen& chosen, MonotonicInstant deadline,
                                   const WaitClock& clock) {
    // The local model is read after consent, so a model switched during the wait is the one asked.
    // The id is empty when no model is current.
    auto local = co_await local_model_now(call);
    std::string local_model_id = local ? local->second : std::string();
    auto slots = co_await collect_answers(call, chosen.link, chosen.selection.selected, chosen.arguments.question,
                                          local_model_id, deadline, clock);
    // chosen is taken by non-const reference because the skipped list is moved out here.
    co_return sort_answers(chosen.selection.selected, std::move(slots), std::move(chosen.selection.skipped));
}

}  // namespace

asio::awaitable<ToolOutcome> ask_my_ais_tool(ToolCall call) {
    co_return co_await ask_my_ais_with_clock(std::move(call), steady_wait_clock());
}

asio::awaitable<ToolOutcome> ask_my_ais_with_clock(ToolCall call, WaitClock clock) {
    MonotonicInstant call_start = clock.now();
    // Only the name "ask_compare" turns on compare mode; every other name behaves as ask_my_ais.
    bool compare = call.name == "ask_compare";
    HubState& hub = *call.state.hub;
    CO_TRY(Chosen chosen, co_await choose(call, compare));
    const Client& client = chosen.client;
    const std::vector<AiEntry>& selected = chosen.selection.selected;

    CO_TRY(const std::optional<Consent> consent, co_await take_consent(approval_request(call, chosen), call, clock));
    if (!consent) co_return waiting_reply(chosen);
    CO_TRY_VOID(check_client_rate_limit(hub, client.id, RateLimitKind::cloud, true));

    // The deadline is absolute and counted from the call's start, so the consent wait shortens the
    // time the AIs get.
    SortedAnswers sorted = co_await ask(call, chosen, call_start + hub.answer_budget, clock);
    std::size_t answered = sorted.answers.size();
    // With no answers the call fails with the reasons for each missing answer, and the log records
    // "No answers".
    if (answered == 0) {
        log_recent_request(hub, client.name, call.name, selected, "No answers");
        co_return fail(none_answered_text(sorted.not_answered));
    }
    std::optional<JudgeResult> judge;
    // A single answer has nothing to compare against, so the judge is left out.
    if (answered >= 2)
        judge = co_await judge_answers(call, chosen.arguments.question, sorted.kept_texts, call_start, clock);

    Json reply = answered_reply(AnsweredCall{.tool = call.name,
                                             .compare = compare,
                                             .client_name = client.name,
                                             .consent = consent->always ? kAlwaysAllowed : kAllowedOnceText,
                                             .sorted = std::move(sorted),
                                             .judge = std::move(judge)});
    // Logged as, for example, "2 of 3 answered".
    log_recent_request(hub, client.name, call.name, selected,
                       std::to_string(answered) + " of " + std::to_string(selected.size()) + " answered");
    co_return reply;
}

}  // namespace norl
