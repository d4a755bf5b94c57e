/*
 * Tests the memory-fit estimate for models and the fit_check tool built on it. estimate_fit
 * classifies a model size against machine memory, with or without the device guard. fit_scenario
 * turns tool arguments and the measured machine into a scenario, checking them in a fixed order,
 * and fit_check_reply shapes the JSON answer. The profile tests place sparse model files in a
 * library and run fit_check_tool, in a fresh process whenever the guard setting must differ.
 */
#include "norl_mcp/fit_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>

#include "fresh_process.h"
#include "gguf_bytes.h"
#include "library_rows.h"
#include "platform/system_info.h"
#include "store/library.h"
#include "temp_dir.h"

namespace norl {
namespace {

// The largest 64-bit value. It checks that 5 × size and 3 × memory compare without overflow, and
// that needs_bytes stops at this value instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// In every case needs_bytes is 5 × S / 3 rounded up, guard or not. For 9'600'000'001 that is
// 48'000'000'005 / 3 = 16'000'000'001.67, giving 16'000'000'002.
TEST(FitEstimate, ClassBoundaries) {
    struct Case {
        std::optional<std::uint64_t> size;
        std::uint64_t machine;
        bool guard;
        FitClass expected;
        std::optional<std::uint64_t> needs;
    };
    // With the guard, S/5 is rounded down. For 1'543'763'627, 1'543'763'627 + 308'752'725 =
    // 1'852'516'352 meets the budget exactly. One byte more gives 1'852'516'353, one over.
    const Case cases[] = {
        // 5 × S = 3 × M exactly fits; one byte more does not.
        {9'600'000'000, 16'000'000'000, false, FitClass::fits, 16'000'000'000},
        {9'600'000'001, 16'000'000'000, false, FitClass::too_big, 16'000'000'002},
        // Guard: budget min(12e9, 16e9 − 3.2e9) = 12e9; S + S/5 must stay within it.
        {10'000'000'000, 16'000'000'000, true, FitClass::fits, 16'666'666'667},
        {10'000'000'005, 16'000'000'000, true, FitClass::too_big, 16'666'666'675},
        // Small machines keep 2 GiB free: budget 4e9 − 2^31 = 1852516352.
        {1'543'763'627, 4'000'000'000, true, FitClass::fits, 2'572'939'379},
        {1'543'763'628, 4'000'000'000, true, FitClass::too_big, 2'572'939'380},
        // Less than 2 GiB of memory leaves no budget at all.
        {1, 2'000'000'000, true, FitClass::too_big, 2},
        {1, 2'000'000'000, false, FitClass::fits, 2},
        // Unknown and empty files, no memory.
        {std::nullopt, 16'000'000'000, false, FitClass::unknown, std::nullopt},
        {0, 16'000'000'000, true, FitClass::unknown, std::nullopt},
        {1000, 0, false, FitClass::unknown, 1667},
        // 5 × S and 3 × M beyond 64 bits.
        {kMax, kMax, false, FitClass::too_big, kMax},
        {kMax / 5 * 3, kMax, false, FitClass::fits, kMax},
        {kMax, kMax, true, FitClass::too_big, kMax},
        {kMax / 2, kMax, true, FitClass::fits, 15'372'286'728'091'293'012u},
    };
    for (const Case& c : cases) {
        ModelFit fit = estimate_fit(c.size, c.machine, c.guard);
        SCOPED_TRACE(::testing::Message() << "size " << c.size.value_or(0) << " machine " << c.machine << " guard "
                                        << c.guard);
        EXPECT_EQ(fit.fit_class, c.expected);
        EXPECT_EQ(fit.needs_bytes, c.needs);
        EXPECT_EQ(fit.machine_bytes, c.machine);
    }
}

// ram_gb and the shorter ram both take decimal gigabytes of 10^9 bytes, fractions allowed, from 1
// to 4096. The rows show the checking order. Giving both keys is refused first, then an unmeasured
// models folder, then the range, then the chip name. A chip name must be a string of 1 to 120
// bytes with no control characters, including C1 ones such as U+0085; other non-ASCII letters
// pass.
TEST(FitScenario, ArgumentsInTheirOrder) {
    const MeasuredMachine measured{32'000'000'000, "Test CPU"};
    struct Case {
        const char* arguments;
        bool space_measured;
        std::optional<std::uint64_t> machine;  // none: refused
        const char* refusal_or_chip;
    };
    const Case cases[] = {
        {R"({})", true, 32'000'000'000, "Test CPU"},
        {R"({"ram_gb":16})", true, 16'000'000'000, "Test CPU"},
        {R"({"ram":8})", true, 8'000'000'000, "Test CPU"},
        {R"({"ram_gb":15.5})", true, 15'500'000'000, "Test CPU"},
        {R"({"ram_gb":1})", true, 1'000'000'000, "Test CPU"},
        {R"({"ram_gb":4096})", true, 4'096'000'000'000, "Test CPU"},
        {R"({"chip":"M9 Ultra"})", true, 32'000'000'000, "M9 Ultra"},
        {R"({"ram":8,"ram_gb":8})", true, std::nullopt, "Use ram_gb once."},
        // Both ram keys come before the space, which hides every other error.
        {R"({"ram":8,"ram_gb":8})", false, std::nullopt, "Use ram_gb once."},
        {R"({"ram_gb":0.5})", false, std::nullopt, "Could not measure space in your models folder."},
        {R"({})", false, std::nullopt, "Could not measure space in your models folder."},
        {R"({"ram_gb":0.5})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"ram_gb":4097})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"ram_gb":"16"})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"ram":null})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"ram_gb":-16})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"ram_gb":0,"chip":""})", true, std::nullopt, "ram_gb must be from 1 to 4096."},
        {R"({"chip":""})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":"a\tb"})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":"a\nb"})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":"a\u007fb"})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":"a\u0085b"})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":7})", true, std::nullopt, "Use a chip name of at most 120 characters."},
        {R"({"chip":"é Ünïcode"})", true, 32'000'000'000, "é Ünïcode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto scenario = fit_scenario(*parse_json(c.arguments), measured, c.space_measured);
        if (c.machine) {
            ASSERT_TRUE(scenario.has_value()) << scenario.error().message;
            EXPECT_EQ(scenario->machine_bytes, *c.machine);
            EXPECT_EQ(scenario->chip, c.refusal_or_chip);
            // supplied is true whenever any argument was given, including a chip name alone.
            EXPECT_EQ(scenario->supplied, std::string(c.arguments) != "{}");
        } else {
            ASSERT_FALSE(scenario.has_value());
            EXPECT_EQ(scenario.error().message, c.refusal_or_chip);
        }
    }
}

// The limit counts UTF-8 bytes, not characters: 120 ASCII letters pass and 121 fail.
TEST(FitScenario, ChipLengthCountsBytes) {
    const MeasuredMachine measured{1, ""};
    Json arguments{{"chip", std::string(120, 'x')}};
    EXPECT_TRUE(fit_scenario(arguments, measured, true).has_value());
    arguments["chip"] = std::string(121, 'x');
    EXPECT_FALSE(fit_scenario(arguments, measured, true).has_value());
    std::string sixty_one_two_byte_letters;
    for (int i = 0; i < 61; ++i) sixty_one_two_byte_letters += "é";
    arguments["chip"] = sixty_one_two_byte_letters;  // 61 characters, 122 bytes
    EXPECT_FALSE(fit_scenario(arguments, measured, true).has_value());
}

// Reply keys come out sorted, and each model's fit carries the scenario's memory. A model of
// unknown size has class "unknown" and needsBytes null. Setting supplied changes only the source
// text, and an empty model list gives an empty array.
TEST(FitCheckReply, ShapeAndOrder) {
    FitScenario scenario{16'000'000'000, "Test CPU", false};
    std::vector<FitModel> models{{"m1", "One", 9'600'000'000}, {"m2", "Two", std::nullopt}};
    EXPECT_EQ(dump_compact(fit_check_reply(scenario, models, false)),
              R"({"chip":"Test CPU","estimate":"Weights use at most 60% of RAM. Context and other apps can reduce )"
              R"(capacity. Chip name does not predict speed.","memoryBytes":16000000000,"models":[)"
              R"({"fit":{"class":"fits","machineBytes":16000000000,"needsBytes":16000000000},"model_id":"m1","name":"One"},)"
              R"({"fit":{"class":"unknown","machineBytes":16000000000,"needsBytes":null},"model_id":"m2","name":"Two"}],)"
              R"("source":"measured"})");
    scenario.supplied = true;
    Json reply = fit_check_reply(scenario, {}, true);
    EXPECT_EQ(reply["models"], Json::array());
    EXPECT_EQ(reply["source"], "supplied scenario with measured defaults");
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

namespace fs = std::filesystem;

// A valid model header stretched by a hole to the wanted size.
void sparse_model(const fs::path& path, std::uint64_t size) {
    testing::write_file(path, fixtures::build_gguf({}));
    // Only the file size matters to the estimate, so a header plus a hole gives multi-gigabyte
    // models without writing their bytes.
    fs::resize_file(path, size);
}

class FitCheckProfile : public ::testing::Test {
protected:
    // Three models around the 16 GB boundaries. 9.6e9 fits without the guard and one byte more
    // does not. With the guard all three fit, since 10e9 + 2e9 meets the 12e9 budget and 9.6e9 + 1
    // needs only about 11.52e9.
    FitCheckProfile() {
        Library library;
        for (auto [id, size] : {std::pair{"just-fits", 9'600'000'000ull}, std::pair{"one-byte-more", 9'600'000'001ull},
                                std::pair{"guard-fits", 10'000'000'000ull}}) {
            fs::path file = dir_ / (std::string(id) + ".gguf");
            sparse_model(file, size);
            library.models.push_back(fixtures::checked_download_row(id, file));
        }
        EXPECT_TRUE(write_library(dir_.path(), library).has_value());
    }

    // The classes in library order, with the device guard as given.
    std::vector<std::string> classes(bool guard) {
        std::string result;
        // The guard setting is placed in the environment of a fresh child process, so this
        // process's own environment is left unchanged. The child can only return a status, so it
        // writes the classes to classes.txt as space-separated words.
        int status = testing::in_fresh_process({{"QM_DEVICE_GUARD", guard ? "1" : "0"}}, [&] {
            // The models folder does not exist yet. A path under the existing temp dir is still
            // accepted, unlike the relative path in FolderWithoutAnyExistingAncestor.
            auto reply = fit_check_tool(dir_ / "models" / "not-yet", dir_.path(), Json{{"ram_gb", 16}});
            if (!reply) return 1;
            std::string joined;
            for (const Json& model : (*reply)["models"]) joined += model["fit"]["class"].get<std::string>() + " ";
            testing::write_file(dir_ / "classes.txt", joined);
            return 0;
        });
        EXPECT_EQ(status, 0);
        std::vector<std::string> out;
        std::istringstream words(testing::read_file(dir_ / "classes.txt"));
        for (std::string word; words >> word;) out.push_back(word);
        return out;
    }

    testing::TempDir dir_;
};

TEST_F(FitCheckProfile, SparseModelsAroundTheBoundaries) {
    EXPECT_EQ(classes(false), (std::vector<std::string>{"fits", "tooBig", "tooBig"}));
    EXPECT_EQ(classes(true), (std::vector<std::string>{"fits", "fits", "fits"}));
}

TEST_F(FitCheckProfile, MeasuredMachineAndVanishedFiles) {
    // The removed model keeps its library row but drops out of the reply, and the other two keep
    // their library order.
    fs::remove(dir_ / "one-byte-more.gguf");
    auto reply = fit_check_tool(dir_ / "models", dir_.path(), Json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ((*reply)["source"], "measured");
    // With no arguments the memory and chip are this machine's own, as total_memory_bytes and
    // processor_brand report them.
    EXPECT_EQ((*reply)["memoryBytes"], total_memory_bytes());
    EXPECT_EQ((*reply)["chip"], processor_brand());
    // The vanished file is no longer an eligible model.
    ASSERT_EQ((*reply)["models"].size(), 2u);
    EXPECT_EQ((*reply)["models"][1]["model_id"], "guard-fits");
}

TEST_F(FitCheckProfile, FolderWithoutAnyExistingAncestor) {
    // A relative path with no existing ancestor leaves the space unmeasured, giving the same
    // refusal fit_scenario gives when space_measured is false.
    auto reply = fit_check_tool("relative/models", dir_.path(), Json::object());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Could not measure space in your models folder.");
}

}  // namespace
}  // namespace norl
