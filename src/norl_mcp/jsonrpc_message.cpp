/*
 * Reads and writes JSON-RPC text while keeping a double-held top-level id exactly as written.
 * Parsing goes through parse_json first. Only when the result has such an id is the text parsed a
 * second time, with a SAX handler that records that id's source text. Writing splices that text
 * back in place of the id's value and writes every other member compactly.
 */
#include "norl_mcp/jsonrpc_message.h"

namespace norl {
namespace {

// Follows a parse and keeps the text of the last top-level member "id" when
// that is a number held as a double.
class IdTextFinder final : public nlohmann::json_sax<Json> {
public:
    std::string text;

    bool null() override { return other_value(); }
    bool boolean(bool) override { return other_value(); }
    bool number_integer(number_integer_t) override { return other_value(); }
    bool number_unsigned(number_unsigned_t) override { return other_value(); }
    // Only a float token carries its source text; at the top-level id it is kept, so 0.10 goes
    // back as 0.10, not 0.1.
    bool number_float(number_float_t, const string_t& written) override {
        if (at_id()) text = written;
        return true;
    }
    bool string(string_t&) override { return other_value(); }
    bool binary(binary_t&) override { return other_value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        // Only keys at depth 1 decide which value is the id; keys inside nested objects leave
        // id_member_ as it was.
        if (depth_ == 1) id_member_ = name == "id";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool at_id() const { return depth_ == 1 && id_member_; }
    // A later "id" of another kind replaces an earlier one.
    bool other_value() {
        if (at_id()) text.clear();
        return true;
    }
    bool open() {
        // An object or array given as the id value also clears the text before the depth rises.
        other_value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool id_member_ = false;
};

bool has_double_id(const Json& value) {
    if (!value.is_object()) return false;
    auto id = value.find("id");
    return id != value.end() && id->is_number_float();
}

}  // namespace

Result<JsonRpcMessage> parse_jsonrpc_message(std::string_view text) {
    JsonRpcMessage message{TRY(parse_json(text, /*allow_duplicate_keys=*/true)), {}};
    if (has_double_id(message.value)) {
        IdTextFinder finder;
        // The result is ignored. The finder keeps the last top-level id, which matches the
        // last-key-wins value that parse_json produced.
        Json::sax_parse(text.begin(), text.end(), &finder);
        message.id_text = std::move(finder.text);
    }
    return message;
}

std::string dump_jsonrpc_message(const Json& value, std::string_view id_text) {
    if (id_text.empty() || !has_double_id(value)) return dump_compact(value);
    std::string text = "{";
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) text += ',';
        text += dump_compact(Json(member.key())) + ':';
        // Only the top-level id is swapped; nested values, nested ids included, go through
        // dump_compact.
        text += member.key() == "id" ? std::string(id_text) : dump_compact(member.value());
    }
    return text + '}';
}

}  // namespace norl
