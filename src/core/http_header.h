#pragma once
#include <string>

namespace norl {

// One field of an HTTP message head, as the outgoing client and the runtime
// server both hold it.
struct HttpHeader {
    std::string name;
    std::string value;
};

}  // namespace norl
