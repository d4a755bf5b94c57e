#pragma once
// Proxies from the environment: http_proxy, https_proxy, all_proxy and
// no_proxy, lower case first, then upper case. HTTP_PROXY is ignored when
// REQUEST_METHOD is set, as a CGI request can set it through a header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/url.h"

namespace norl {

struct ProxyChoice {
    std::string url;  // with its scheme, as handed to the transfer
    std::string host;
    std::uint16_t port = 0;  // its own port, else 443 for https, else 80
};

class ProxySettings {
public:
    // Fails when a variable holds something that is not a proxy URL.
    static Result<ProxySettings> from_environment();

    // The proxy for a request to this URL, or none for a direct connection.
    std::optional<ProxyChoice> proxy_for(const UrlInfo& url) const;

private:
    bool bypassed(const std::string& host) const;

    std::optional<ProxyChoice> http_;
    std::optional<ProxyChoice> https_;
    std::optional<ProxyChoice> all_;
    std::vector<std::string> no_proxy_;
};

}  // namespace norl
