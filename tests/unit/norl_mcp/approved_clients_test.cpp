/*
 * Tests how MCP client tokens are approved from norl-mcp.json in a test host's folder.
 * token_approved_now is called right after each file write, so every check sees the file just
 * written. find_client_by_token and read_clients find clients even when the endpoint is disabled.
 * standing_of and standing_refusal_status turn a read result, the closed flag and a token into
 * approval, an undecided state or a refusal status. A read that fails for lack of descriptors is
 * kept apart from an absent or non-private file, which reads as having no clients.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include "fresh_process.h"
#include "norl_mcp/approved_clients.h"
#include "norl_mcp/mcp_request_checks.h"
#include "test_host.h"

namespace norl {
namespace {

using namespace testing;

// Twenty characters long. The refusal cases cut it to 10 characters and change its last character
// to build near misses.
constexpr const char* kToken = "tok-0123456789abcdef";

TEST(ApprovedClients, TokenApprovalFollowsTheFileAtEveryCheck) {
    TempDir dir;
    McpHost host = make_test_host(dir);
    const McpState& state = host.state;
    // Writes the file, then checks the token with no reload step in between.
    auto approved_with = [&](const std::string& file, const std::string& token) {
        write_file(dir / "norl-mcp.json", file);
        return token_approved_now(state, token);
    };
    std::string one = client_entry("c1", kToken);
    EXPECT_TRUE(approved_with(clients_file(true, one), kToken));
    // Unknown keys such as "future" do not stop approval, and neither do extra client fields such
    // as a null ask_ais, an ask_best string or addedAt.
    EXPECT_TRUE(approved_with(R"({"enabled":true,"clients":[{"id":"c","name":"n","token":")" + std::string(kToken) +
                                  R"(","ask_ais":null,"ask_best":"always","addedAt":5}],"future":{}})",
                              kToken));

    std::string last_byte_differs = std::string(kToken).substr(0, 19) + "g";
    std::string prefix = std::string(kToken).substr(0, 10);
    // Each entry must be refused: a disabled endpoint, and an enabled key that is missing or not a
    // boolean. Also refused are text after the JSON, a duplicated key, a wrongly typed ask_ais and
    // a client without a name. So are a token differing in its last character, a mere prefix, an
    // empty token even when a client holds it, and an empty file.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {clients_file(false, one), kToken},
        {R"({"clients":[)" + one + "]}", kToken},
        {R"({"enabled":"yes","clients":[)" + one + "]}", kToken},
        {clients_file(true, one) + " x", kToken},
        {R"({"enabled":true,"enabled":true,"clients":[)" + one + "]}", kToken},
        {R"({"enabled":true,"clients":[{"id":"c","name":"n","token":")" + std::string(kToken) + R"(","ask_ais":5}]})", kToken},
        {R"({"enabled":true,"clients":[{"id":"c","token":")" + std::string(kToken) + R"("}]})", kToken},
        {clients_file(true, one), last_byte_differs},
        {clients_file(true, one), prefix},
        {clients_file(true, client_entry("c1", "")), ""},
        {"", kToken},
    };
    for (const auto& [file, token] : refused) EXPECT_FALSE(approved_with(file, token)) << file << " / " << token;

    // The spaces go just before the final character, keeping the JSON valid. At 32769 bytes the
    // file is refused. Removing one space leaves 32768 bytes, which approves, so 32768 is the
    // largest size accepted.
    std::string padded = clients_file(true, one);
    padded.insert(padded.size() - 1, std::string(32769 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 32769u);
    EXPECT_FALSE(approved_with(padded, kToken));
    padded.erase(padded.size() - 2, 1);
    EXPECT_TRUE(approved_with(padded, kToken));

    // Another user able to write the file could approve a token of their own.
    write_file(dir / "norl-mcp.json", clients_file(true, one), 0622);
    EXPECT_FALSE(token_approved_now(state, kToken));
}

TEST(ApprovedClients, ClosedEndpointApprovesNoneButClientsAreStillFound) {
    TempDir dir;
    McpHost host = make_test_host(dir);
    write_file(dir / "norl-mcp.json",
               clients_file(false, client_entry("first", kToken) + "," + client_entry("second", kToken)));
    // With enabled false no token is approved, yet lookup still works. Of two clients sharing a
    // token the first is returned, and an unknown token finds nothing.
    EXPECT_EQ(find_client_by_token(dir.path(), kToken)->id, "first");
    EXPECT_FALSE(find_client_by_token(dir.path(), "other-token-0123"));

    write_file(dir / "norl-mcp.json", clients_file(true, client_entry("first", kToken)));
    EXPECT_TRUE(token_approved_now(host.state, kToken));
    // Setting the shared closed flag stops approval at the next check, although the file still
    // enables the client. Lookup by token is unaffected.
    host.state.closed->store(true);
    EXPECT_FALSE(token_approved_now(host.state, kToken));
    EXPECT_EQ(find_client_by_token(dir.path(), kToken)->name, "Client first");
}

// A clients file that this process cannot open for want of descriptors is
// no refusal of the client: the reader fails instead of reading "nobody".
TEST(ApprovedClients, WithoutDescriptorsTheFileIsNotReadAsEmpty) {
    TempDir dir;
    write_file(dir / "norl-mcp.json", clients_file(true, client_entry("c1", kToken)));
    // A fresh process, so that the descriptor limit stays there.
    int read_errno = in_fresh_process({}, [&] {
        // A soft limit of zero descriptors makes the file's open fail with EMFILE. The child
        // returns that errno, 1 if the limit could not be set, or 0 if the read succeeded.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        auto read = read_clients(dir.path());
        return read ? 0 : read.error().sys_errno;
    });
    EXPECT_EQ(read_errno, EMFILE);
    // Back in this process, with descriptors available, the same file reads as enabled. The EMFILE
    // therefore came from the limit and not from the file.
    EXPECT_TRUE(read_clients(dir.path())->enabled);

    // A file that is absent or not private refuses everybody, as before.
    write_file(dir / "norl-mcp.json", clients_file(true, client_entry("c1", kToken)), 0622);
    // A file writable by group and others, and no file at all, both read successfully with zero
    // clients rather than failing.
    EXPECT_EQ(read_clients(dir.path())->clients.size(), 0u);
    std::filesystem::remove(dir / "norl-mcp.json");
    EXPECT_EQ(read_clients(dir.path())->clients.size(), 0u);
}

// The endpoint answers a token it could not look up as busy, never as
// unknown; a token that no read could approve stays refused.
TEST(ApprovedClients, AnUnreadFileLeavesTheTokenUndecidedAndTheEndpointBusy) {
    // The two read results the cases share: a parsed file approving kToken, and a read that failed
    // with EMFILE.
    const Result<ClientSettings> approving = client_settings_from_text(clients_file(true, client_entry("c1", kToken)));
    ASSERT_TRUE(approving);
    const Result<ClientSettings> unread = std::unexpected(Error{"Too many open files", EMFILE});
    struct Case {
        const char* what;
        const Result<ClientSettings>& read;
        bool closed;
        std::string token;
        bool approved;
        bool undecided;
        std::optional<unsigned> status;
    };
    // An unread file leaves a non-empty token undecided with status 503, whether or not it would
    // have matched. An empty token and a closed endpoint get 401 whatever the read gave, and only
    // an approved token gets no refusal status.
    const Case cases[] = {
        {"approved", approving, false, kToken, true, false, std::nullopt},
        {"unknown", approving, false, "unknown-token-0123", false, false, 401u},
        {"endpoint closed", approving, true, kToken, false, false, 401u},
        {"unread", unread, false, kToken, false, true, 503u},
        {"unknown, unread", unread, false, "unknown-token-0123", false, true, 503u},
        {"empty token, unread", unread, false, "", false, false, 401u},
        {"endpoint closed, unread", unread, true, kToken, false, false, 401u},
    };
    for (const Case& c : cases) {
        ClientStanding standing = standing_of(c.read, c.closed, c.token);
        EXPECT_EQ(standing.approved, c.approved) << c.what;
        EXPECT_EQ(standing.undecided, c.undecided) << c.what;
        EXPECT_EQ(standing_refusal_status(standing), c.status) << c.what;
    }
}

}  // namespace
}  // namespace norl
