#pragma once
// Failures of the shared HTTP client and their one-line descriptions.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace norl {

struct RequestScope;

enum class HttpErrorKind {
    builder,          // the request could not be made (a URL that does not parse, say)
    timeout,          // the request's time limit or the connect limit ran out
    redirect,         // the redirect policy refused a hop
    body,             // the reply's body broke off or could not be read
    tls_certificate,  // the server's certificate is not trusted
    tls_handshake,
    proxy_auth,       // the proxy wants credentials
    proxy_tunnel,     // the proxy refused the tunnel
    dns,
    refused,          // nothing listens there
    connect,          // any other failure to connect
    request,          // the connection failed after it was made, before a reply
    status,           // a reply with an error status, where the caller asked for one
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::request;
    std::string url;     // the URL the failure concerns; empty when none
    std::string source;  // what went wrong underneath, such as the policy's text
    int status = 0;      // HttpErrorKind::status only

    bool is_timeout() const { return kind == HttpErrorKind::timeout; }
    bool is_redirect() const { return kind == HttpErrorKind::redirect; }
    bool is_connect() const;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// "{label} at {host} ({proxy}): {cause}". The host is that of the scope's
// last redirect target when it holds one, else of the error's URL; the proxy
// is "proxy host:port" or "direct".
std::string describe_http_error(const HttpError& error, std::string_view label, const RequestScope* scope = nullptr);

// Why a server could not be reached, as the download code keeps it.
struct ReachError {
    enum class Kind { unreachable, timeout, status, other };
    Kind kind = Kind::other;
    std::string text;          // unreachable and other
    std::uint16_t status = 0;  // status

    static ReachError unreachable(std::string text) { return {Kind::unreachable, std::move(text), 0}; }
    static ReachError other(std::string text) { return {Kind::other, std::move(text), 0}; }
};

// A status error gives its status; any other error its description with the
// label "HTTP request".
ReachError http_request_error(const HttpError& error, const RequestScope* scope = nullptr);
std::string describe_reach_error(const ReachError& error);

}  // namespace norl
