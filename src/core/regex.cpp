/*
 * Wraps PCRE2 for UTF-8 patterns. compile builds a pattern, JIT-compiles it and holds it in a
 * shared Code. search, first_group and replace_all each match against that pattern with match data
 * of their own, and a compile error comes back carrying PCRE2's message.
 */
#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

#include "core/release_check.h"

namespace norl {

// Owns the compiled pattern. Every copy of a Regex shares it, and it is freed with the last copy.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int error_code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    return length < 0 ? "regular expression error" : std::string(reinterpret_cast<char*>(buffer), length);
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
    // Invalid UTF-8 in a subject does not fail a match. UCP, left out only for ascii_classes,
    // makes classes such as \w follow Unicode properties.
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (!options.ascii_classes) flags |= PCRE2_UCP;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    auto code = std::make_shared<Code>();
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error_code,
                               &error_offset, nullptr);
    if (code->code == nullptr) return fail(pcre2_message(error_code));
    // Without JIT support the interpreter does the same work, only slower.
    pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
    return Regex(std::move(code));
}

Regex Regex::compile_fixed(std::string_view pattern, Options options) {
    auto compiled = compile(pattern, options);
    // A pattern that fails to compile goes to RELEASE_CHECK with its text and PCRE2's message,
    // instead of coming back as a result.
    RELEASE_CHECK(compiled, "regular expression " + std::string(pattern) + ": " + compiled.error().message);
    return std::move(*compiled);
}

bool Regex::search(std::string_view subject) const {
    // A search needs no captures, and a match block too small for them still
    // reports the match, so one small block per thread serves every pattern.
    thread_local const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_data(
        pcre2_match_data_create(1, nullptr), pcre2_match_data_free);
    // The block is made once per thread, so if that allocation failed, every search on this thread
    // reports no match.
    if (!match_data) return false;
    // A return of zero means the block had no room for the match's offsets, which still counts as
    // a match.
    return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       match_data.get(), nullptr) >= 0;
}

std::optional<std::string_view> Regex::first_group(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
    if (!match_data) return std::nullopt;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         match_data.get(), nullptr);
    // The count is one more than the highest group set, so "a(b)?" against "a" returns 1. Entries
    // 2 and 3 below are group one's start and end.
    if (rc < 2) return std::nullopt;  // no match, or the group is not set
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match_data.get());
    if (offsets[2] == PCRE2_UNSET) return std::nullopt;
    return subject.substr(offsets[2], offsets[3] - offsets[2]);
}

Result<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
    if (!match_data) return fail("out of memory");
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::vector<PCRE2_UCHAR> output(subject.size() + 64);
    // With OVERFLOW_LENGTH, a buffer that is too small fails with NOMEMORY and length is set to
    // the size needed. After the resize, the second attempt has room.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = output.size();
        int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                  options, match_data.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                  replacement.size(), output.data(), &length);
        if (rc >= 0) return std::string(reinterpret_cast<char*>(output.data()), length);
        if (rc != PCRE2_ERROR_NOMEMORY) return fail(pcre2_message(rc));
        output.resize(length);  // the size the result needs
    }
    return fail("regular expression output did not fit");
}

}  // namespace norl
