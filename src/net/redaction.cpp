#include "net/redaction.h"

#include <vector>

#include "core/regex.h"

namespace norl {
namespace {

// Unicode white space. PCRE2's \s lacks U+0085 (NEXT LINE), which Unicode
// counts as white space; used inside character classes.
#define WS "\\s\\x{85}"

struct Rule {
    const char* pattern;
    Regex::Options options;
    const char* replacement;
};

const Rule kRules[] = {
    // A PEM private-key block, up to its END line or the end of the text.
    {"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\\z)",
     {.caseless = false, .dot_all = true}, "[redacted private key]"},
    {"(\\bbearer[" WS "]+)[^" WS "\"'),;\\]}]+", {.caseless = true}, "${1}[redacted]"},
    {"([\"']?(?:authorization|(?:local[_-]?)?api[_-]?(?:key|token)|(?:access[_-]?|refresh[_-]?)?token|password|"
     "secret|private[_-]?key)[\"']?[" WS "]*[:=][" WS "]*)"
     "(?:\"(?:\\\\.|[^\"\\\\])*\"|'(?:\\\\.|[^'\\\\])*'|[^" WS ",;}&]+)",
     {.caseless = true}, "${1}[redacted]"},
    // Published token prefixes: OpenAI (plain, project, and the form Anthropic
    // keys share), the model hub's user tokens, our own short key prefix, and
    // GitHub's classic and fine-grained tokens.
    {"\\b(?:sk-proj-|sk-ant-|sk-|hf_|qm_|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_)[^" WS "\"'),;\\]}&]+", {},
     "[redacted]"},
    {"\\b[0-9a-fA-F]{64}\\b", {}, "[redacted]"},
};

#undef WS

const std::vector<Regex>& compiled_rules() {
    static const std::vector<Regex> rules = [] {
        std::vector<Regex> compiled;
        for (const Rule& rule : kRules) compiled.push_back(Regex::compile_fixed(rule.pattern, rule.options));
        return compiled;
    }();
    return rules;
}

}  // namespace

std::string redact(std::string_view text) {
    const auto& rules = compiled_rules();
    std::string current(text);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto replaced = rules[i].replace_all(current, kRules[i].replacement);
        // A text the matcher cannot finish with may hold a secret: keep none of it.
        if (!replaced) return "[redacted]";
        current = std::move(*replaced);
    }
    return current;
}

}  // namespace norl
