/*
 * Collects the values of every header whose name matches without regard to ASCII case, scanning
 * all headers in received order.
 */
#include "runtime_server/http_exchange.h"

#include "core/ascii.h"

namespace norl {

std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name)) values.push_back(header.value);
    }
    return values;
}

}  // namespace norl
