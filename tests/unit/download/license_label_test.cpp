/*
 * Checks how license ids become display labels: normalize_license_id trims the id, fixes the case
 * of known ids, and gives "License: unknown" for empty, "unknown" or nameless "other" ids. An
 * "other" id with a name uses the trimmed name. license_label takes these ids and names from the
 * license, licenseName and licenseLabel keys of an artifact, ignoring values that are not strings.
 */
#include <gtest/gtest.h>

#include "download/license_label.h"

namespace norl {
namespace {

TEST(LicenseLabel, NormalizesIds) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"  MiT \t", std::nullopt, "MIT"},
        {"apache-2.0", std::nullopt, "Apache-2.0"},
        {"CC0-1.0", std::nullopt, "CC0-1.0"},
        {"llama-3.2", std::nullopt, "Llama-3.2"},
        {"unknown", "Some Name", "License: unknown"},
        {"other", "  My Licence  ", "My Licence"},
        {"Other", std::nullopt, "License: unknown"},
        {"other", " ", "License: unknown"},
        {"llama3.2", std::nullopt, "Llama3.2"},
        {"LLAMA2.x", std::nullopt, "LLAMA2.x"},
        {"llama2.Community", std::nullopt, "Llama2.Community"},
        {" Weird-ID ", std::nullopt, "Weird-ID"},
        {"\u00a0", std::nullopt, "License: unknown"},
        {"", "name", "License: unknown"},
    };
    for (const auto& [id, name, label] : cases) {
        std::optional<std::string_view> name_view;
        // The name is passed as a view, borrowing from the case table that outlives the call.
        if (name) name_view = *name;
        EXPECT_EQ(normalize_license_id(id, name_view), label) << id;
    }
}

TEST(LicenseLabel, ReadsTheArtifactKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"license":" MIT "})", "MIT"},
        {R"({"license":"other","licenseName":" Custom Name "})", "Custom Name"},
        {R"({"license":"other","licenseName":""})", "License: unknown"},
        {R"({"license":"other","licenseLabel":"License: Research Only"})", "Research Only"},
        {R"({"license":"other","licenseLabel":"License: unknown"})", "License: unknown"},
        {R"({"license":"unknown","licenseName":"X"})", "License: unknown"},
        {R"({"licenseLabel":"License: cc-by-4.0"})", "CC-BY-4.0"},
        {R"({"licenseLabel":"No license listed"})", "License: unknown"},
        {R"({"licenseLabel":"License: unknown"})", "License: unknown"},
        {R"({"licenseLabel":"  apache-2.0 "})", "Apache-2.0"},
        {R"({"licenseLabel":"Free text"})", "Free text"},
        {R"({"license":5,"licenseName":7,"licenseLabel":"mit"})", "MIT"},
        {R"({})", "License: unknown"},
    };
    // A licenseLabel starting with "License: " is read without that prefix, so "License:
    // cc-by-4.0" becomes the known id CC-BY-4.0.
    for (const auto& [artifact, label] : cases) EXPECT_EQ(license_label(parse_json(artifact).value()), label) << artifact;
}

}  // namespace
}  // namespace norl
