#pragma once
// The link through which the open Norl desktop application offers the
// user's connected AIs. Nothing in this program provides one: while it is
// absent, questions for connected AIs are refused.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "model_gateway/automode/record_decision.h"
#include "norl_mcp/hub/ai_entries.h"
#include "norl_mcp/route/route_options.h"

namespace norl {

struct AiAnswer {
    std::string text;
    std::optional<std::string> model;  // the model that answered, when known
};

// The refusal of a question for a connected AI while the link is absent.
inline constexpr const char* kOpenNorlApp =
    "Open the Norl app, then try again. Your connected AIs answer only while Norl is open, so you can see and allow "
    "each request.";

// What the application tells of its pick beyond the AI itself.
struct LinkPick {
    std::optional<std::string> target_model;  // the model to ask
    std::string model_text;                   // the model as shown
    std::string label;                        // how it labelled the question
    struct Ranked {
        std::string name;
        double score = 0.0;
    };
    struct Skipped {
        std::string name;
        std::string reason;
    };
    std::vector<Ranked> ranked;
    std::vector<Skipped> skipped;
};

// The application's choice of the AI that answers one question.
struct AppPick {
    std::string ai_id;  // "local" for this computer's model
    std::optional<std::string> display_name;
    std::string line;  // why, for the agent and the user
    bool is_private = false;
    bool private_hold = false;
    LinkPick details;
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

    // The application's own choice for ask_best: a refusal sentence, none
    // (the hub then routes by itself) or its pick. `self_provider` is the
    // AI family of the asking app.
    virtual Result<std::optional<AppPick>> pick_best(std::string question, bool is_private,
                                                     std::optional<std::string> self_provider, Options options) = 0;

    // The identity of the model that answered for the AI, as the routing
    // ledger records it; none when the application does not know it.
    virtual std::optional<ArmIdentity> observed_model(std::string ai_id, std::string model) = 0;

    // The answer of the AI that ask_best chose, optionally from one model.
    virtual boost::asio::awaitable<Result<AiAnswer>> ask_best(std::string ai_id,
                                                              std::optional<std::string> target_model,
                                                              std::string question) = 0;
};

}  // namespace norl
