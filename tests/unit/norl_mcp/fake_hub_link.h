#pragma once
// The desktop application's side of the link, played by a test: fixed
// connected AIs, a fixed pick and fixed answers.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norl_mcp/hub/hub_bridge.h"

namespace norl::testing {

class FakeHubLink : public HubBridge {
public:
    std::optional<std::vector<AiEntry>> ais;
    Result<std::optional<AppPick>> pick = std::nullopt;  // none: the hub routes by itself
    std::optional<ArmIdentity> observed;
    Result<AiAnswer> answer = std::unexpected(Error{"not asked"});
    std::vector<std::string> asked;  // the AI ids ask_best was called with

    std::optional<std::vector<AiEntry>> connected_ais() override { return ais; }
    boost::asio::awaitable<Result<AiAnswer>> ask(std::string, std::string) override {
        co_return std::unexpected(Error{"not asked"});
    }
    Result<std::optional<AppPick>> pick_best(std::string, bool, std::optional<std::string>, Options) override {
        return pick;
    }
    std::optional<ArmIdentity> observed_model(std::string, std::string) override { return observed; }
    boost::asio::awaitable<Result<AiAnswer>> ask_best(std::string ai_id, std::optional<std::string>,
                                                      std::string) override {
        asked.push_back(std::move(ai_id));
        co_return answer;
    }
};

inline AiEntry cloud_ai(std::string id, std::string name, std::string provider, std::optional<double> used = {},
                        bool metered = false) {
    return {.used_percent = used, .id = std::move(id), .name = std::move(name), .via = "Connected in Norl",
            .provider = std::move(provider), .runs = "cloud account", .metered = metered};
}

}  // namespace norl::testing
