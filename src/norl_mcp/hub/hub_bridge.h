#pragma once
// The link through which the open Norl desktop application offers the
// user's connected AIs. Nothing in this program provides one: while it is
// absent, questions for connected AIs are refused.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "norl_mcp/hub/ai_entries.h"

namespace norl {

struct AiAnswer {
    std::string text;
    std::optional<std::string> model;  // the model that answered, when known
};

class HubBridge {
public:
    virtual ~HubBridge() = default;

    // The connected AIs that are ready; none counts as empty. Ids are unique
    // and never "local".
    virtual std::optional<std::vector<AiEntry>> connected_ais() = 0;

    // One answer, or a failure sentence. The caller may drop the wait at its
    // deadline.
    virtual boost::asio::awaitable<Result<AiAnswer>> ask(std::string ai_id, std::string question) = 0;

    // The answer of the AI that ask_best chose, optionally from one model.
    virtual boost::asio::awaitable<Result<AiAnswer>> ask_best(std::string ai_id,
                                                              std::optional<std::string> target_model,
                                                              std::string question) = 0;
};

}  // namespace norl
