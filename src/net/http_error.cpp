#include "net/http_error.h"

#include "net/proxy_settings.h"
#include "net/request_scope.h"
#include "net/url.h"

namespace norl {
namespace {

std::string_view cause_text(const HttpError& error) {
    switch (error.kind) {
        case HttpErrorKind::timeout: return "timeout";
        case HttpErrorKind::redirect: return "redirect refused or limit exceeded";
        case HttpErrorKind::body: return "response body interrupted";
        case HttpErrorKind::tls_certificate:
            return "TLS certificate verification failed; check SSL_CERT_FILE or SSL_CERT_DIR";
        case HttpErrorKind::tls_handshake: return "TLS handshake failed";
        case HttpErrorKind::proxy_auth: return "proxy authentication required";
        case HttpErrorKind::proxy_tunnel: return "proxy CONNECT tunnel failed";
        case HttpErrorKind::dns: return "DNS lookup failed";
        case HttpErrorKind::refused: return "connection refused";
        case HttpErrorKind::connect: return "connection failed";
        case HttpErrorKind::builder:
        case HttpErrorKind::request:
        case HttpErrorKind::status: break;
    }
    return "request failed";
}

std::string route_text(const std::optional<UrlInfo>& url) {
    if (!url) return "direct";
    auto proxies = ProxySettings::from_environment();
    auto proxy = proxies ? proxies->proxy_for(*url) : std::nullopt;
    return proxy ? "proxy " + proxy->host + ":" + std::to_string(proxy->port) : "direct";
}

}  // namespace

bool HttpError::is_connect() const {
    switch (kind) {
        case HttpErrorKind::tls_certificate:
        case HttpErrorKind::tls_handshake:
        case HttpErrorKind::proxy_auth:
        case HttpErrorKind::proxy_tunnel:
        case HttpErrorKind::dns:
        case HttpErrorKind::refused:
        case HttpErrorKind::connect: return true;
        default: return false;
    }
}

std::string describe_http_error(const HttpError& error, std::string_view label, const RequestScope* scope) {
    std::optional<std::string> url_text;
    if (scope != nullptr && scope->redirect_target) {
        url_text = scope->redirect_target;
    } else if (!error.url.empty()) {
        url_text = error.url;
    }
    std::optional<UrlInfo> url = url_text ? parse_url(*url_text) : std::nullopt;
    std::string host = url && !url->host.empty() ? url->host : "unknown host";
    return std::string(label) + " at " + host + " (" + route_text(url) + "): " + std::string(cause_text(error));
}

ReachError http_request_error(const HttpError& error, const RequestScope* scope) {
    if (error.kind == HttpErrorKind::status) return {ReachError::Kind::status, "", static_cast<std::uint16_t>(error.status)};
    return ReachError::unreachable(describe_http_error(error, "HTTP request", scope));
}

std::string describe_reach_error(const ReachError& error) {
    switch (error.kind) {
        case ReachError::Kind::unreachable: return "unreachable: " + error.text;
        case ReachError::Kind::timeout: return "timeout";
        case ReachError::Kind::status: return "status " + std::to_string(error.status);
        case ReachError::Kind::other: break;
    }
    return error.text;
}

}  // namespace norl
