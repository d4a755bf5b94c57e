/*
 * Tests how a catalog plan in JSON becomes a CatalogArtifact and then a pinned download.
 * read_catalog_artifact derives readiness and reason codes from the serve object and top-level
 * members, and reads each file entry. quant_rank and choose_pinned_file pick the GGUF file to pin.
 * pinned_gguf_download turns the artifact into a download or into one of four fixed refusal
 * sentences. plan_with builds a ready one-file plan, so each case changes only the member it
 * tests.
 */
#include <gtest/gtest.h>

#include "download/catalog_plan.h"

namespace norl {
namespace {

// A digest of 64 lowercase hex digits, the form the reader keeps; other cases vary its length,
// case and characters.
const std::string kDigest(64, 'a');

// A ready plan of one GGUF file, with the serve object and the file entry
// given as JSON members.
std::string plan_with(const std::string& serve = R"("serve":{"readiness":"ready"})",
                      const std::string& file_extra = "") {
    // serve goes before the files member and file_extra goes inside the only file entry, so
    // file_extra must begin with a comma. A file_extra that repeats a key gives a plan with that
    // key twice; the reader still accepts such a plan, and the cases below expect the repeated
    // value to decide.
    return "{" + serve + R"(,"files":[{"path":"m.Q4_K_M.gguf","format":"gguf","sizeBytes":10,"sha256":")" +
           kDigest + R"(","downloadUrl":"https://cdn.example/m")" + file_extra + "}]}";
}

// One expected outcome: the readiness as enum_name prints it, and the reason codes in order.
struct ReadinessCase {
    std::string plan;
    std::string readiness;
    std::vector<std::string> reason_codes;
};

