#pragma once
// A plain HTTP/1.1 client over one loopback connection for tests that need
// to send exactly the bytes they choose (repeated headers, odd Host values)
// and to see the reply exactly as it came.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl::testing {

struct RawReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;  // chunked bodies joined

    // The value of a header sent once; "" when absent, "<n values>" when
    // sent n times.
    std::string header(std::string_view name) const;
};

// "METHOD target HTTP/1.1", the header lines as given, then the body with a
// content-length when it is not empty.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& header_lines,
                        const std::string& body = "");

class RawHttpConnection {
public:
    explicit RawHttpConnection(std::uint16_t port);
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    bool send(std::string_view bytes);
    // One whole reply; none when the connection ends first or time runs out.
    // A reply to HEAD has no body to read.
    std::optional<RawReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20),
                                       bool with_body = true);
    // True when the server closes the connection within the limit.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

// Sends one request on a fresh connection and reads its reply.
std::optional<RawReply> raw_exchange(std::uint16_t port, const std::string& request,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norl::testing
