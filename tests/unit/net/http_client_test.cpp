/*
 * Exercises the HTTP client against local test servers, a proxy and a raw socket listener.
 * Requests go through start and are read with wait_head and wait_body or read_whole_reply, and
 * describe_http_error turns a failure into one line naming the host, the route and the cause.
 * Redirects stop after nine hops, leave https only for loopback, change method and drop
 * credentials across hosts, and a hop to another host is written to the egress log before it is
 * followed. A RequestScope can collect the last redirect target or hand redirects back unfollowed.
 * Proxy and certificate settings come from environment variables that the fixture clears around
 * each test.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http_error.h"
#include "net/shared_client.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "test_http_server.h"
#include "test_proxy.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestProxy;
using testing::TestRequest;

// Every variable the client or the error descriptions read; REQUEST_METHOD is here because its
// presence makes HTTP_PROXY be ignored, as the end of ProxyNamedInDescriptions shows.
constexpr const char* kClientVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                            "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// A hand-built response with an empty body and connection: close, for handlers that need a chosen
// status and location header.
std::string redirect_to(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + location +
           "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

// "/hops/N" redirects to "/hops/N-1"; "/hops/0" answers "done".
std::string hops_handler(const TestRequest& request) {
    if (request.target.starts_with("/hops/")) {
        // "/hops/" is six characters, so substr(6) leaves the remaining hop count.
        int left = std::stoi(request.target.substr(6));
        if (left > 0) return redirect_to(302, "/hops/" + std::to_string(left - 1));
        return TestHttpServer::response(200, "done", "text/plain");
    }
    return TestHttpServer::response(404, "", "text/plain");
}

// With no timeout given, the field stays empty; fetch fills in 20 seconds only for requests that
// go through it.
HttpRequest request_to(std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

// Answers every connection at once with plain bytes, before the client
// says anything: a TLS client sees no handshake.
class Greeter {
public:
    Greeter() {
        // Port 0 lets the system choose a free loopback port, which listen_on_loopback writes back
        // into port_.
        fd_ = testing::listen_on_loopback(0, port_);
        thread_ = std::thread([this] {
            // Only one connection is ever accepted and answered.
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Also reached when the destructor shuts the socket down before anyone connected,
            // letting the thread finish.
            if (client < 0) return;
            // Sent with sizeof minus one so the terminating null byte stays off the wire.
            const char greeting[] = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
            ::send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
            ::close(client);
        });
    }
    ~Greeter() {
        ::shutdown(fd_, SHUT_RDWR);
        // The listening socket is shut down just before this, which wakes a thread still blocked
        // in accept4, so the join does not wait for a client that never comes.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
protected:
    // Clearing these before and after every test stops the shell's settings, or an earlier test's
    // setenv calls, from steering this test.
    void SetUp() override {
        for (const char* name : kClientVariables) ::unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : kClientVariables) ::unsetenv(name);
    }

    // Each call builds a new client, so anything changed with setenv since the last call takes
    // effect; the egress log sits in the test's temporary directory.
    std::shared_ptr<HttpClient> client() {
        auto built = build_http_client(log_path());
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    fs::path log_path() const { return temp_ / "data" / "egress.jsonl"; }
    // Gives "" when nothing was ever logged, so tests can compare without the file existing.
    std::string log() const { return fs::exists(log_path()) ? read_file(log_path()) : ""; }

    HttpResult<HttpReply> fetch(HttpClient& client, HttpRequest request, RequestScope* scope = nullptr) {
        // The 20-second default keeps a stuck server from hanging the test; 64 << 20 caps the body
        // at 67,108,864 bytes.
        if (!request.timeout) request.timeout = std::chrono::seconds(20);
        HttpTransfer transfer = client.start(std::move(request), scope);
        return read_whole_reply(transfer, 64 << 20);
    }
    HttpResult<HttpReply> get(HttpClient& client, const std::string& url, RequestScope* scope = nullptr) {
        HttpRequest request;
        request.url = url;
        return fetch(client, std::move(request), scope);
    }
    // Creates a CA and a server identity in the temp directory, trusts the CA through
    // SSL_CERT_FILE and keeps the identity for TLS test servers.
    std::string trust_test_ca() {
        auto certificates = testing::make_test_certificates(temp_.path());
        ::setenv("SSL_CERT_FILE", certificates.ca_file.c_str(), 1);
        identity_ = certificates.server;
        return certificates.ca_file;
    }

    TempDir temp_;
    testing::TlsIdentity identity_;
};

TEST_F(HttpClientTest, PlainRequestCarriesTheUserAgentAndReadsTheReply) {
    TestHttpServer server(0, [](const TestRequest&) {
        return TestHttpServer::response(201, "hello", "text/plain", "x-extra: Some Value\r\n");
    });
    auto http = client();
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/path?q=1";
    auto reply = get(*http, url);
    ASSERT_TRUE(reply.has_value()) << reply.error().source;
    EXPECT_EQ(reply->head.status, 201);
    // head.url is the final URL after redirects, here equal to the requested one.
    EXPECT_EQ(reply->head.url, url);
    EXPECT_EQ(reply->head.header("x-extra"), "Some Value");
    EXPECT_EQ(reply->head.content_length, 5u);
    EXPECT_EQ(reply->body, "hello");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["user-agent"], "QuillmereDesktop/0.2.113");
    EXPECT_EQ(server.requests()[0].target, "/path?q=1");
    EXPECT_EQ(log(), "");  // the client itself logs only redirects to other hosts
}

TEST_F(HttpClientTest, HttpsTrustsTheSystemAndTheExtraCertificates) {
    trust_test_ca();
    // The server presents identity_, signed by the CA just trusted, and the URL uses "localhost"
    // as its host name.
    TestHttpServer server(0, [](const TestRequest&) { return TestHttpServer::response(200, "secure"); }, identity_);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    auto reply = get(*client(), url);
    ASSERT_TRUE(reply.has_value()) << reply.error().source;
    EXPECT_EQ(reply->body, "secure");

    // The same CA through SSL_CERT_DIR instead.
    fs::create_directory(temp_ / "certs");
    fs::copy_file(temp_ / "ca.pem", temp_ / "certs" / "ca.pem");
    // OpenSSL looks up CA certificates in a directory through hash-named links, which rehash
    // creates.
    testing::run_openssl({"rehash", (temp_ / "certs").string()});
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", (temp_ / "certs").c_str(), 1);
    auto by_dir = get(*client(), url);
    ASSERT_TRUE(by_dir.has_value()) << by_dir.error().source;

    // Without the extra trust, verification fails and says where to look.
    ::unsetenv("SSL_CERT_DIR");
    // With neither variable set, only the system store is used, and it lacks the test CA.
    auto untrusted = get(*client(), url);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(describe_http_error(untrusted.error(), "download request/redirect"),
              "download request/redirect at localhost (direct): TLS certificate verification failed; check "
              "SSL_CERT_FILE or SSL_CERT_DIR");
}

TEST_F(HttpClientTest, FailuresAreDescribedFromTheirCause) {
    TestHttpServer plain(0, [](const TestRequest& request) {
        // 1500 ms outlasts the 300 ms timeout set below, so the client gives up first.
        if (request.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Advertises 100 bytes but sends ten and closes, so the head is complete while the body is
        // cut short.
        if (request.target == "/dropped")
            return std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\nconnection: close\r\n\r\nonly ten b");
        return TestHttpServer::response(200, "ok");
    });
    auto http = client();
    std::string base = "http://127.0.0.1:" + std::to_string(plain.port());

    HttpRequest slow;
    slow.url = base + "/slow";
    slow.timeout = std::chrono::milliseconds(300);
    auto timed_out = fetch(*http, slow);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().is_timeout());
    EXPECT_EQ(describe_http_error(timed_out.error(), "HTTP request"), "HTTP request at 127.0.0.1 (direct): timeout");

    HttpTransfer dropped = http->start(request_to(base + "/dropped", std::chrono::seconds(10)));
    auto head = dropped.wait_head(std::chrono::seconds(10));
    ASSERT_TRUE(head && head->has_value());
    std::string body;
    BodyPoll poll;
    // Keeps polling while data arrives and ends on the first end or error state.
    do poll = dropped.wait_body(body, std::chrono::seconds(10));
    while (poll.state == BodyPoll::State::data);
    ASSERT_EQ(poll.state, BodyPoll::State::error);
    // Bytes received before the drop stay in the caller's buffer.
    EXPECT_EQ(body, "only ten b");
    EXPECT_EQ(describe_http_error(*poll.error, "download body"),
              "download body at 127.0.0.1 (direct): response body interrupted");

    // The greeter answers with plain HTTP before any handshake, which the client reports as a
    // failed TLS handshake.
    Greeter greeter;
    struct Case {
        std::string url;
        std::string expected;
    };
    // closed_port has nothing listening, so connecting is refused; an unsupported scheme and a
    // string with no host fail before connecting, and the latter has no host to name.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(TestHttpServer::closed_port()) + "/", "x at 127.0.0.1 (direct): connection refused"},
        {"https://127.0.0.1:" + std::to_string(greeter.port()) + "/", "x at 127.0.0.1 (direct): TLS handshake failed"},
        {"ftp://127.0.0.1/file", "x at 127.0.0.1 (direct): request failed"},
        {"not a url", "x at unknown host (direct): request failed"},
    };
    for (const Case& c : cases) {
        auto reply = get(*http, c.url);
        ASSERT_FALSE(reply.has_value()) << c.url;
        EXPECT_EQ(describe_http_error(reply.error(), "x"), c.expected);
    }
}

TEST_F(HttpClientTest, NineRedirectsAreFollowedTheTenthFails) {
    TestHttpServer server(0, hops_handler);
    auto http = client();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    RequestScope scope = RequestScope::with_redirect_target();
    // /hops/9 steps down to /hops/0, which is ten requests and nine followed redirects.
    auto nine = get(*http, base + "/hops/9", &scope);
    ASSERT_TRUE(nine.has_value()) << nine.error().source;
    EXPECT_EQ(nine->body, "done");
    EXPECT_EQ(nine->head.url, base + "/hops/0");
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(last_redirect_target(scope), base + "/hops/0");
    EXPECT_EQ(log(), "");  // every hop stayed on one host

    // The server now sees /hops/10 down to /hops/1, ten more requests, and the redirect out of
    // /hops/1 is the tenth and is refused, taking the count from 10 to 20.
    auto ten = get(*http, base + "/hops/10");
    ASSERT_FALSE(ten.has_value());
    EXPECT_TRUE(ten.error().is_redirect());
    EXPECT_EQ(ten.error().source, "too many redirects");
    EXPECT_EQ(describe_http_error(ten.error(), "HTTP request"),
              "HTTP request at 127.0.0.1 (direct): redirect refused or limit exceeded");
    EXPECT_EQ(server.requests().size(), 20u);
}

TEST_F(HttpClientTest, RedirectToAnotherHostIsRecordedFirst) {
    TestHttpServer server(0, [](const TestRequest& request) {
        if (request.target == "/start") return redirect_to(302, "http://localhost:" + request.headers.at("host").substr(10) + "/end");
        return TestHttpServer::response(200, "arrived");
    });
    auto http = client();
    auto reply = get(*http, "http://127.0.0.1:" + std::to_string(server.port()) + "/start");
    ASSERT_TRUE(reply.has_value()) << reply.error().source;
    EXPECT_EQ(reply->body, "arrived");
    std::string line = log();
    // The cross-host hop is logged as a download to localhost with the detail "redirect".
    EXPECT_NE(line.find(R"("destination":"localhost","kind":"download","what":"downloading redirect"})"),
              std::string::npos)
        << line;

    // A redirect that cannot be recorded is not followed.
    fs::remove(log_path());
    // A directory at the log path makes recording fail, so the hop must not be followed.
    fs::create_directory(log_path());
    auto unrecorded = get(*http, "http://127.0.0.1:" + std::to_string(server.port()) + "/start");
    ASSERT_FALSE(unrecorded.has_value());
    EXPECT_EQ(unrecorded.error().source, "could not record the network request");
    // /start and /end from the first run plus only /start from the second make three.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, HttpsIsLeftOnlyForLoopback) {
    trust_test_ca();
    std::uint16_t plain_port = 0;
    // The secure handler reads plain_port by reference, and it is set before that server is
    // started.
    TestHttpServer plain(0, [](const TestRequest&) { return TestHttpServer::response(200, "plain"); });
    plain_port = plain.port();
    TestHttpServer secure(
        0,
        [&](const TestRequest& request) {
            // Leaving https for plain http is allowed here because the target is loopback.
            if (request.target == "/to-loopback")
                return redirect_to(301, "http://127.0.0.1:" + std::to_string(plain_port) + "/");
            // A plain http public host after https is refused, and that host never reaches the
            // egress log.
            return redirect_to(302, "http://downloads.example/file");
        },
        identity_);
    auto http = client();
    std::string base = "https://127.0.0.1:" + std::to_string(secure.port());
    auto loopback = get(*http, base + "/to-loopback");
    ASSERT_TRUE(loopback.has_value()) << loopback.error().source;
    EXPECT_EQ(loopback->body, "plain");

    auto away = get(*http, base + "/away");
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().source, "redirect away from https refused");
    EXPECT_EQ(describe_http_error(away.error(), "download request/redirect"),
              "download request/redirect at 127.0.0.1 (direct): redirect refused or limit exceeded");
    EXPECT_EQ(log().find("downloads.example"), std::string::npos);
}

TEST_F(HttpClientTest, ScopesBelongToTheirOwnRequests) {
    TestHttpServer server(0, hops_handler);
    auto http = client();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // Two requests in flight at once: one hands redirects back, one follows.
    RequestScope manual = RequestScope::with_redirect_target();
    manual.manual_redirects = true;
    RequestScope following = RequestScope::with_redirect_target();
    // Both transfers start before either is read, so they run together and each must keep to its
    // own scope.
    HttpTransfer first = http->start(request_to(base + "/hops/1", std::chrono::seconds(10)), &manual);
    HttpTransfer second =
        http->start(request_to(base + "/hops/2", std::chrono::seconds(10)), &following);
    auto first_reply = read_whole_reply(first, 1 << 20);
    auto second_reply = read_whole_reply(second, 1 << 20);
    ASSERT_TRUE(first_reply.has_value());
    ASSERT_TRUE(second_reply.has_value());
    EXPECT_EQ(first_reply->head.status, 302);
    EXPECT_EQ(first_reply->head.header("location"), "/hops/0");
    // The manual scope gets the 302 back unfollowed and notes no target.
    EXPECT_EQ(last_redirect_target(manual), std::nullopt);
    EXPECT_EQ(second_reply->head.status, 200);
    EXPECT_EQ(last_redirect_target(following), base + "/hops/0");

    // The helper sets the flag for one send and restores the caller's value.
    RequestScope scope;
    // poll_with_manual_redirects sets the flag only for the call in the lambda, then restores the
    // earlier empty value.
    auto handed_back = poll_with_manual_redirects(scope, true, [&] { return get(*http, base + "/hops/3", &scope); });
    ASSERT_TRUE(handed_back.has_value());
    EXPECT_EQ(handed_back->head.status, 302);
    EXPECT_EQ(scope.manual_redirects, std::nullopt);
}

TEST_F(HttpClientTest, ErrorAfterARedirectNamesTheStorageHost) {
    // Nothing listens on storage_port, so the followed redirect ends in a refused connection.
    std::uint16_t storage_port = TestHttpServer::closed_port();
    TestHttpServer catalog(0, [&](const TestRequest&) {
        return redirect_to(302, "http://localhost:" + std::to_string(storage_port) + "/blob");
    });
    auto http = client();
    RequestScope scope = RequestScope::with_redirect_target();
    auto reply = get(*http, "http://127.0.0.1:" + std::to_string(catalog.port()) + "/api/downloads/a/b", &scope);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().is_connect());
    // Given the scope, the description names the redirect target, localhost, not the first host.
    EXPECT_EQ(describe_http_error(reply.error(), "download request/redirect", &scope),
              "download request/redirect at localhost (direct): connection refused");
}

TEST_F(HttpClientTest, RedirectedRequestsChangeMethodAndKeepCredentialsAtHome) {
    TestHttpServer server(0, [](const TestRequest& request) {
        // Takes the port after the host header's last colon, to send the 302 back to this server
        // as localhost.
        std::string port = request.headers.at("host").substr(request.headers.at("host").rfind(':') + 1);
        if (request.target == "/see-other") return redirect_to(303, "/landing");
        if (request.target == "/temporary") return redirect_to(307, "/landing");
        if (request.target == "/elsewhere") return redirect_to(302, "http://localhost:" + port + "/landing");
        return TestHttpServer::response(200, request.method + " " + request.body + " auth=" +
                                                 (request.headers.contains("authorization") ? "yes" : "no"));
    });
    auto http = client();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto post = [&](const std::string& path) {
        HttpRequest request{.method = "POST", .url = base + path, .headers = {{"authorization", "Bearer t"}},
                            .body = "{}", .timeout = std::chrono::seconds(10)};
        auto reply = fetch(*http, request);
        return reply ? reply->body : "error";
    };
    // 303 turns POST into GET without a body, hence the two spaces, and on the same host keeps
    // authorization.
    EXPECT_EQ(post("/see-other"), "GET  auth=yes");
    // 307 repeats the POST with its body.
    EXPECT_EQ(post("/temporary"), "POST {} auth=yes");
    // A 302 to another host becomes a GET and drops the authorization header.
    EXPECT_EQ(post("/elsewhere"), "GET  auth=no");
}

TEST_F(HttpClientTest, SlowReaderPausesTheTransferWithoutLosingBytes) {
    // 5 << 20 is 5,242,880 bytes; the i*131 % 251 pattern ties each byte to its position, so lost,
    // repeated or reordered chunks fail the comparison.
    std::string big(5 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    TestHttpServer server(0, [&](const TestRequest&) { return TestHttpServer::response(200, big, "application/octet-stream"); });
    auto http = client();
    HttpTransfer transfer = http->start(request_to("http://127.0.0.1:" + std::to_string(server.port())));
    std::atomic<int> wakes{0};
    // The test checks only that the waker ran at least once during the transfer.
    transfer.set_waker([&] { ++wakes; });
    auto head = transfer.wait_head(std::chrono::seconds(10));
    ASSERT_TRUE(head && head->has_value());
    EXPECT_EQ((*head)->content_length, big.size());
    // Not reading for 300 ms lets the buffer fill so the transfer has to pause and resume.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the buffer fill up
    std::string body;
    BodyPoll poll;
    do poll = transfer.wait_body(body, std::chrono::seconds(10));
    while (poll.state == BodyPoll::State::data);
    ASSERT_EQ(poll.state, BodyPoll::State::end);
    // EXPECT_TRUE means a failure does not print both five-megabyte strings.
    EXPECT_TRUE(body == big);
    EXPECT_GT(wakes.load(), 0);

    // A transfer given up halfway leaves the client usable.
    {
        // One chunk is read, then the transfer is destroyed at the end of the block.
        HttpTransfer abandoned = http->start(request_to("http://127.0.0.1:" + std::to_string(server.port())));
        std::string part;
        abandoned.wait_body(part, std::chrono::seconds(10));
    }
    auto again = get(*http, "http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body.size(), big.size());
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
    trust_test_ca();
    TestHttpServer secure(0, [](const TestRequest&) { return TestHttpServer::response(200, "tunnelled"); }, identity_);
    TestHttpServer plain(0, [](const TestRequest&) { return TestHttpServer::response(200, "forwarded"); });
    std::string secure_url = "https://localhost:" + std::to_string(secure.port()) + "/";
    std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";

    // https_proxy sends https through a CONNECT tunnel; HTTP_PROXY sends plain http requests to
    // the proxy with the full URL as target.
    TestProxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    auto http = client();
    auto through_tunnel = get(*http, secure_url);
    ASSERT_TRUE(through_tunnel.has_value()) << through_tunnel.error().source;
    EXPECT_EQ(through_tunnel->body, "tunnelled");
    auto forwarded = get(*http, plain_url);
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error().source;
    EXPECT_EQ(forwarded->body, "forwarded");
    auto lines = proxy.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1");
    EXPECT_EQ(lines[1], "GET " + plain_url + " HTTP/1.1");

    // no_proxy sends the request directly.
    ::setenv("no_proxy", "example.com, 127.0.0.0/8", 1);
    auto direct = get(*client(), plain_url);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(proxy.request_lines().size(), 2u);
    ::unsetenv("no_proxy");

    // Each failure must name the proxy's own address and its specific cause.
    TestProxy demanding(TestProxy::Mode::require_auth);
    TestProxy refusing(TestProxy::Mode::refuse_tunnel);
    const std::pair<TestProxy*, std::string> failures[] = {
        {&demanding, "proxy authentication required"},
        {&refusing, "proxy CONNECT tunnel failed"},
    };
    for (const auto& [failing, cause] : failures) {
        ::setenv("https_proxy", failing->url().c_str(), 1);
        auto reply = get(*client(), secure_url);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(describe_http_error(reply.error(), "HTTP request"),
                  "HTTP request at localhost (proxy 127.0.0.1:" + std::to_string(failing->port()) + "): " + cause);
    }
}

TEST_F(HttpClientTest, ProxyNamedInDescriptions) {
    // describe_http_error reads the proxy variables when called, so no client is built and only
    // the environment changes between cases.
    HttpError error{HttpErrorKind::timeout, "https://models.example/x", "", 0};
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string route;
    };
    // Lowercase beats uppercase, no port gives 443 for an https proxy and 80 with no scheme,
    // credentials are dropped, all_proxy is a fallback, and http_proxy does not apply to https.
    // no_proxy matches a domain suffix or "*", but not "dels.example".
    const Case cases[] = {
        {{}, "direct"},
        {{{"https_proxy", "https://proxy.example"}}, "proxy proxy.example:443"},
        {{{"HTTPS_PROXY", "proxy.example"}}, "proxy proxy.example:80"},
        {{{"https_proxy", "http://user:pw@proxy.example:3128"}, {"HTTPS_PROXY", "http://other:1"}},
         "proxy proxy.example:3128"},
        {{{"all_proxy", "socks5://socks.example:1080"}}, "proxy socks.example:1080"},
        {{{"http_proxy", "http://plain.example:1"}}, "direct"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", ".example"}}, "direct"},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "direct"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "dels.example"}}, "proxy p:1"},
    };
    for (const Case& c : cases) {
        for (const char* name : kClientVariables) ::unsetenv(name);
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        EXPECT_EQ(describe_http_error(error, "download"), "download at models.example (" + c.route + "): timeout");
    }
    // HTTP_PROXY may come from a request header when running as CGI.
    for (const char* name : kClientVariables) ::unsetenv(name);
    ::setenv("HTTP_PROXY", "http://injected:1", 1);
    ::setenv("REQUEST_METHOD", "GET", 1);
    // With REQUEST_METHOD set, HTTP_PROXY could come from a CGI request header, so it is not used.
    HttpError plain{HttpErrorKind::timeout, "http://models.example/x", "", 0};
    EXPECT_EQ(describe_http_error(plain, "d"), "d at models.example (direct): timeout");
}

TEST_F(HttpClientTest, UnusableSettingsFailTheSetup) {
    // An ftp proxy scheme and a missing CA file each make the build fail with the setup message.
    for (auto [name, value] : {std::pair{"https_proxy", "ftp://proxy.example"}, std::pair{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}) {
        ::setenv(name, value, 1);
        auto built = build_http_client(log_path());
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message, kHttpClientSetupFailedText);
        ::unsetenv(name);
    }
}

}  // namespace
}  // namespace norl
