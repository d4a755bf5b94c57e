#pragma once
// A plain TCP client for tests that speak HTTP/1.1 by hand: exact header
// bytes out, one reply (status, headers, body) in, and whether the server
// closed the connection.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norl::testing {

struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);  // connects to 127.0.0.1
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // One reply with a content-length body; none when the connection closes
    // or the limit passes first.
    std::optional<RawReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the server closes the connection (end of stream or reset)
    // within the limit.
    bool closed_by_server(std::chrono::milliseconds limit);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// A POST /mcp with the headers every valid request carries, and the body.
std::string mcp_post(const std::string& token, const std::string& body, const std::string& extra_headers = "",
                     std::uint16_t port = 11436);

// One request on a fresh connection.
std::optional<RawReply> http_exchange(std::uint16_t port, const std::string& request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norl::testing
