#pragma once
// The catalog service: where it is, and the download plan of one artifact.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/shared_client.h"

namespace norl {

inline constexpr std::string_view kDefaultCatalogBase = "https://catalog.quillmere.com";
inline constexpr const char* kCatalogBaseVariable = "NORL_CATALOG_BASE";

// The catalog's origin from the setting's value (none: the built-in one). A
// value counts only as a bare origin, "scheme://host[:port]" with at most
// one trailing "/", of https, or of plain http on 127.0.0.1, localhost or
// [::1]. The refusal names the variable and what it takes.
Result<std::string> catalog_base_from_setting(std::optional<std::string_view> value);

// The origin of NORL_CATALOG_BASE; its refusal when the variable
// holds anything else than such an origin.
Result<std::string> catalog_service_base();

// The longest catalog id: the pull_model tool announces it, is_catalog_id
// holds ids to it.
inline constexpr std::size_t kMaxCatalogIdBytes = 200;

// A catalog artifact id: 1 to 200 bytes of ASCII letters, digits, "-", "_"
// and ".".
bool is_catalog_id(std::string_view id);

// The download plan's URL of an artifact at a catalog origin.
std::string download_plan_url(std::string_view base, std::string_view catalog_id);

// After a busy answer (429, 500, 502, 503, 504) to attempt 0, 1 or 2: how long
// to wait before the next one. The server's delay comes from the body's
// retry_after_s or retryAfterSeconds, else the Retry-After header, else 1 s;
// the wait is at least 2, 5 or 10 s by attempt. None when the fetch ends
// instead: another status, the last attempt, or a server delay over 30 s.
std::optional<std::chrono::milliseconds> plan_retry_wait(int attempt, int status,
                                                         std::optional<std::string_view> retry_after,
                                                         std::string_view body);

// Sleeps for the given time; tests pass one that only records it.
using PlanWait = std::function<void(std::chrono::milliseconds)>;

// The plan's body, fetched through the shared client with its egress record
// first, in at most four attempts of at most 20 s each. Blocks the calling
// thread through the requests and the waits between them.
Result<std::string> fetch_download_plan(const EgressHandle& egress, std::string_view base,
                                        std::string_view catalog_id, const PlanWait& wait);

}  // namespace norl
