/*
 * Turns a catalog artifact's licence fields into one display label. Known ids map through a fixed
 * table, "other" takes the free name, and a catalog label loses its "License: " prefix before it
 * is read as an id. Empty or missing input ends as the unknown label.
 */
#include "download/license_label.h"

#include <array>
#include <utility>

#include "core/ascii.h"
#include "core/concat.h"
#include "core/utf8.h"

namespace norl {
namespace {

constexpr std::string_view kLabelPrefix = "License: ";

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kKnownIds = {{
    {"mit", "MIT"},
    {"apache-2.0", "Apache-2.0"},
    {"gpl-3.0", "GPL-3.0"},
    {"gpl-2.0", "GPL-2.0"},
    {"gpl-3.0-only", "GPL-3.0-only"},
    {"gpl-3.0-or-later", "GPL-3.0-or-later"},
    {"agpl-3.0", "AGPL-3.0"},
    {"lgpl-3.0", "LGPL-3.0"},
    {"bsd-2-clause", "BSD-2-Clause"},
    {"bsd-3-clause", "BSD-3-Clause"},
    {"cc-by-4.0", "CC-BY-4.0"},
    {"cc-by-sa-4.0", "CC-BY-SA-4.0"},
    {"cc-by-nc-4.0", "CC-BY-NC-4.0"},
    {"cc0-1.0", "CC0-1.0"},
    {"mpl-2.0", "MPL-2.0"},
    {"llama-3", "Llama-3"},
    {"llama-3.1", "Llama-3.1"},
    {"llama-3.2", "Llama-3.2"},
    {"unknown", kUnknownLicenseLabel},
}};

// Absent keys and values that are not strings both give none. The view points into the object, so
// it lasts only as long as the Json.
std::optional<std::string_view> text_at(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get_ref<const std::string&>();
}

}  // namespace

std::string normalize_license_id(std::string_view id, std::optional<std::string_view> name) {
    std::string_view trimmed = trim_unicode_space(id);
    if (trimmed.empty()) return std::string(kUnknownLicenseLabel);
    std::string lower = ascii_lower(trimmed);
    // Matching ignores ASCII letter case, but a match returns the table's spelling.
    for (const auto& [known, label] : kKnownIds)
        if (lower == known) return std::string(label);
    if (lower == "other") {
        std::string_view trimmed_name = name ? trim_unicode_space(*name) : std::string_view{};
        return std::string(trimmed_name.empty() ? kUnknownLicenseLabel : trimmed_name);
    }
    // Only the first letter is capitalized and the rest keeps its case, so "llama3.3" becomes
    // "Llama3.3".
    if (lower.starts_with("llama2.") || lower.starts_with("llama3.")) return concat("L", trimmed.substr(1));
    return std::string(trimmed);
}

std::string license_label(const Json& artifact) {
    std::string_view id = text_at(artifact, "license").value_or("");
    // A licenseName given as text wins over the label, but normalize_license_id uses it only when
    // the id is "other".
    if (auto name = text_at(artifact, "licenseName")) return normalize_license_id(id, *name);

    std::string_view given = trim_unicode_space(text_at(artifact, "licenseLabel").value_or(""));
    std::optional<std::string_view> after_prefix;
    if (given.starts_with(kLabelPrefix)) after_prefix = given.substr(kLabelPrefix.size());
    if (!trim_unicode_space(id).empty()) {
        // A label of "License: unknown" gives no name, so an "other" id falls to the unknown label
        // instead of the word "unknown".
        bool names_one = after_prefix && *after_prefix != "unknown";
        return normalize_license_id(id, names_one ? after_prefix : std::nullopt);
    }
    if (given.empty() || given == "No license listed") return std::string(kUnknownLicenseLabel);
    // With no id, the label itself is normalized: "License: mit" gives "MIT", and text without the
    // prefix is read whole.
    return normalize_license_id(after_prefix.value_or(given), std::nullopt);
}

}  // namespace norl
