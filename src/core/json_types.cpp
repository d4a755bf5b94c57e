// The one compiled copy of the JSON types' members (core/json.h declares
// them extern everywhere else).
#include "core/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
