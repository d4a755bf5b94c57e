// The values a download run reads from a reply or from the job's URL, on
// arbitrary bytes (the first byte chooses the reader): Retry-After, the
// Content-Range of a partial reply, a redirect's Location, and the catalog
// download URL with its fallback. Each must accept or refuse, never crash or
// hang, and what it accepts must be what the run relies on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/content_range.h"
#include "download/download_retry.h"
#include "download/download_url.h"
#include "net/egress_log.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace {

constexpr std::string_view kReplyUrl = "https://catalog.example/api/downloads/art/m.gguf";
constexpr std::string_view kCatalogBase = "https://catalog.example";

void check(bool holds) {
    if (!holds) std::abort();
}

void retry_after(std::string_view text) {
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{6};
    auto seconds = norl::retry_after_seconds(text, now);
    for (std::uint32_t retries = 0; retries < 4; ++retries) {
        auto delay = norl::retry_delay_seconds(503, retries, seconds, true);
        if (retries >= 3 || (seconds && *seconds > 120)) {
            check(!delay);
        } else {
            check(delay && *delay >= 3 && *delay <= 121);
        }
    }
}

void content_range(std::string_view text) {
    auto range = norl::parse_content_range(text);
    if (!range) {
        check(!norl::range_continues_at(text, 0, std::nullopt));
        return;
    }
    check(range->first <= range->last && (!range->complete || range->last < *range->complete));
    check(norl::range_continues_at(text, range->first, range->complete));
    check(norl::range_continues_at(text, range->first, std::nullopt));
    check(!norl::range_continues_at(text, range->first + 1, range->complete));
}

// A redirect target that may be followed names the host its egress record
// names.
void location(std::string_view text) {
    auto target = norl::resolve_url(kReplyUrl, text);
    if (!target || !norl::is_allowed_redirect_target(*target)) return;
    auto parsed = norl::parse_url(*target);
    check(parsed && !parsed->host.empty() && norl::url_host_or_unknown(*target) == parsed->host);
}

void download_url(std::string_view text) {
    (void)norl::has_via_pair(text);
    auto fallback = norl::catalog_fallback_url(text, kCatalogBase);
    if (!fallback) return;
    auto parsed = norl::parse_url(*fallback);
    check(parsed && !parsed->has_user_info && norl::is_catalog_download_url(*fallback));
    check(!norl::catalog_fallback_url(*fallback, kCatalogBase));  // it has its "via" pair now
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: retry_after(text); break;
        case 1: content_range(text); break;
        case 2: location(text); break;
        default: download_url(text); break;
    }
    return 0;
}
