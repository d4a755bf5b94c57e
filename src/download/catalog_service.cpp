/*
 * Finds the catalog's origin, builds the download-plan URL of one artifact and fetches that plan
 * with a bounded number of retries. fetch_download_plan sends one logged request per attempt. On a
 * reply outside 2xx it asks plan_retry_wait whether another attempt follows and how long to pause,
 * and leaves the sleeping to the caller's wait callback. The pause comes from a delay in the
 * reply's JSON body, else a numeric Retry-After header, else one second, and is never below a
 * floor that depends on the attempt.
 */
#include "download/catalog_service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/ascii.h"
#include "core/json.h"
#include "download/download_retry.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace norl {
namespace {

using std::chrono::milliseconds;

// Attempts are numbered 0 to 3; plan_retry_wait gives no wait after attempt 2, so a busy server
// sees at most four requests.
constexpr int kPlanAttempts = 4;
constexpr std::chrono::seconds kPlanAttemptLimit{20};
constexpr std::size_t kMaxPlanBytes = 8 * 1024 * 1024;
constexpr double kLongestServerDelaySeconds = 30;
// Indexed by the attempt that just failed; plan_retry_wait only reaches it for attempts 0 to 2, so
// raising kPlanAttempts needs a longer array.
constexpr std::chrono::seconds kAttemptBaseWait[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                     std::chrono::seconds(10)};

bool is_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Keeps catalog-id bytes and "~" and writes any other byte as upper-case "%XX", so an id that
// passes is_catalog_id comes out unchanged and a space would become "%20".
std::string percent_encoded_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (is_id_byte(c) || c == '~') {
            out += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// Zero passes here and is later raised to one second; NaN, infinities and negatives count as no
// delay.
std::optional<double> usable_delay(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

// The first of the two keys that holds a usable delay: one that is present
// but negative or not a number leaves the other to decide.
std::optional<double> body_delay(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const char* key : {"retry_after_s", "retryAfterSeconds"}) {
        auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_number()) continue;
        if (auto delay = usable_delay(found->get<double>())) return delay;
    }
    return std::nullopt;
}

// Only a whole string that from_chars reads as a number counts, such as "3" or "2.5"; the
// HTTP-date form of Retry-After, or trailing text, gives none.
std::optional<double> header_delay(std::string_view value) {
    value = trim_ascii_space(value);
    double seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return usable_delay(seconds);
}

}  // namespace

Result<std::string> catalog_base_from_setting(std::optional<std::string_view> value) {
    if (!value) return std::string(kDefaultCatalogBase);
    std::string_view origin = *value;
    if (origin.ends_with('/')) origin.remove_suffix(1);
    auto parsed = parse_url(origin);
    if (!parsed || !is_allowed_redirect_target(origin) || origin_text(*parsed) != origin)
        return fail(std::string(kCatalogBaseVariable) +
                    " is not used, so pull_model is refused: set it to an origin such as https://catalog.example "
                    "or http://127.0.0.1:8080 (https, or http on 127.0.0.1, localhost or [::1]; no path, query or "
                    "user name).");
    return std::string(origin);
}

// An unset variable gives the built-in origin; a set but unusable value gives the refusal, never
// the default.
Result<std::string> catalog_service_base() {
    const char* value = std::getenv(kCatalogBaseVariable);
    return catalog_base_from_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool is_catalog_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxCatalogIdBytes && std::ranges::all_of(id, is_id_byte);
}

std::string download_plan_url(std::string_view base, std::string_view catalog_id) {
    return std::string(base) + "/api/v1/artifacts/" + percent_encoded_segment(catalog_id) + "/download-plan";
}

std::optional<milliseconds> plan_retry_wait(int attempt, int status, std::optional<std::string_view> retry_after,
                                            std::string_view body) {
    // Example: attempt 1, status 503, no body delay and "Retry-After: 3" give 3 s, raised to the 5
    // s floor, so 5000 ms; a body retry_after_s of 12.2 on attempt 0 gives 12200 ms; a server
    // delay of 45 s ends the fetch.
    if (!is_busy_status(status) || attempt < 0 || attempt >= kPlanAttempts - 1) return std::nullopt;
    std::optional<double> delay = body_delay(body);
    if (!delay && retry_after && is_visible_ascii(*retry_after)) delay = header_delay(*retry_after);
    double seconds = delay.value_or(1.0);
    if (seconds > kLongestServerDelaySeconds) return std::nullopt;
    // A delay below one second, zero included, counts as one second; ceil keeps a fractional delay
    // from being cut short.
    auto server_wait = milliseconds(static_cast<std::int64_t>(std::ceil(std::max(seconds, 1.0) * 1000)));
    return std::max<milliseconds>(server_wait, kAttemptBaseWait[attempt]);
}

Result<std::string> fetch_download_plan(const EgressHandle& egress, std::string_view base,
                                        std::string_view catalog_id, const PlanWait& wait) {
    const std::string url = download_plan_url(base, catalog_id);
    for (int attempt = 0;; ++attempt) {
        auto request = TRY(logged_request(egress, url, EgressKind::serve_check, catalog_id));
        request.request.timeout = kPlanAttemptLimit;
        HttpTransfer transfer = request.send();
        auto reply = read_whole_reply(transfer, kMaxPlanBytes);
        // A transport failure ends the fetch at once; only HTTP statuses are retried.
        if (!reply) return fail("download plan request failed: " + reply.error().source);
        const int status = reply->head.status;
        if (status >= 200 && status <= 299) return std::move(reply->body);
        // Only busy statuses get a pause; any other status, or a busy one after the last attempt,
        // ends with the status in the failure text.
        auto pause = plan_retry_wait(attempt, status, reply->head.header("retry-after"), reply->body);
        if (!pause) return fail("download plan answered HTTP " + std::to_string(status));
        wait(*pause);
    }
}

}  // namespace norl
