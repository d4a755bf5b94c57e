/*
 * Checks the egress log. Each destination kind maps to a fixed name and a description, with "D"
 * marking where the caller's detail goes, and a URL reduces to a lowercase host or "unknown host".
 * record_egress appends one compact, redacted JSON line per call with keys in a fixed order.
 * Concurrent writers never split a line, and a log behind a symlinked directory or in a file open
 * to others is refused without being written.
 */
#include "net/egress_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "platform/private_files.h"
#include "temp_dir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// getline drops the final newline, so a file ending in one yields no empty last entry, and an
// empty file yields no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(EgressLog, KindsAndTheirDescriptions) {
    struct Case {
        EgressKind kind;
        const char* name;
        const char* what;
    };
    // A kind whose description has no "D", such as catalog, drops the caller's detail altogether.
    const Case cases[] = {
        {EgressKind::update_check, "update-check", "update check (\u201cnewer than D?\u201d)"},
        {EgressKind::catalog, "catalog", "the model list"},
        {EgressKind::model_request, "model-request", "a model request or its status (no chat text)"},
        {EgressKind::serve_check, "serve-check", "checking a download will work (D)"},
        {EgressKind::download, "download", "downloading D"},
        {EgressKind::fingerprint_lookup, "fingerprint-lookup", "a file\u2019s fingerprint, to find it in the catalog"},
        {EgressKind::crash_report, "crash-report", "a crash report you chose to send (D)"},
        {EgressKind::remote_connection, "remote-connection", "your paired computer: D"},
        {EgressKind::public_research, "public-research",
         "a public source URL you approved (no private files or chat)"},
        {EgressKind::always_on, "always-on", "your always-on box: D"},
        {EgressKind::run_report, "run-report", "how a local model ran: D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(egress_kind_name(c.kind), c.name);
        EXPECT_EQ(egress_what(c.kind, "D"), c.what);
    }
}

TEST(EgressLog, HostOfAUrl) {
    // Port, user info, query and fragment are stripped and the host lowercased, but IPv6 literals
    // keep their brackets; an empty host, no authority or no scheme falls back to "unknown host".
    const std::pair<const char*, const char*> cases[] = {
        {"https://Models.Example.COM:8443/a?b#c", "models.example.com"},
        {"http://[::1]:9/x", "[::1]"},
        {"http://user:pw@127.0.0.1/", "127.0.0.1"},
        {"https:///no-host", "unknown host"},
        {"mailto:someone@example.com", "unknown host"},
        {"not a url", "unknown host"},
        {"", "unknown host"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(url_host_or_unknown(url), host) << url;
}

TEST(EgressLog, RecordIsOneCompactRedactedLineInKeyOrder) {
    TempDir temp;
    fs::path log = temp / "data" / "egress.jsonl";
    // The 64-character run inside the file name is written out as [redacted], as the first
    // expected line shows.
    const std::string digest(64, 'a');
    ASSERT_TRUE(record_egress(log, "storage.example", EgressKind::download, "model-" + digest + ".gguf"));
    // The destination comes out as [redacted], while the detail's quotes, backslash and newline
    // are JSON-escaped so the record stays on one line.
    ASSERT_TRUE(record_egress(log, "sk-secrethost", EgressKind::serve_check, "say \"hi\" \\ now\nand then"));
    ASSERT_TRUE(record_egress(log, "unknown host", EgressKind::catalog, "ignored"));

    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        // The order-preserving parser is used so the key sequence checked below is the one on
        // disk.
        auto record = parse_ordered_json(line);
        ASSERT_TRUE(record.has_value()) << line;
        std::vector<std::string> keys;
        for (const auto& [key, value] : record->items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"ts", "destination", "kind", "what"}));
        std::string ts = (*record)["ts"];
        // Twenty characters fit the form YYYY-MM-DDTHH:MM:SSZ, with "T" at index 10 and "Z" at
        // index 19.
        EXPECT_EQ(ts.size(), 20u);
        EXPECT_EQ(ts.substr(10, 1) + ts.substr(19), "TZ");
        // Re-dumping compactly must give the same bytes, which rules out extra spaces or reordered
        // keys.
        EXPECT_EQ(line, dump_compact(*record));
    }
    EXPECT_NE(lines[0].find(R"("destination":"storage.example","kind":"download","what":"downloading model-[redacted].gguf"})"),
              std::string::npos);
    EXPECT_NE(lines[1].find(R"("destination":"[redacted]","kind":"serve-check",)"
                            R"x("what":"checking a download will work (say \"hi\" \\ now\nand then)"})x"),
              std::string::npos);
    EXPECT_NE(lines[2].find(R"("what":"the model list"})"), std::string::npos);
}

TEST(EgressLog, EveryKindCanBeRecorded) {
    TempDir temp;
    fs::path log = temp / "egress.jsonl";
    // Walks the enum as integers from 0 to run_report, so it relies on contiguous numbering with
    // run_report last; the eleven values match the eleven rows of the first test.
    for (int kind = 0; kind <= static_cast<int>(EgressKind::run_report); ++kind)
        ASSERT_TRUE(record_egress(log, "h.example", static_cast<EgressKind>(kind), "detail"));
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 11u);
    for (int kind = 0; kind <= static_cast<int>(EgressKind::run_report); ++kind) {
        auto record = parse_json(lines[kind]);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["kind"], egress_kind_name(static_cast<EgressKind>(kind)));
        EXPECT_EQ((*record)["what"], egress_what(static_cast<EgressKind>(kind), "detail"));
    }
}

TEST(EgressLog, ConcurrentRecordsStayWholeLines) {
    TempDir temp;
    fs::path log = temp / "egress.jsonl";
    // Long lines make any interleaving of the two threads' writes show up as lines that fail to
    // parse or as a wrong line count.
    const std::string long_detail(3000, 'x');
    auto writer = [&](const char* host) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(record_egress(log, host, EgressKind::download, long_detail));
    };
    std::thread first(writer, "one.example");
    std::thread second(writer, "two.example");
    first.join();
    second.join();
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        auto record = parse_json(line);
        ASSERT_TRUE(record.has_value()) << line.substr(0, 80);
        EXPECT_EQ((*record)["what"], "downloading " + long_detail);
    }
}

TEST(EgressLog, RefusesALogOutsideThePrivateRules) {
    TempDir temp;
    fs::create_directory(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    // The parent is a symlink, so the write is refused and nothing reaches the real directory it
    // points to.
    auto through_link = record_egress(temp / "link" / "egress.jsonl", "h", EgressKind::download, "d");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, kDirIsLinkText);
    EXPECT_FALSE(fs::exists(temp / "real" / "egress.jsonl"));

    // A file created with mode 0666 is open to others, so recording fails and the file is left
    // empty.
    testing::write_file(temp / "egress.jsonl", "", 0666);
    auto shared = record_egress(temp / "egress.jsonl", "h", EgressKind::download, "d");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message, kNotPrivateText);
    EXPECT_EQ(read_file(temp / "egress.jsonl"), "");
}

}  // namespace
}  // namespace norl
