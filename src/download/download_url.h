#pragma once
// Facts about a job's download URL: whether it is a catalog download path,
// and the URL that asks the catalog origin itself for the file when the
// storage host it redirects to cannot be reached.
#include <optional>
#include <string>
#include <string_view>

namespace norl {

// A path "/api/downloads/" + artifact + "/" + file part, both non-empty (the
// file part may hold further "/").
bool is_catalog_download_url(std::string_view url);

// Some pair of the query has the key "via" (percent-decoded).
bool has_via_pair(std::string_view query);

// The catalog download URL with the pair via=origin added and its fragment
// removed, when it lies on the catalog base's origin, carries no user or
// password, is an allowed redirect target, asks for a file (not a check
// page) and has no "via" pair yet. None otherwise.
std::optional<std::string> catalog_fallback_url(std::string_view url, std::string_view catalog_base);

}  // namespace norl
