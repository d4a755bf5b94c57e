#pragma once
// The few URL facts the network code needs, from one strict parser (RFC
// 3986), so that what is logged, checked and sent is the same URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norl {

struct UrlInfo {
    std::string scheme;                // lower case
    std::string host;                  // lower case; an IPv6 literal keeps its brackets; empty when none
    std::optional<std::uint16_t> port;  // as written
    std::string path;                  // as written, percent-encoded
    bool has_user_info = false;        // "user[:password]@" before the host, even when empty
};

// An absolute URL with a scheme; none when the text does not parse.
std::optional<UrlInfo> parse_url(std::string_view text);

// The port the URL's scheme implies when none is written (http 80, https 443).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Origin: scheme, host and port for http, https, ws, wss and ftp URLs with a
// host; every other URL has an opaque origin, which equals no other.
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> tuple_origin(const UrlInfo& url);
// "null" for an opaque origin; the port only when it is not the default.
std::string origin_text(const UrlInfo& url);
// True unless both URLs have the same tuple origin.
bool origin_differs(const UrlInfo& a, const UrlInfo& b);

// The URL with its path replaced by `encoded_path` and its query removed
// (a fragment stays); none when the URL does not parse or the path is not
// valid there.
std::optional<std::string> url_with_path(std::string_view url, std::string_view encoded_path);

// The reference (a Location header, for example) resolved against a base URL.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace norl
