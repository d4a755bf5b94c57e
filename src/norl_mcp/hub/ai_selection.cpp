/*
 * Chooses which ready AIs a question goes to. With no named list it takes every ready AI in order,
 * skipping the asking app's own family and any beyond kMaxAskedAis. With a named list it resolves
 * each name to a ready AI and drops repeats. The same rules then refuse a selection that is too
 * small for ask_compare or empty for ask_my_ais. Each skipped entry carries its reason for the
 * reply.
 */
#include "norl_mcp/hub/ai_selection.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/unicode_case.h"
#include "norl_mcp/mcp_constants.h"
#include "norl_mcp/hub/local_judge.h"

namespace norl {
namespace {

// Caps how much of an unknown id is echoed back in the refusal.
constexpr std::size_t kShownIdChars = 60;

constexpr const char* kSelfReason = "This is the app that asked. Pass include_self to ask it too.";
const std::string kFourReason = "Norl asks at most " + std::to_string(kMaxAskedAis) + " AIs per question.";
const std::string kCompareNeedsTwo =
    "ask_compare needs at least " + std::to_string(kMinComparedAis) + " different AIs from list_my_ais.";
constexpr const char* kOnlySelf =
    "The only ready AI is the app that asked. Pass include_self to ask it anyway, or connect another AI in Norl.";
constexpr const char* kNoneReady =
    "No AI is ready to answer. The user can connect one in Norl under Accounts, or download a local model.";

Json skipped(const AiEntry& entry, const char* reason) {
    return {{"id", entry.id}, {"ai", entry.name}, {"status", "skipped"}, {"reason", reason}};
}

// By exact id, else by name regardless of ASCII case, else by family
// regardless of ASCII case, never by the family "other".
const AiEntry* find_ready(const std::vector<AiEntry>& ready, std::string_view id) {
    // The id pass finishes before any name pass, so an exact id always wins over another entry
    // whose name matches it.
    for (const AiEntry& entry : ready)
        if (entry.id == id) return &entry;
    for (const AiEntry& entry : ready)
        if (equals_ignoring_ascii_case(entry.name, id)) return &entry;
    for (const AiEntry& entry : ready)
        if (entry.provider != "other" && equals_ignoring_ascii_case(entry.provider, id)) return &entry;
    return nullptr;
}

}  // namespace

// Lower-cased with full Unicode case mapping before searching for substrings. "claude" is checked
// first, so a name holding both "Claude" and "codex" counts as claude.
std::optional<std::string> provider_of_client_name(std::string_view client_name) {
    std::string name = unicode_lower(client_name);
    if (name.find("claude") != std::string::npos) return "claude";
    for (std::string_view family : {"codex", "chatgpt", "openai"})
        if (name.find(family) != std::string::npos) return "chatgpt";
    return std::nullopt;
}

Result<AiSelection> select_ais(const std::vector<AiEntry>& ready,
                               const std::optional<std::vector<std::string>>& ais,
                               bool include_self, std::string_view client_name, bool compare) {
    AiSelection selection;
    if (!ais) {
        // include_self turns the family check off entirely, so no entry is skipped as the asking
        // app.
        std::optional<std::string> self = include_self ? std::nullopt : provider_of_client_name(client_name);
        for (const AiEntry& entry : ready) {
            // A same-family entry is skipped even while seats remain. Only the entries that reach
            // a full selection get the limit reason.
            if (self && *self == entry.provider)
                selection.skipped.push_back(skipped(entry, kSelfReason));
            else if (selection.selected.size() < kMaxAskedAis)
                selection.selected.push_back(entry);
            else
                selection.skipped.push_back(skipped(entry, kFourReason.c_str()));
        }
    } else {
        // The first name that resolves to no ready AI fails the whole call.
        for (const std::string& id : *ais) {
            const AiEntry* entry = find_ready(ready, id);
            if (!entry) {
                return fail(truncate_chars(id, kShownIdChars).first +
                            " is not ready in Norl. Call list_my_ais to see who is.");
            }
            // Repeats are detected by the resolved id, so naming an AI by id and again by its
            // family adds it only once.
            bool chosen = std::any_of(selection.selected.begin(), selection.selected.end(),
                                      [&](const AiEntry& other) { return other.id == entry->id; });
            if (!chosen) selection.selected.push_back(*entry);
        }
    }
    // ask_compare needs a named list: the default selection never satisfies it, however many AIs
    // are ready.
    if (compare && (!ais || selection.selected.size() < kMinComparedAis)) return fail(kCompareNeedsTwo);
    // An empty selection can only have skips for the asking app's family, since the limit reason
    // needs a full selection, so any skip means only the asking app was ready. An empty named list
    // gives kNoneReady.
    if (!compare && selection.selected.empty())
        return fail(selection.skipped.empty() ? kNoneReady : kOnlySelf);
    return selection;
}

bool any_non_local_ai(const std::vector<AiEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const AiEntry& entry) { return !is_local(entry); });
}

std::vector<std::string> ai_ids_of(const std::vector<AiEntry>& entries) {
    std::vector<std::string> ids;
    for (const AiEntry& entry : entries) ids.push_back(entry.id);
    return ids;
}

std::vector<std::string> ai_names_of(const std::vector<AiEntry>& entries) {
    std::vector<std::string> names;
    for (const AiEntry& entry : entries) names.push_back(entry.name);
    return names;
}

}  // namespace norl
