#pragma once
// The runtime child under test: the real binary started with "--qm-runtime",
// its configuration line written, and requests sent to the port it reports.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "child_process.h"
#include "core/json.h"
#include "raw_http_client.h"

namespace norl::testing {

inline const std::string runtime_token = "qm-local-0123456789abcdef";
inline const std::string runtime_bearer = "Authorization: Bearer " + runtime_token;

// How long a request waits for its reply. Generous: a first request loads the
// model, which a sanitizer build on a busy machine does slowly.
inline constexpr std::chrono::milliseconds kReplyLimit = std::chrono::minutes(3);

// A configuration the child accepts, serving the given file as "tiny-chat".
OrderedJson runtime_config(const std::filesystem::path& model_path, const std::filesystem::path& data_dir);

// A started child with its port.
class RuntimeChild {
public:
    // `env` is the child's whole environment; each request waits `reply_limit`
    // for its reply.
    explicit RuntimeChild(const OrderedJson& config, const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds reply_limit = kReplyLimit);

    ChildProcess& process() { return *child_; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }

    RawReply get(const std::string& target);
    RawReply post(const std::string& target, const std::string& body);
    // The request bytes of a POST with the access headers.
    std::string post_request(const std::string& target, const std::string& body) const;

private:
    std::unique_ptr<ChildProcess> child_;
    std::chrono::milliseconds reply_limit_;
    std::uint16_t port_ = 0;
};

Json body_of(const RawReply& reply);

// The OpenAI-style error body of the runtime API.
std::string error_body(const std::string& code, const std::string& message, int status);

}  // namespace norl::testing
