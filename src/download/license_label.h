#pragma once
// The short licence label a catalog artifact carries into its download job
// and library row: one display text for an SPDX-like id, a free name or a
// label the catalog made.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace norl {

inline constexpr std::string_view kUnknownLicenseLabel = "License: unknown";

// The well-known ids spelled one way ("mit" -> "MIT"); "other" takes the
// name; any other id comes back trimmed in its own letter case.
std::string normalize_license_id(std::string_view id, std::optional<std::string_view> name);

// The label of a plan's `artifact` object from its `license`, `licenseName`
// and `licenseLabel` texts; values that are not texts count as absent.
std::string license_label(const Json& artifact);

}  // namespace norl
