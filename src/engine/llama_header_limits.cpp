#include "engine/llama_header_limits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace norl {
namespace {

// The counts llama.cpp reads as unsigned 32-bit values under
// "<architecture>" + suffix (".block_count" also covers the posnet and
// convnext block counts).
constexpr std::array<std::string_view, 7> kCountSuffixes = {
    ".context_length",     ".block_count",        ".nextn_predict_layers",    ".expert_count",
    ".expert_used_count",  ".expert_group_count", ".expert_group_used_count",
};
constexpr std::string_view kExpertsUsedSuffix = ".expert_used_count";
constexpr std::string_view kRopeScalingSuffix = ".rope.scaling.type";
constexpr std::string_view kTokenTextsKey = "tokenizer.ggml.tokens";

bool is_count_key(std::string_view key) {
    return std::ranges::any_of(kCountSuffixes, [&](std::string_view suffix) { return key.ends_with(suffix); });
}

bool is_known_rope_scaling(std::string_view name) {
    return name == "none" || name == "linear" || name == "yarn" || name == "longrope";
}

// llama.cpp names an empty token text "[EMPTY_<index>]"; true when `text`
// is that name of an empty token of the list.
bool names_an_empty_token(std::string_view text, const std::vector<bool>& empty) {
    constexpr std::string_view kPrefix = "[EMPTY_";
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) return false;
    std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    std::uint64_t index = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    return error == std::errc{} && end == digits.data() + digits.size() && index < empty.size() && empty[index] &&
           std::to_string(index) == digits;
}

}  // namespace

void LlamaHeaderLimits::note_count(const std::string& key, std::uint32_t value) {
    if (is_count_key(key)) counts_[key] = value;
}

bool LlamaHeaderLimits::wants(std::string_view key, std::uint32_t type) const {
    if (type == kGgufArray) return key.ends_with(kExpertsUsedSuffix) || key == kTokenTextsKey;
    return type == kGgufString && key.ends_with(kRopeScalingSuffix);
}

bool LlamaHeaderLimits::read(const std::string& key, std::uint32_t type, GgufCursor& cursor) {
    if (type == kGgufString) {
        std::string name;
        if (!cursor.text(name, kGgufMaxTextBytes)) return false;
        if (!is_known_rope_scaling(name)) unknown_rope_scaling_.insert(key);
        return true;
    }
    return key == kTokenTextsKey ? read_token_texts(cursor) : read_experts_used(key, cursor);
}

// A list with one value per layer. llama.cpp takes boolean, unsigned and
// signed 32-bit elements as unsigned; other lists it refuses itself.
bool LlamaHeaderLimits::read_experts_used(const std::string& key, GgufCursor& cursor) {
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!cursor.u32(element_type) || !cursor.u64(count)) return false;
    const bool wide = element_type == kGgufUint32 || element_type == kGgufInt32;
    if ((!wide && element_type != kGgufBool) || count > kLlamaMaxLayers) {
        return cursor.skip_elements(element_type, count);
    }
    ExpertsUsed used{.layers = count};
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t value = 0;
        char flag = 0;
        if (wide ? !cursor.u32(value) : !cursor.bytes(&flag, 1)) return false;
        used.most = std::max(used.most, wide ? value : std::uint32_t{flag != 0});
    }
    experts_used_[key] = used;
    return true;
}

// llama.cpp asserts that no two tokens have the same text.
bool LlamaHeaderLimits::read_token_texts(GgufCursor& cursor) {
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!cursor.u32(element_type) || !cursor.u64(count)) return false;
    if (element_type != kGgufString) return cursor.skip_elements(element_type, count);
    if (count > kGgufMaxArrayElements) return false;
    // Texts lie one after the other in `texts`; the reading budget bounds it
    // below 4 GiB, so 32-bit places suffice.
    struct Place {
        std::uint32_t offset, length;
    };
    std::string texts, text;
    std::vector<Place> places;
    std::vector<bool> empty(static_cast<std::size_t>(count));
    places.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!cursor.text(text, kGgufMaxTextBytes)) return false;
        if (text.empty()) {
            empty[i] = true;
            continue;
        }
        places.push_back({static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(text.size())});
        texts += text;
    }
    auto view = [&](Place p) { return std::string_view(texts).substr(p.offset, p.length); };
    std::ranges::sort(places, {}, view);
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (names_an_empty_token(view(places[i]), empty)) return false;
        if (i > 0 && view(places[i]) == view(places[i - 1])) return false;
    }
    return true;
}

std::optional<std::uint32_t> LlamaHeaderLimits::count(const std::string& architecture,
                                                      std::string_view suffix) const {
    auto found = counts_.find(architecture + std::string(suffix));
    if (found == counts_.end()) return std::nullopt;
    return found->second;
}

bool LlamaHeaderLimits::hold(const std::optional<std::string>& architecture) const {
    // Without an architecture, or without a layer count, llama.cpp refuses
    // the file with an error of its own.
    if (!architecture) return true;
    const std::string& arch = *architecture;
    if (count(arch, ".context_length").value_or(0) > std::numeric_limits<std::int32_t>::max()) return false;
    if (unknown_rope_scaling_.contains(arch + std::string(kRopeScalingSuffix))) return false;
    auto layers = count(arch, ".block_count");
    if (!layers) return true;
    if (*layers == 0 || *layers > kLlamaMaxLayers) return false;
    if (count(arch, ".nextn_predict_layers").value_or(0) > *layers) return false;
    if (arch == "wavtokenizer-dec" && (count(arch, ".posnet.block_count").value_or(0) > *layers ||
                                       count(arch, ".convnext.block_count").value_or(0) > *layers)) {
        return false;
    }
    return experts_hold(arch, *layers);
}

bool LlamaHeaderLimits::experts_hold(const std::string& arch, std::uint32_t layers) const {
    std::uint32_t experts = count(arch, ".expert_count").value_or(0);
    std::uint32_t used = count(arch, kExpertsUsedSuffix).value_or(0);
    if (auto list = experts_used_.find(arch + std::string(kExpertsUsedSuffix)); list != experts_used_.end()) {
        // A list of another length than the layers llama.cpp refuses itself.
        if (list->second.layers != layers) return true;
        used = list->second.most;
    }
    const std::uint32_t groups = count(arch, ".expert_group_count").value_or(0);
    const std::uint32_t groups_used = count(arch, ".expert_group_used_count").value_or(0);
    // These two architectures read one expert as none.
    if ((arch == "hunyuan-dense" || arch == "hunyuan_vl") && experts <= 1) experts = used = 0;

    if (experts > kLlamaMaxExperts || used > experts) return false;
    if (experts == 0) return used == 0 && groups == 0;
    if (used == 0 || groups >= experts) return false;
    return groups <= 1 || (experts % groups == 0 && groups_used > 0 && groups_used < groups);
}

}  // namespace norl