TEST(CatalogPlan, ReadsReadinessAndReasonCodes) {
    // In these cases, non-string reason codes are dropped. A plan that is not an object, has no
    // files, or has a file lacking digest, size and URL is unknown with
    // DOWNLOAD_CHECK_UNAVAILABLE. downloadReady false blocks the plan, while a true hosting flag
    // or hint makes it ready. A non-boolean downloadReady overrides the hint and gives unknown.
    // Exhausted or unavailable canonical state, unconfirmed and stale each add
    // DOWNLOAD_CHECK_UNAVAILABLE. A stale verdict appends SERVE_CHECK_STALE after the plan's
    // codes. A partial serve status gives unknown but keeps the top-level codes.
    const std::vector<ReadinessCase> cases = {
        {plan_with(), "ready", {}},
        {R"({"reasonCodes":["A",5]})", "unknown", {"A"}},
        {R"({"files":[]})", "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {"[1,2]", "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {R"({"serve":{"readiness":"ready"},"files":[{"path":"m.gguf","format":"gguf"}]})", "unknown",
         {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {plan_with(R"("serve":{"downloadReady":false,"reasonCodes":["HELD"]})"), "blocked", {"HELD"}},
        {plan_with(R"("serve":{"downloadReady":false})"), "blocked", {}},
        {plan_with(R"("serve":{"hosting":{"downloadReady":true}})"), "ready", {}},
        {plan_with(R"("serve":{"downloadReadyHint":true})"), "ready", {}},
        {plan_with(R"("serve":{"downloadReady":"yes","downloadReadyHint":true})"), "unknown", {}},
        {plan_with(R"("serve":{})"), "unknown", {}},
        {plan_with(R"("canonicalState":{"reason":"canonical-state-budget-exhausted"},"serve":{"readiness":"ready"})"),
         "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {plan_with(R"("canonicalState":{"scope":"canonical-postgres-snapshot-unavailable"},"serve":{"readiness":"ready"})"),
         "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {plan_with(R"("serve_verdict":{"freshness":"stale"},"reasonCodes":["P"],"serve":{"readiness":"ready"})"),
         "unknown", {"P", "SERVE_CHECK_STALE"}},
        {plan_with(R"("serve_verdict":{"freshness":"stale"},"serve":{"readiness":"ready"})"), "unknown",
         {"SERVE_CHECK_STALE"}},
        {plan_with(R"("serve":{"readiness":"ready","status":"partial","reasonCodes":[1],"x":0},"reasonCodes":["P"])"),
         "unknown", {"P"}},
        {plan_with(R"("serve":{"readiness":"ready","unconfirmed":true})"), "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
        {plan_with(R"("stale":true,"serve":{"readiness":"ready"})"), "unknown", {"DOWNLOAD_CHECK_UNAVAILABLE"}},
    };
    for (const auto& [plan, readiness, reason_codes] : cases) {
        auto artifact = read_catalog_artifact(plan);
        ASSERT_TRUE(artifact) << plan;
        EXPECT_EQ(enum_name(artifact->readiness), readiness) << plan;
        // In every case the ready flag must agree with the readiness name.
        EXPECT_EQ(artifact->ready, readiness == "ready") << plan;
        EXPECT_EQ(artifact->reason_codes, reason_codes) << plan;
    }
    // Text that is not JSON gives no artifact at all, whereas JSON of the wrong shape gives an
    // unknown artifact.
    EXPECT_FALSE(read_catalog_artifact("{not json"));
}

TEST(CatalogPlan, ReadsFileEntries) {
    auto artifact = read_catalog_artifact(R"({"serve":{"readiness":"ready"},"artifact":{"license":"mit"},"files":[
        {"path":""}, 7,
        {"path":"a.gguf","format":"GGUF","sha256":")" + std::string(64, 'F') + R"(","verifiedDownloadUrl":"https://v/a",
         "sizeBytes":1.5},
        {"path":"b.gguf","sha256":")" + std::string(63, 'a') + R"(","downloadUrl":"https://v/b","sizeBytes":-3,
         "downloadReady":false,"scanLabel":""},
        {"path":"c.gguf","downloadUrl":"https://v/c","readiness":"blocked","scanState":"flagged","sizeBytes":9},
        {"path":"d.gguf","downloadUrl":"https://v/d","degraded":true,"scanLabel":null}]})")
                        .value();
    // Of the six entries, the one with an empty path and the bare number 7 are skipped, leaving
    // four in their original order.
    ASSERT_EQ(artifact.files.size(), 4u);
    const CatalogFile& a = artifact.files[0];
    // An uppercase 64-digit digest is kept in lowercase, and verifiedDownloadUrl serves as the
    // URL.
    EXPECT_EQ(a.sha256, std::string(64, 'f'));
    EXPECT_EQ(a.download_url, "https://v/a");
    // 1.5 is not a whole byte count, so the size reads as zero.
    EXPECT_EQ(a.size_bytes, 0u);
    EXPECT_EQ(a.format, "GGUF");
    EXPECT_FALSE(a.scan_flagged);
    // Sixty-three digits is no digest, and downloadReady false withdraws this entry's URL. An
    // empty scanLabel counts as flagged.
    EXPECT_FALSE(artifact.files[1].sha256);
    EXPECT_FALSE(artifact.files[1].download_url);
    EXPECT_TRUE(artifact.files[1].scan_flagged);
    // Entry readiness blocked withdraws the URL, and scanState flagged sets the flag; a whole size
    // of 9 is kept.
    EXPECT_FALSE(artifact.files[2].download_url);
    EXPECT_TRUE(artifact.files[2].scan_flagged);
    EXPECT_EQ(artifact.files[2].size_bytes, 9u);
    // degraded withdraws the URL, but a null scanLabel does not flag the file.
    EXPECT_FALSE(artifact.files[3].download_url);
    EXPECT_FALSE(artifact.files[3].scan_flagged);
    // The license mit is shown as MIT, and the one entry that still has a URL and digest is
    // chosen.
    EXPECT_EQ(artifact.license_label, "MIT");
    EXPECT_EQ(artifact.chosen->path, "a.gguf");

    // A plan that is not ready withdraws every URL; no artifact object, no label.
    auto blocked = read_catalog_artifact(plan_with(R"("serve":{"downloadReady":false})")).value();
    EXPECT_FALSE(blocked.files.at(0).download_url);
    EXPECT_FALSE(blocked.license_label);
}

// A file with no digest, no URL and no flag, so only path, format and size affect the choice.
CatalogFile gguf(std::string path, std::uint64_t size, std::string format = "gguf") {
    return CatalogFile{std::move(path), std::move(format), std::nullopt, std::nullopt, size, false};
}

TEST(CatalogPlan, PinsTheBestQuantisation) {
    // quant_rank gives a rank and the size, and ignores case in the quantisation tag. A name with
    // no known tag ranks 50, and mmproj or vocab files rank 99 whatever their tag.
    EXPECT_EQ(quant_rank(gguf("x-q4_k_m.gguf", 5)), std::pair(0u, std::uint64_t{5}));
    EXPECT_EQ(quant_rank(gguf("x-IQ4_XS.gguf", 5)).first, 9u);
    EXPECT_EQ(quant_rank(gguf("x-BF16.gguf", 5)).first, 12u);
    EXPECT_EQ(quant_rank(gguf("x-F32.gguf", 5)).first, 14u);
    EXPECT_EQ(quant_rank(gguf("plain.gguf", 5)).first, 50u);
    EXPECT_EQ(quant_rank(gguf("mmproj-Q4_K_M.gguf", 5)).first, 99u);
    EXPECT_EQ(quant_rank(gguf("vocab.gguf", 5)).first, 99u);

    struct Case {
        std::vector<CatalogFile> files;
        std::optional<std::string> pinned;
    };
    // Q4_K_M wins although larger, and BF16 wins in either order. At equal rank and size the
    // earlier file is kept. A tagged file beats an untagged one, and an untagged one beats mmproj.
    // The format is matched ignoring case, and only GGUF files count.
    const std::vector<Case> cases = {
        {{gguf("m.Q8_0.gguf", 1), gguf("m.Q4_K_M.gguf", 9), gguf("mmproj-f16.gguf", 1)}, "m.Q4_K_M.gguf"},
        {{gguf("m.BF16.gguf", 5), gguf("m.F16.gguf", 6)}, "m.BF16.gguf"},
        {{gguf("m.F16.gguf", 6), gguf("m.BF16.gguf", 5)}, "m.BF16.gguf"},
        {{gguf("first.Q4_0.gguf", 5), gguf("second.Q4_0.gguf", 5)}, "first.Q4_0.gguf"},
        {{gguf("plain.gguf", 1), gguf("m.F32.gguf", 9)}, "m.F32.gguf"},
        {{gguf("mmproj.gguf", 1), gguf("plain.gguf", 9)}, "plain.gguf"},
        {{gguf("m.Q4_K_M.safetensors", 1, "safetensors"), gguf("m.Q8_0.gguf", 1, "Gguf")}, "m.Q8_0.gguf"},
        {{gguf("m.Q4_K_M.bin", 1, "bin")}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [files, pinned] : cases) {
        auto chosen = choose_pinned_file(files);
        EXPECT_EQ(chosen ? std::optional(chosen->path) : std::nullopt, pinned) << (pinned ? *pinned : "none");
    }
}

TEST(CatalogPlan, PinnedDownloadOrRefusal) {
    // Every field of the download is taken from the id and the single ready file: the id serves as
    // both program id and name.
    auto pinned = pinned_gguf_download(
        "qwen", read_catalog_artifact(plan_with(R"("serve":{"readiness":"ready"},"artifact":{"license":"apache-2.0"})"))
                    .value());
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(pinned->program_id, "qwen");
    EXPECT_EQ(pinned->name, "qwen");
    EXPECT_EQ(pinned->file_name, "m.Q4_K_M.gguf");
    EXPECT_EQ(pinned->url, "https://cdn.example/m");
    EXPECT_EQ(pinned->expected_sha256, kDigest);
    EXPECT_EQ(pinned->bytes_total, 10u);
    EXPECT_EQ(pinned->license_label, "Apache-2.0");
    // A plain ready plan sets none of handoff, new_version or scan_flagged.
    EXPECT_FALSE(pinned->handoff || pinned->new_version || pinned->scan_flagged);

    const std::string ready = R"("serve":{"readiness":"ready"})";
    auto with_digest = [&](const std::string& digest) {
        return R"({"serve":{"readiness":"ready"},"files":[{"path":"m.gguf","format":"gguf","sizeBytes":10,"sha256":")" +
               digest + R"(","downloadUrl":"https://cdn.example/m"}]})";
    };
    // These cases map each refusal to its sentence. Without a GGUF file there is no pinned file. A
    // digest that is not exactly 64 hex digits is refused. A plan that is not ready, a flagged
    // file or a zero size is refused as not checked. A missing URL, a non-HTTPS URL off loopback,
    // another scheme or any user part, even an empty one, gives no URL. A blocked best file is not
    // swapped for the other file that has a URL.
    const std::vector<std::pair<std::string, std::string_view>> refusals = {
        {R"({"serve":{"readiness":"ready"},"files":[{"path":"m.bin","format":"bin","downloadUrl":"https://x"}]})",
         kNoPinnedFileText},
        {with_digest(std::string(63, 'a')), kNoValidDigestText},
        {with_digest(std::string(65, 'a')), kNoValidDigestText},
        {with_digest(std::string(63, 'a') + "g"), kNoValidDigestText},
        {plan_with(R"("serve":{"downloadReady":false})"), kNotCheckedGgufText},
        {plan_with(ready, R"(,"scanLabel":"")"), kNotCheckedGgufText},
        {plan_with(ready, R"(,"sizeBytes":0)"), kNotCheckedGgufText},
        {plan_with(ready, R"(,"readiness":"blocked"},{"path":"other.Q8_0.gguf","format":"gguf","downloadUrl":"https://x")"),
         kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"http://cdn.example/m")"), kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"file:///etc/passwd")"), kNoDownloadUrlText},
        // A user name or password would be sent and kept in downloads.json.
        {plan_with(ready, R"(,"downloadUrl":"https://user:pw@cdn.example/m")"), kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"https://user@cdn.example/m")"), kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"https://:pw@cdn.example/m")"), kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"https://@cdn.example/m")"), kNoDownloadUrlText},
        {plan_with(ready, R"(,"downloadUrl":"http://user:pw@127.0.0.1:8/m")"), kNoDownloadUrlText},
    };
    for (const auto& [plan, text] : refusals) {
        auto refused = pinned_gguf_download("qwen", read_catalog_artifact(plan).value());
        ASSERT_FALSE(refused) << plan;
        EXPECT_EQ(refused.error().message, text) << plan;
    }
    // A digest written in uppercase is accepted and stored in lowercase.
    EXPECT_EQ(pinned_gguf_download("qwen", read_catalog_artifact(with_digest(std::string(64, 'A'))).value())
                  ->expected_sha256,
              kDigest);
    // Plain HTTP is accepted when the host is the loopback address.
    EXPECT_TRUE(pinned_gguf_download("qwen", read_catalog_artifact(plan_with(ready, R"(,"downloadUrl":"http://127.0.0.1:8/m")"))
                                                 .value()));
}

// The sentences as the user reads them, written out in full, so that a
// changed word in a constant fails here.
TEST(CatalogPlanTexts, AreTheFixedSentences) {
    const std::pair<std::string_view, std::string_view> sentences[] = {
        {kNoPinnedFileText, "No default pinned file is available. Choose a GGUF model in Norl."},
        {kNoValidDigestText, "No valid catalog SHA-256. Download refused."},
        {kNotCheckedGgufText, "This is not a ready, checked single GGUF download."},
        {kNoDownloadUrlText, "No ready download URL."},
    };
    for (auto [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

}  // namespace
}  // namespace norl
