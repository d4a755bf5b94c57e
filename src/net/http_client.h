#pragma once
// The shared outgoing HTTP client. Transfers run on the client's own thread
// (libcurl's multi interface), never on the caller's: a caller starts a
// request and then either polls it (with a waker that says when polling is
// worth it) or blocks on it with a time limit.
//
// Redirects are never followed by libcurl. The client's own loop applies the
// redirect policy to every hop: a manual-redirect scope hands the redirect
// back; at most nine redirects are followed; https is left only for another
// https URL or a loopback http URL; a hop to another host is first written to
// the egress log. Only http and https are spoken; TLS is always verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_header.h"
#include "core/result.h"
#include "core/version.h"
#include "net/http_error.h"
#include "net/request_scope.h"

namespace norl {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;  // names in lower case
    std::string body;
    // Limit for the whole exchange, redirects and body included; none: only
    // the connect limit applies.
    std::optional<std::chrono::milliseconds> timeout;
};

// The head of the final reply: after followed redirects, or the redirect
// reply itself when it was handed back.
struct HttpResponse {
    int status = 0;
    std::string url;  // the URL that answered
    std::vector<HttpHeader> headers;  // names in lower case
    std::optional<std::uint64_t> content_length;  // when the reply states an exact length
    ResponseExtensions extensions;

    // The first value of a header (name in lower case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// One piece of the body, the end of it, or its failure.
struct BodyPoll {
    enum class State { pending, data, end, error };
    State state = State::pending;
    std::optional<HttpError> error;
};

class HttpClientCore;
struct Exchange;

// A request in flight. Destroying it cancels the transfer; afterwards the
// client touches neither the scope nor the waker again.
class HttpTransfer {
public:
    HttpTransfer(HttpTransfer&&) noexcept;
    HttpTransfer& operator=(HttpTransfer&&) noexcept;
    ~HttpTransfer();

    // Called on the client's thread whenever the head, body bytes, the end or
    // a failure become ready. It must not block or call back into this
    // transfer; it should only schedule the caller's next poll.
    void set_waker(std::function<void()> waker);

    // The head or the request's failure, handed out once; none while pending.
    std::optional<HttpResult<HttpResponse>> poll_head();
    std::optional<HttpResult<HttpResponse>> wait_head(std::chrono::milliseconds limit);

    // Moves the body bytes received so far to the end of `out`.
    BodyPoll poll_body(std::string& out);
    BodyPoll wait_body(std::string& out, std::chrono::milliseconds limit);

private:
    friend class HttpClient;
    HttpTransfer(std::shared_ptr<HttpClientCore> core, std::shared_ptr<Exchange> exchange);
    void release();

    std::shared_ptr<HttpClientCore> core_;
    std::shared_ptr<Exchange> exchange_;
};

class HttpClient {
public:
    // `scope`, when given, must stay valid until the head is taken or the
    // transfer is destroyed; the caller does not touch it meanwhile.
    HttpTransfer start(HttpRequest request, RequestScope* scope = nullptr);

private:
    friend Result<std::shared_ptr<HttpClient>> build_http_client(const std::filesystem::path& egress_log);
    explicit HttpClient(std::shared_ptr<HttpClientCore> core) : core_(std::move(core)) {}
    std::shared_ptr<HttpClientCore> core_;
};

inline constexpr std::string_view kHttpClientSetupFailedText =
    "HTTP client setup failed; check proxy and CA configuration";
inline const std::string kUserAgent = "QuillmereDesktop/" + std::string(kNorlVersion);
inline constexpr std::chrono::seconds kConnectLimit{10};

// The client with its user agent, connect limit, proxies and trusted roots
// from the environment, and a redirect policy that writes to `egress_log`.
// Fails with the setup text.
Result<std::shared_ptr<HttpClient>> build_http_client(const std::filesystem::path& egress_log);

// Waits for the head and reads the whole body (at most max_bytes).
struct HttpReply {
    HttpResponse head;
    std::string body;
};
HttpResult<HttpReply> read_whole_reply(HttpTransfer& transfer, std::size_t max_bytes);

}  // namespace norl
