/*
 * Parses a job's download URL with Boost.URL to tell catalog download paths apart and to build the
 * retry URL on the catalog origin. catalog_file_part holds the path test that both
 * is_catalog_download_url and catalog_fallback_url rely on. catalog_fallback_url adds the origin,
 * credential and redirect-policy checks, then appends via=origin. Because has_via_pair finds that
 * added pair, a URL already built here never yields a second fallback.
 */
#include "download/download_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/decode_view.hpp>

#include "net/redirect_policy.h"
#include "net/url.h"

namespace norl {
namespace {

constexpr std::string_view kCatalogDownloadPrefix = "/api/downloads/";

// The file part of a catalog download path, or none.
std::optional<std::string_view> catalog_file_part(std::string_view path) {
    if (!path.starts_with(kCatalogDownloadPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kCatalogDownloadPrefix.size());
    std::size_t slash = rest.find('/');
    // Refuses a missing slash after the artifact, an empty artifact or an empty file part:
    // "/api/downloads/m1/a.gguf" gives "a.gguf", while "/api/downloads//a.gguf" and
    // "/api/downloads/m1/" give none.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    return rest.substr(slash + 1);
}

}  // namespace

bool is_catalog_download_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    return parsed && catalog_file_part(parsed->encoded_path()).has_value();
}

bool has_via_pair(std::string_view query) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The key runs to the first '=', or is the whole pair when it has none, so a bare "via"
        // counts. A key with invalid percent-encoding is not matched. Example: "a=1&v%69a=2"
        // decodes its second key to "via" and returns true.
        std::string_view key = pair.substr(0, pair.find('='));
        auto decoded = boost::urls::make_pct_string_view(key);
        if (decoded && decoded->decode() == "via") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

std::optional<std::string> catalog_fallback_url(std::string_view url, std::string_view catalog_base) {
    auto parsed = boost::urls::parse_uri(url);
    auto url_info = parse_url(url);
    auto base_info = parse_url(catalog_base);
    if (!parsed || !url_info || !base_info || parsed->has_userinfo()) return std::nullopt;
    auto file_part = catalog_file_part(parsed->encoded_path());
    // Check pages ending in /verified or /verify-status get no fallback, only file fetches.
    if (!file_part || file_part->ends_with("/verified") || file_part->ends_with("/verify-status")) return std::nullopt;
    if (origin_differs(*url_info, *base_info) || !is_allowed_redirect_target(url)) return std::nullopt;
    std::string_view query = parsed->encoded_query();
    if (has_via_pair(query)) return std::nullopt;
    try {
        boost::urls::url fallback(*parsed);
        fallback.remove_fragment();
        // Example: the query "x=1" becomes "x=1&via=origin", and an empty query becomes
        // "via=origin".
        fallback.set_encoded_query(query.empty() ? std::string("via=origin") : std::string(query) + "&via=origin");
        return std::string(fallback.buffer());
    } catch (const std::exception&) {
        return std::nullopt;  // a URL too long to grow
    }
}

}  // namespace norl
