#include "net/shared_client.h"

#include <mutex>

#include "net/url.h"

namespace norl {

struct ClientCell {
    std::once_flag once;
    Result<std::shared_ptr<HttpClient>> client = fail("not built");
};

EgressHandle new_egress_handle(const std::filesystem::path& log_path) {
    EgressHandle handle{log_path, std::make_shared<ClientCell>()};
    // Built now, once; a client that could not be built keeps its failure
    // in the cell, and every request made through the handle reports it.
    ignore_failure(shared_http_client(handle));
    return handle;
}

Result<std::shared_ptr<HttpClient>> shared_http_client(const EgressHandle& handle) {
    std::call_once(handle.cell->once, [&] { handle.cell->client = build_http_client(handle.log_path); });
    return handle.cell->client;
}

Result<LoggedRequest> logged_request(const EgressHandle& handle, std::string_view url, EgressKind kind,
                                     std::string_view detail) {
    if (!record_egress(handle.log_path, url_host_or_unknown(url), kind, detail))
        return fail(std::string(kEgressNotRecordedText));
    auto client = TRY(shared_http_client(handle));
    HttpRequest request;
    request.url = std::string(url);
    return LoggedRequest{std::move(client), std::move(request)};
}

bool probe_reachable(const EgressHandle& handle, std::string_view url, EgressKind kind, std::string_view detail) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    auto request = logged_request(handle, origin_text(*parsed) + "/", kind, detail);
    if (!request) return false;
    request->request.timeout = kProbeLimit;
    HttpTransfer transfer = request->send();
    // The client ends the request at its time limit; the wait only guards
    // against a client that never answers.
    auto head = transfer.wait_head(kProbeLimit + std::chrono::seconds(5));
    return head && head->has_value();
}

}  // namespace norl
