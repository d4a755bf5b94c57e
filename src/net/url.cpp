/*
 * Wraps Boost.URL to give the network code parsed URL facts, origins, and rebuilt or resolved
 * URLs. parse_url feeds tuple_origin, and both origin_text and origin_differs rest on it.
 * url_with_path and resolve_url work on the text directly and return new URL text.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

#include "core/ascii.h"

namespace norl {
namespace {

bool has_tuple_origin(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::optional<UrlInfo> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    UrlInfo info;
    info.scheme = ascii_lower(parsed->scheme());
    if (parsed->has_authority()) info.host = ascii_lower(parsed->encoded_host());
    info.has_user_info = parsed->has_userinfo();
    if (!parsed->port().empty()) {
        unsigned number = 0;
        auto digits = parsed->port();
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || end != digits.data() + digits.size() || number > 65535) return std::nullopt;
        info.port = static_cast<std::uint16_t>(number);
    }
    info.path = parsed->encoded_path();
    return info;
}

std::optional<std::string> url_with_path(std::string_view url, std::string_view encoded_path) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    // Rejects an encoded_path with malformed percent escapes before it is set.
    auto path = boost::urls::make_pct_string_view(encoded_path);
    if (!path) return std::nullopt;
    try {
        boost::urls::url changed(*parsed);
        changed.set_encoded_path(*path);
        changed.remove_query();
        return std::string(changed.buffer());
    } catch (const std::exception&) {  // a URL beyond the library's size limit
        return std::nullopt;
    }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Origin> tuple_origin(const UrlInfo& url) {
    if (!has_tuple_origin(url.scheme) || url.host.empty()) return std::nullopt;
    // The dereference holds because every scheme that has_tuple_origin accepts has a default port.
    return Origin{url.scheme, url.host, url.port.value_or(*default_port(url.scheme))};
}

std::string origin_text(const UrlInfo& url) {
    auto origin = tuple_origin(url);
    if (!origin) return "null";
    std::string text = origin->scheme + "://" + origin->host;
    if (origin->port != default_port(origin->scheme)) {
        text += ':';
        text += std::to_string(origin->port);
    }
    return text;
}

bool origin_differs(const UrlInfo& a, const UrlInfo& b) {
    auto first = tuple_origin(a);
    auto second = tuple_origin(b);
    // Two opaque origins differ even for the same URL text.
    return !first || !second || *first != *second;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto base_url = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(reference);
    if (!base_url || !ref) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base_url, *ref, resolved)) return std::nullopt;
    return std::string(resolved.buffer());
}

}  // namespace norl
