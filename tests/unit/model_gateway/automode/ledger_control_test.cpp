/*
 * Tests how the route ledger's control file turns into a learning state. route_ledger_control
 * reads route-ledger-control.json once per directory and keeps that entry for the process.
 * learning_generation shows the entry's generation, or the off message when the entry is blocked.
 * A missing file gives generation 0. Any fault blocks learning: blocked true, a missing migrated,
 * a wrong type, trailing text, a repeated key, a folder in place of the file, or a three-element
 * array of the wrong length. check_learning_generation accepts evidence only for the same
 * generation with learning on.
 */
#include "model_gateway/automode/ledger_control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shown.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::shown;

constexpr const char* kOff = "Learning is off.";

// Unknown keys such as other are ignored here. A generation may reach the 64-bit unsigned maximum.
// migrated must be present, but false is accepted.
TEST(LedgerControl, ReadsTheFileOnceAndBlocksOnAnyFault) {
    struct Case {
        const char* content;  // null: no file
        std::string generation;
    };
    const char* off = kOff;
    const Case cases[] = {
        {nullptr, "0"},
        {R"({"blocked": false, "generation": 7, "migrated": true})", "7"},
        {R"( {"other":[1,{}],"generation":18446744073709551615,"migrated":false,"blocked":false} )",
         "18446744073709551615"},
        {R"([false,3,true])", "3"},
        {R"({"blocked": true, "generation": 7, "migrated": true})", off},
        {R"({"blocked": false, "generation": 7})", off},
        {R"({"blocked": false, "generation": -1, "migrated": true})", off},
        {R"({"blocked": false, "generation": 1.5, "migrated": true})", off},
        {R"({"blocked": false, "generation": "7", "migrated": true})", off},
        {R"({"blocked": false, "generation": 7, "migrated": true} x)", off},
        {R"({"blocked": false, "blocked": false, "generation": 7, "migrated": true})", off},
        {R"({"blocked": null, "generation": 7, "migrated": true})", off},
        {R"([false,3])", off},
        {R"([false,3,true,1])", off},
        {"7", off},
        {"", off},
    };
    for (const Case& c : cases) {
        // A fresh directory per case is needed, since entries are cached per directory for the
        // process and a reused path would return the first case's result.
        TempDir dir;
        if (c.content) testing::write_file(dir / "route-ledger-control.json", c.content);
        auto entry = route_ledger_control(dir.path());
        EXPECT_EQ(shown(learning_generation(*entry)), c.generation) << (c.content ? c.content : "no file");
    }
}

TEST(LedgerControl, AFolderInPlaceOfTheFileBlocks) {
    TempDir dir;
    fs::create_directory(dir / "route-ledger-control.json");
    EXPECT_EQ(shown(learning_generation(*route_ledger_control(dir.path()))), kOff);
}

// The file is rewritten to blocked after the first read, yet the other spelling of the path
// returns the same entry, still showing 4. So paths are matched after normalising the trailing
// /./, and the file is not read again.
TEST(LedgerControl, OneEntryPerDirectoryKeptForTheProcess) {
    TempDir dir;
    testing::write_file(dir / "route-ledger-control.json", R"({"blocked":false,"generation":4,"migrated":false})");
    auto entry = route_ledger_control(dir.path());
    EXPECT_EQ(shown(learning_generation(*entry)), "4");
    testing::write_file(dir / "route-ledger-control.json", R"({"blocked":true,"generation":5,"migrated":false})");
    fs::path other_spelling = dir.path().string() + "/./";
    EXPECT_EQ(route_ledger_control(other_spelling), entry);
    EXPECT_EQ(shown(learning_generation(*route_ledger_control(dir.path()))), "4");
}

// Either a different generation or a blocked control yields the same refusal message.
TEST(LedgerControl, CheckNeedsTheSameGenerationAndLearningOn) {
    EXPECT_TRUE(check_learning_generation(Control{.blocked = false, .generation = 3}, 3));
    for (Control current : {Control{.blocked = false, .generation = 4}, Control{.blocked = true, .generation = 3}}) {
        EXPECT_EQ(shown(check_learning_generation(current, 3)), "Learning changed. This evidence was not saved.");
    }
}

}  // namespace
}  // namespace norl
