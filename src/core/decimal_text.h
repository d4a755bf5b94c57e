#pragma once
// Numbers inside sentences.
#include <string>

namespace norl {

// The shortest decimal that reads back as the same value: 15.0 as "15",
// 12.5 as "12.5".
std::string shortest_decimal(double value);

}  // namespace norl
