#pragma once
// Requests that wait for the user's consent in the Norl window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norl {

struct ApprovalDecision {
    bool allowed = false;
    std::chrono::steady_clock::time_point decided_at;
};

struct PendingApproval {
    std::string id;
    std::string client_id;
    std::string client_name;
    std::string preview;                  // the question as the user sees it
    std::vector<std::string> ai_labels;   // "{name} ({runs})" per AI to be asked
    std::string request_key;              // binds the consent to one set of arguments
    std::optional<std::string> target;    // a text shown with the request
    std::chrono::steady_clock::time_point created_at;
    std::optional<ApprovalDecision> decision;  // set only by the desktop application
    std::string tool;
    std::uint64_t created_unix = 0;
    bool private_hold = false;  // a private question that is to leave this computer
};

}  // namespace norl
