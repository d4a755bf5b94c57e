/*
 * Runs HTTP requests on one background thread that drives a libcurl multi handle, while callers
 * read results through HttpTransfer. HttpClient::start builds an Exchange and posts a start
 * command. The thread turns commands into easy handles, and libcurl's header and body callbacks
 * fill the Exchange's shared part under its mutex and wake the caller. libcurl never follows
 * redirects itself: on_head asks the redirect policy and aborts the hop, then finish_hop starts
 * the next hop from the rewritten request. An exchange ends with a head error, a body error or
 * body_done, and dropping its HttpTransfer cancels it.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/ascii.h"
#include "net/proxy_settings.h"
#include "net/redirect_policy.h"
#include "net/tls_trust.h"
#include "net/url.h"
#include "platform/thread_start.h"

namespace norl {

namespace {

// Body bytes held for a slow reader before the transfer is paused.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
// Bytes libcurl hands over at most per call: large pieces keep a fast
// download from waking its reader for every few kilobytes.
constexpr long kReceiveBufferBytes = 512 * 1024;

// Fixed when the client is built and read by the client thread for every hop.
struct ClientSettings {
    std::filesystem::path egress_log;
    ProxySettings proxies;
    TrustStore trust;
};

// A head line as libcurl hands it over, without its line end and the white
// space around it.
std::string_view head_line(const char* data, size_t length) {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return trim_http_space(line);
}

// The statuses that on_head offers to the redirect policy; any other 3xx is published as an
// ordinary reply.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The checks are ordered. A timeout is reported as a timeout whenever it happens, and any other
// failure after the head is published counts as a body error. A proxy CONNECT reply of 407, or any
// other code of 300 and up, outranks the libcurl code. Example: CURLE_COULDNT_CONNECT before any
// head gives refused when the OS error is ECONNREFUSED, and connect otherwise.
HttpErrorKind classify(CURLcode code, long os_errno, long connect_code, bool during_body) {
    if (code == CURLE_OPERATION_TIMEDOUT) return HttpErrorKind::timeout;
    if (during_body) return HttpErrorKind::body;
    if (connect_code == 407) return HttpErrorKind::proxy_auth;
    if (connect_code >= 300) return HttpErrorKind::proxy_tunnel;
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_INVALIDCERTSTATUS: return HttpErrorKind::tls_certificate;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT: return HttpErrorKind::tls_handshake;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::dns;
        case CURLE_COULDNT_CONNECT: return os_errno == ECONNREFUSED ? HttpErrorKind::refused : HttpErrorKind::connect;
        case CURLE_PROXY: return HttpErrorKind::connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::builder;
        default: return HttpErrorKind::request;
    }
}

// Header names are compared exactly, so callers pass them in the spelling the list stores.
void drop_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const HttpHeader& header) {
        return std::find(names.begin(), names.end(), header.name) != names.end();
    });
}

}  // namespace

// One request from start to end, shared by the caller's HttpTransfer and the
// client's thread.
struct Exchange {
    // Lets the header callback, which receives only the Exchange, reach on_head.
    HttpClientCore* core = nullptr;

    // The client's thread only.
    HttpRequest request;
    // Holds every URL of the chain, starting with the caller's, and is passed whole to the
    // redirect policy.
    std::vector<std::string> visited;  // back(): the URL of the current hop
    // One deadline for the whole chain, set when the request starts; each hop gets only the time
    // still left.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Null between hops and after the end; release_handle resets it.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::vector<HttpHeader> hop_headers;
    // Set once the final head is complete, so lines that arrive later, such as trailers, are
    // skipped.
    bool hop_head_seen = false;
    // The 3xx status being followed, which follow_redirect uses to decide whether the method
    // changes.
    int redirect_status = 0;
    // Set by on_head when the policy says follow; finish_hop starts the next hop from it.
    std::optional<std::string> follow_url;
    std::optional<std::string> policy_error;
    // Decides whether a later failure is delivered as the head's error or as a body error.
    bool head_published = false;

    // Shared with the caller: under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    RequestScope* scope = nullptr;
    std::function<void()> waker;
    // Taken out by poll_head and wait_head, so a head or its error is handed over once.
    std::optional<HttpResult<HttpResponse>> head;
    // Bytes received and not yet taken by poll_body.
    std::string body;
    bool body_done = false;
    std::optional<HttpError> body_error;
    // True while on_body_bytes has paused libcurl; poll_body clears it and posts an unpause.
    bool paused = false;
    // Set by HttpTransfer::release; callbacks that see it abort the transfer.
    bool cancelled = false;

    // Callers hold mutex, and the waker runs under that lock, so a waker that locks the same mutex
    // would deadlock.
    void notify_locked() {
        changed.notify_all();
        if (waker) waker();
    }
};

// Owns the multi handle and the thread that runs every transfer; commands are the only way callers
// reach that thread.
class HttpClientCore {
public:
    HttpClientCore(ClientSettings settings, CURLM* multi) : settings_(std::move(settings)), multi_(multi) {}

    // Starts the client's own thread, which runs every transfer.
    Result<void> start() {
        // run loops until the destructor sets stopping_.
        thread_ = TRY(start_thread([this] { run(); }));
        return {};
    }

    // stopping_ is checked only at the top of run's loop, so commands still queued are dropped.
    // Handles still active are removed only after the thread is joined, and before the multi
    // handle is cleaned up.
    ~HttpClientCore() {
        {
            std::lock_guard lock(commands_mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [raw, exchange] : active_) release_handle(*exchange);
        curl_multi_cleanup(multi_);
    }

    enum class Command { start, unpause, cancel };
    // The command is queued under commands_mutex_, and curl_multi_wakeup breaks the thread out of
    // curl_multi_poll so it acts at once instead of after up to a second.
    void post(Command command, std::shared_ptr<Exchange> exchange) {
        {
            std::lock_guard lock(commands_mutex_);
            commands_.emplace_back(command, std::move(exchange));
        }
        curl_multi_wakeup(multi_);
    }

    const ClientSettings& settings() const { return settings_; }

    // Header lines of the current hop; false aborts the hop.
    bool on_head(Exchange& exchange, long status);

private:
    void run();
    void start_hop(Exchange& exchange);
    void finish_hop(Exchange& exchange, CURLcode code);
    void complete_with_error(Exchange& exchange, HttpError error);
    void release_handle(Exchange& exchange);
    void follow_redirect(Exchange& exchange);

    ClientSettings settings_;
    CURLM* multi_;
    std::mutex commands_mutex_;
    std::vector<std::pair<Command, std::shared_ptr<Exchange>>> commands_;
    bool stopping_ = false;
    // Holds a strong reference to every running Exchange, so an Exchange outlives its caller's
    // HttpTransfer until the thread lets go.
    std::map<Exchange*, std::shared_ptr<Exchange>> active_;  // the client's thread only
    std::thread thread_;
};

namespace {

// Returning anything but length makes libcurl abort the hop, which on_head uses on purpose. Each
// "HTTP/" status line starts a new header set, so the headers of an interim 1xx reply are
// discarded when the next status line arrives.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
    if (exchange.hop_head_seen) return length;  // trailers
    std::string_view line = head_line(data, length);
    if (line.starts_with("HTTP/")) {
        exchange.hop_headers.clear();
        return length;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length;  // an interim reply; the real one follows
        exchange.hop_head_seen = true;
        return exchange.core->on_head(exchange, status) ? length : 0;
    }
    // Lines without a colon are dropped. Names are lowercased, so lookups such as "location" use
    // lowercase names.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        exchange.hop_headers.push_back(
            {ascii_lower(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1)))});
    return length;
}

// The limit is checked before appending, so the buffer can pass kMaxBufferedBody by up to one
// piece. At 1,000,000 bytes a 524,288-byte piece is still taken, giving 1,524,288, and the next
// piece pauses the transfer. libcurl keeps a paused piece and hands it over again after the
// unpause.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
    std::lock_guard lock(exchange.mutex);
    // A short write makes libcurl end the transfer with an error.
    if (exchange.cancelled) return 0;
    if (exchange.body.size() >= kMaxBufferedBody) {
        exchange.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    exchange.body.append(data, length);
    exchange.notify_locked();
    return length;
}

// Installs the client's trust store into each TLS context libcurl creates for a connection.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
    use_trust_store(ssl_ctx, *static_cast<const TrustStore*>(user));
    return CURLE_OK;
}

}  // namespace

// The policy is consulted under the mutex so that release cannot clear scope while it is in use.
// Both follow and fail abort the hop by returning false. Any other decision, or a redirect without
// a usable Location, falls through, and the 3xx itself is published as the head.
bool HttpClientCore::on_head(Exchange& exchange, long status) {
    const std::string& url = exchange.visited.back();
    if (is_redirect_status(status)) {
        auto location = std::find_if(exchange.hop_headers.begin(), exchange.hop_headers.end(),
                                     [](const HttpHeader& header) { return header.name == "location"; });
        auto target = location != exchange.hop_headers.end() ? resolve_url(url, location->value) : std::nullopt;
        if (target) {
            std::lock_guard lock(exchange.mutex);
            if (exchange.cancelled) return false;
            RedirectDecision decision =
                redirect_policy({*target, exchange.visited}, exchange.scope, settings_.egress_log);
            if (decision.action == RedirectDecision::Action::follow) {
                exchange.redirect_status = static_cast<int>(status);
                exchange.follow_url = std::move(*target);
                return false;
            }
            if (decision.action == RedirectDecision::Action::fail) {
                exchange.policy_error = std::move(decision.error);
                return false;
            }
        }
    }
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.url = url;
    response.headers = std::move(exchange.hop_headers);
    // libcurl reports -1 when the length is unknown; content_length then stays unset.
    curl_off_t length = -1;
    if (curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        response.content_length = static_cast<std::uint64_t>(length);

    std::lock_guard lock(exchange.mutex);
    // A transfer cancelled while its head was being built publishes nothing and aborts.
    if (exchange.cancelled) return false;
    exchange.head_published = true;
    exchange.head = std::move(response);
    exchange.notify_locked();
    return true;
}

// Each pass applies the queued commands, lets libcurl make progress, settles finished hops, then
// waits in curl_multi_poll for at most a second unless post or socket activity wakes it.
void HttpClientCore::run() {
    while (true) {
        std::vector<std::pair<Command, std::shared_ptr<Exchange>>> batch;
        {
            std::lock_guard lock(commands_mutex_);
            if (stopping_) return;
            batch.swap(commands_);
        }
        for (auto& [command, exchange] : batch) {
            Exchange* raw = exchange.get();
            if (command == Command::start) {
                active_.emplace(raw, exchange);
                start_hop(*raw);
            } else if (active_.contains(raw) && raw->easy != nullptr) {
                // Reached only for an exchange still in active_ with a handle; a cancel or unpause
                // for one that has already finished is ignored.
                if (command == Command::cancel) {
                    release_handle(*raw);
                    active_.erase(raw);
                } else {
                    // Lets libcurl deliver the piece it held back when on_body_bytes paused.
                    curl_easy_pause(raw->easy, CURLPAUSE_CONT);
                }
            }
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        // Finished handles are mapped back to their Exchange through CURLINFO_PRIVATE, which
        // start_hop set.
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Exchange* exchange = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
            finish_hop(*exchange, message->data.result);
        }
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

// Used for the first hop and every redirect. A failure before the handle is added completes the
// exchange with an error, so nothing stays in active_ without a handle.
void HttpClientCore::start_hop(Exchange& exchange) {
    const std::string& url = exchange.visited.back();
    auto parsed = parse_url(url);
    // Only what this parser and libcurl read alike is sent: the egress log
    // must name the host that is contacted.
    bool sendable = parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty() &&
                    parsed->host.find('%') == std::string::npos;
    if (!sendable) return complete_with_error(exchange, {HttpErrorKind::builder, url, "unsupported URL", 0});

    long timeout_ms = 0;
    // Example: with a 10 s timeout and 3 s spent on the first hop, the second hop gets about 7,000
    // ms. With no deadline, no total limit is set.
    if (exchange.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exchange.deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return complete_with_error(exchange, {HttpErrorKind::timeout, url, "time limit", 0});
        timeout_ms = static_cast<long>(left.count());
    }

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return complete_with_error(exchange, {HttpErrorKind::builder, url, "out of memory", 0});
    exchange.easy = easy;
    exchange.hop_headers.clear();
    exchange.hop_head_seen = false;

    auto proxy = settings_.proxies.proxy_for(*parsed);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Lets run find the Exchange from a finished handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
    // Keeps libcurl from using signals, which a multi-threaded process cannot rely on.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects go through on_head and the policy instead.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count() * 1000));
    if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    // The proxy is chosen here, never by libcurl from the environment, so
    // that failures name the proxy that was used.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
    // Clearing libcurl's default CA file and path leaves the certificates that on_tls_context
    // installs from the trust store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &settings_.trust);
    // Keeps the proxy's CONNECT reply out of on_header_line, so only the server's head is parsed.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    const HttpRequest& request = exchange.request;
    // An empty "Expect:" stops libcurl from sending Expect: 100-continue and waiting for the
    // reply. The list stays in the Exchange until release_handle because libcurl reads it during
    // the transfer.
    exchange.header_list = curl_slist_append(nullptr, "Expect:");
    for (const HttpHeader& header : request.headers)
        exchange.header_list = curl_slist_append(exchange.header_list, (header.name + ": " + header.value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.header_list);
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // The size is set before COPYPOSTFIELDS so the body is copied by length rather than up to
        // its first NUL byte. The copy leaves request free for follow_redirect to change. A GET
        // without a body keeps libcurl's default request.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_multi_add_handle(multi_, easy);
}

// easy is cleared and curl_slist_free_all accepts a null list, so this may run more than once for
// the same exchange.
void HttpClientCore::release_handle(Exchange& exchange) {
    if (exchange.easy != nullptr) {
        curl_multi_remove_handle(multi_, exchange.easy);
        curl_easy_cleanup(exchange.easy);
        exchange.easy = nullptr;
    }
    curl_slist_free_all(exchange.header_list);
    exchange.header_list = nullptr;
}

// The error goes to head if the caller has not yet had a head, and otherwise to body_error, which
// poll_body reports after any buffered data.
void HttpClientCore::complete_with_error(Exchange& exchange, HttpError error) {
    release_handle(exchange);
    {
        std::lock_guard lock(exchange.mutex);
        if (exchange.head_published) {
            exchange.body_error = std::move(error);
        } else {
            exchange.head = std::unexpected(std::move(error));
        }
        exchange.notify_locked();
    }
    active_.erase(&exchange);
}

// The next hop's request: 303 (and 301/302 after a POST) turn into a GET
// without a body; credentials never travel to another origin.
void HttpClientCore::follow_redirect(Exchange& exchange) {
    // Example: a POST answered by 302 becomes a GET with no body and no content headers. A PUT
    // answered by 302 keeps its method and body, and a HEAD answered by 303 stays a HEAD.
    HttpRequest& request = exchange.request;
    int status = exchange.redirect_status;
    bool to_get = (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        request.method = "GET";
        request.body.clear();
        drop_headers(request.headers, {"content-length", "content-type"});
    }
    auto from = parse_url(exchange.visited.back());
    auto to = parse_url(*exchange.follow_url);
    // A URL that fails to parse counts as another origin, so credentials are dropped.
    if (!from || !to || origin_differs(*from, *to))
        drop_headers(request.headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
    exchange.visited.push_back(std::move(*exchange.follow_url));
    exchange.follow_url.reset();
    start_hop(exchange);
}

void HttpClientCore::finish_hop(Exchange& exchange, CURLcode code) {
    long os_errno = 0;
    long connect_code = 0;
    // Read before release_handle frees the handle they come from.
    curl_easy_getinfo(exchange.easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(exchange.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    release_handle(exchange);
    const std::string& url = exchange.visited.back();

    // Checked first because on_head's deliberate abort reaches here as a libcurl error code.
    if (exchange.follow_url) return follow_redirect(exchange);
    if (exchange.policy_error)
        return complete_with_error(exchange, {HttpErrorKind::redirect, url, *exchange.policy_error, 0});
    if (code != CURLE_OK) {
        HttpErrorKind kind = classify(code, os_errno, connect_code, exchange.head_published);
        return complete_with_error(exchange, {kind, url, curl_easy_strerror(code), 0});
    }
    // A hop that ended without error but never published a final head still fails, so the caller
    // always gets a head or an error.
    if (!exchange.head_published)
        return complete_with_error(exchange, {HttpErrorKind::request, url, "no reply", 0});
    {
        std::lock_guard lock(exchange.mutex);
        exchange.body_done = true;
        exchange.notify_locked();
    }
    active_.erase(&exchange);
}

// The first header whose name matches exactly; stored names are lowercase, so name must be
// lowercase to match.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& header : headers)
        if (header.name == name) return header.value;
    return std::nullopt;
}

HttpTransfer::HttpTransfer(std::shared_ptr<HttpClientCore> core, std::shared_ptr<Exchange> exchange)
    : core_(std::move(core)), exchange_(std::move(exchange)) {}

HttpTransfer::HttpTransfer(HttpTransfer&& other) noexcept = default;

// The transfer this object held is cancelled before the other's is taken over.
HttpTransfer& HttpTransfer::operator=(HttpTransfer&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

HttpTransfer::~HttpTransfer() { release(); }

// cancelled, scope and waker change under the mutex so the client thread stops using them. The
// Exchange moves into the cancel command, which keeps it alive until the thread drops it.
void HttpTransfer::release() {
    if (!exchange_) return;
    {
        std::lock_guard lock(exchange_->mutex);
        exchange_->cancelled = true;
        exchange_->scope = nullptr;
        exchange_->waker = nullptr;
    }
    core_->post(HttpClientCore::Command::cancel, std::move(exchange_));
    exchange_.reset();
}

// Notifies at once if something has already arrived, so a waker set after the event still fires.
void HttpTransfer::set_waker(std::function<void()> waker) {
    std::lock_guard lock(exchange_->mutex);
    exchange_->waker = std::move(waker);
    bool ready = exchange_->head || !exchange_->body.empty() || exchange_->body_done || exchange_->body_error;
    if (ready) exchange_->notify_locked();
}

// std::exchange empties head, so a head or its error is returned once and later calls return none.
std::optional<HttpResult<HttpResponse>> HttpTransfer::poll_head() {
    std::lock_guard lock(exchange_->mutex);
    return std::exchange(exchange_->head, std::nullopt);
}

// Returns none when limit passes with no head.
std::optional<HttpResult<HttpResponse>> HttpTransfer::wait_head(std::chrono::milliseconds limit) {
    std::unique_lock lock(exchange_->mutex);
    exchange_->changed.wait_for(lock, limit, [&] { return exchange_->head.has_value(); });
    return std::exchange(exchange_->head, std::nullopt);
}

// Buffered data is returned before an error or the end, so bytes received before a failure still
// reach the caller. With nothing new, the returned state is the default one.
BodyPoll HttpTransfer::poll_body(std::string& out) {
    bool resume = false;
    BodyPoll poll;
    {
        std::lock_guard lock(exchange_->mutex);
        if (!exchange_->body.empty()) {
            if (out.empty()) {
                out.swap(exchange_->body);  // no copy; the caller's spare room becomes the next buffer
            } else {
                out += exchange_->body;
            }
            exchange_->body.clear();
            // An unpause is posted only if on_body_bytes had paused; posting happens after the
            // lock is released.
            resume = std::exchange(exchange_->paused, false);
            poll.state = BodyPoll::State::data;
        } else if (exchange_->body_error) {
            poll = {BodyPoll::State::error, exchange_->body_error};
        } else if (exchange_->body_done) {
            poll.state = BodyPoll::State::end;
        }
    }
    if (resume) core_->post(HttpClientCore::Command::unpause, exchange_);
    return poll;
}

// Waits at most limit, then takes whatever poll_body finds.
BodyPoll HttpTransfer::wait_body(std::string& out, std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(exchange_->mutex);
        exchange_->changed.wait_for(lock, limit, [&] {
            return !exchange_->body.empty() || exchange_->body_done || exchange_->body_error.has_value();
        });
    }
    return poll_body(out);
}

// The deadline is taken here and covers every hop of the chain.
HttpTransfer HttpClient::start(HttpRequest request, RequestScope* scope) {
    auto exchange = std::make_shared<Exchange>();
    exchange->core = core_.get();
    exchange->visited.push_back(request.url);
    if (request.timeout) exchange->deadline = std::chrono::steady_clock::now() + *request.timeout;
    exchange->request = std::move(request);
    exchange->scope = scope;
    core_->post(HttpClientCore::Command::start, exchange);
    return HttpTransfer(core_, std::move(exchange));
}

// curl_global_init runs once per process and its result is remembered, so after a failed init
// every later call fails the same way. Every setup failure returns the same text.
Result<std::shared_ptr<HttpClient>> build_http_client(const std::filesystem::path& egress_log) {
    static std::once_flag global_init;
    static CURLcode init_result = CURLE_OK;
    std::call_once(global_init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto setup_failed = [] { return fail(std::string(kHttpClientSetupFailedText)); };
    if (init_result != CURLE_OK) return setup_failed();
    auto proxies = ProxySettings::from_environment();
    auto trust = load_trust_store();
    if (!proxies || !trust) return setup_failed();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return setup_failed();
    auto core = std::make_shared<HttpClientCore>(ClientSettings{egress_log, std::move(*proxies), std::move(*trust)}, multi);
    if (!core->start()) return setup_failed();
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

// Waits for the head in one-second slices with no total bound of its own. The size check follows
// each poll, so the body can pass max_bytes by one poll's worth of data before the error is
// returned.
HttpResult<HttpReply> read_whole_reply(HttpTransfer& transfer, std::size_t max_bytes) {
    std::optional<HttpResult<HttpResponse>> head;
    while (!head) head = transfer.wait_head(std::chrono::seconds(1));
    if (!*head) return std::unexpected(std::move(head->error()));
    HttpReply reply{std::move(**head), {}};
    while (true) {
        BodyPoll poll = transfer.wait_body(reply.body, std::chrono::seconds(1));
        if (poll.state == BodyPoll::State::end) return reply;
        if (poll.state == BodyPoll::State::error) return std::unexpected(std::move(*poll.error));
        if (reply.body.size() > max_bytes)
            return std::unexpected(HttpError{HttpErrorKind::body, reply.head.url, "response body too large", 0});
    }
}

}  // namespace norl
