#pragma once
// Regular expressions (PCRE2), always in UTF mode: text that is not valid
// UTF-8 is still searched (invalid bytes never match a character). By default
// \b, \d, \w and \s follow Unicode properties. A compiled expression is
// immutable and may be used by many threads at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace norl {

class Regex {
public:
    struct Options {
        bool caseless = false;
        bool dot_all = false;
        // \b, \d and \w know only ASCII letters, digits and "_"; \s only
        // ASCII white space.
        bool ascii_classes = false;
    };

    static Result<Regex> compile(std::string_view pattern, Options options);
    // For the program's own fixed patterns: one that does not compile is a
    // programming fault and stops the process.
    static Regex compile_fixed(std::string_view pattern, Options options);

    // True when the expression matches anywhere in the subject.
    bool search(std::string_view subject) const;

    // The text of the first captured group of the first match; none when
    // nothing matches or the group took no part in the match.
    std::optional<std::string_view> first_group(std::string_view subject) const;

    // Replaces every non-overlapping match, left to right. In the replacement
    // ${1} stands for the first captured group; text without "$" is literal.
    Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

}  // namespace norl
