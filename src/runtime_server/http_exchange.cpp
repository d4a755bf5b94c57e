#include "runtime_server/http_exchange.h"

#include <algorithm>

namespace norl {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (same_name(header.name, name)) values.push_back(header.value);
    }
    return values;
}

}  // namespace norl
