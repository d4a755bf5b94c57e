#pragma once
// The desktop application's side of the link, played by a test: fixed
// connected AIs, a fixed pick and fixed answers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "norl_mcp/hub/hub_bridge.h"

namespace norl::testing {

// An ask reply that never comes: the ask waits until it is cancelled.
inline constexpr const char* kNeverAnswers = "<never>";

// One call of ask_best as the link received it.
struct BestAsk {
    std::string ai_id;
    std::optional<std::string> target_model;
    std::string question;

    bool operator==(const BestAsk&) const = default;
};

inline void PrintTo(const BestAsk& ask, std::ostream* out) {
    *out << ask.ai_id << " (" << ask.target_model.value_or("any model") << "): " << ask.question;
}

class FakeHubLink : public HubBridge {
public:
    std::optional<std::vector<AiEntry>> ais;
    Result<std::optional<AppPick>> pick = std::nullopt;  // none: the hub routes by itself
    std::optional<ArmIdentity> observed;
    Result<AiAnswer> answer = std::unexpected(Error{"not asked"});  // of ask_best; kNeverAnswers waits
    std::vector<BestAsk> asked;  // the calls of ask_best
    // What `ask` gives, by AI id: the answer text (from "model-of-" + the
    // id), a failure with the rest of a text that starts "fail: ", or no
    // answer (kNeverAnswers). Other AIs answer "Answer of " + the id.
    std::map<std::string, std::string> replies;
    std::vector<std::string> ask_calls;  // the AI ids ask was called with
    std::vector<std::string> abandoned;  // asks cancelled before they ended

    std::optional<std::vector<AiEntry>> connected_ais() override { return ais; }
    boost::asio::awaitable<Result<AiAnswer>> ask(std::string ai_id, std::string) override {
        namespace asio = boost::asio;
        ask_calls.push_back(ai_id);
        std::string reply = replies.contains(ai_id) ? replies[ai_id] : "Answer of " + ai_id;
        if (reply == kNeverAnswers) {
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            abandoned.push_back(ai_id);
            co_return std::unexpected(Error{"stopped"});
        }
        if (reply.starts_with("fail: ")) co_return std::unexpected(Error{reply.substr(6)});
        co_return AiAnswer{.text = reply, .model = "model-of-" + ai_id};
    }
    Result<std::optional<AppPick>> pick_best(std::string, bool, std::optional<std::string>, Options) override {
        return pick;
    }
    std::optional<ArmIdentity> observed_model(std::string, std::string) override { return observed; }
    boost::asio::awaitable<Result<AiAnswer>> ask_best(std::string ai_id, std::optional<std::string> target_model,
                                                      std::string question) override {
        namespace asio = boost::asio;
        asked.push_back({std::move(ai_id), std::move(target_model), std::move(question)});
        if (answer && answer->text == kNeverAnswers) {
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::unexpected(Error{"stopped"});
        }
        co_return answer;
    }
};

inline AiEntry cloud_ai(std::string id, std::string name, std::string provider, std::optional<double> used = {},
                        bool metered = false) {
    return {.used_percent = used, .id = std::move(id), .name = std::move(name), .via = "Connected in Norl",
            .provider = std::move(provider), .runs = "cloud account", .metered = metered};
}

}  // namespace norl::testing
