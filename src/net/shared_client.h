#pragma once
// The egress log handle: the path of egress.jsonl and the one shared HTTP
// client built for it. Every request that leaves the computer starts here,
// with its egress record written before anything is sent.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "net/egress_log.h"
#include "net/http_client.h"

namespace norl {

struct ClientCell;

struct EgressHandle {
    std::filesystem::path log_path;
    std::shared_ptr<ClientCell> cell;  // shared by copies: one client per handle
};

// Builds the handle and asks once for its client, so that a client that
// cannot be built is known now (and reported with each request). Never fails.
EgressHandle new_egress_handle(const std::filesystem::path& log_path);

// The handle's client, built on first use; or the setup-failure text.
Result<std::shared_ptr<HttpClient>> shared_http_client(const EgressHandle& handle);

inline constexpr std::string_view kEgressNotRecordedText =
    "Could not record the network request. Check app storage and try again.";

// A GET request whose egress record has been written, ready to be completed
// (headers, time limit) and sent.
struct LoggedRequest {
    std::shared_ptr<HttpClient> client;
    HttpRequest request;

    HttpTransfer send(RequestScope* scope = nullptr) { return client->start(std::move(request), scope); }
};

// Fails with the egress text (nothing is sent) or the setup-failure text.
Result<LoggedRequest> logged_request(const EgressHandle& handle, std::string_view url, EgressKind kind,
                                     std::string_view detail);

inline constexpr std::chrono::seconds kProbeLimit{5};

// True when the URL's origin answers at all within 5 s, whatever the status.
// Blocks the calling thread for at most that long (plus the egress record):
// asynchronous callers run it on the blocking pool.
bool probe_reachable(const EgressHandle& handle, std::string_view url, EgressKind kind, std::string_view detail);

}  // namespace norl
