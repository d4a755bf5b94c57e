#pragma once
// A POST /mcp as a well-behaved client sends it, as raw bytes.
#include <cstdint>
#include <string>

namespace norl::testing {

inline std::string mcp_post(const std::string& token, const std::string& body, const std::string& extra_headers = "",
                            std::uint16_t port = 11436) {
    return "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nauthorization: Bearer " + token +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

}  // namespace norl::testing
