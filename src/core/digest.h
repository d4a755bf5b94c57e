#pragma once
// SHA-256 digests as 64 lowercase hexadecimal characters.
#include <memory>
#include <string>
#include <string_view>

namespace norl {

std::string sha256_hex(std::string_view bytes);

// True exactly for a digest text: 64 characters of 0-9 and a-f (capitals refused).
bool is_sha256_hex(std::string_view text);
// 64 hexadecimal characters of either case.
bool is_sha256_hex_any_case(std::string_view text);

// Incremental SHA-256 for data read in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest text; the object cannot be updated afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string hex_lower(std::string_view bytes);

}  // namespace norl
