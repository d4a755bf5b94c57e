/*
 * Starts the runtime binary with --qm-runtime, feeds it a JSON configuration on standard input,
 * and talks to it over raw HTTP on the port it announces. The constructor needs the child's first
 * output line to be a ready event carrying that port. get and post then send the fixed bearer
 * token and a Host header naming that port.
 */
#include "runtime_child_client.h"

#include <gtest/gtest.h>

namespace norl::testing {

OrderedJson runtime_config(const std::filesystem::path& model_path, const std::filesystem::path& data_dir) {
    OrderedJson config;
    config["port"] = 0;
    config["token"] = runtime_token;
    config["modelPath"] = model_path.string();
    config["modelSha256"] = nullptr;
    config["modelId"] = "tiny-chat";
    config["embedPath"] = nullptr;
    config["slots"] = nullptr;
    config["queue"] = nullptr;
    config["slotCtx"] = 512;
    config["idleSecs"] = 0;
    config["dataDir"] = data_dir.string();
    return config;
}

RuntimeChild::RuntimeChild(const OrderedJson& config, const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds reply_limit)
    : child_(std::make_unique<ChildProcess>(norl_binary(), ChildOptions{.args = {"--qm-runtime"}, .env = env})),
      reply_limit_(reply_limit) {
    // The configuration goes in as one compact JSON line. EXPECT checks are not fatal, so a failed
    // start leaves port_ at 0 and later requests fail instead of aborting here.
    child_->write_stdin(dump_compact(config) + "\n");
    auto ready = child_->read_line();
    EXPECT_TRUE(ready.has_value());
    auto line = parse_json(ready.value_or(""));
    EXPECT_TRUE(line.has_value()) << ready.value_or("");
    if (line && line->value("event", "") == "ready") port_ = line->at("port").get<std::uint16_t>();
    EXPECT_NE(port_, 0) << ready.value_or("");
}

RawReply RuntimeChild::get(const std::string& target) {
    // A request that gets no reply yields a default RawReply with status 0.
    return raw_exchange(port_, raw_request("GET", target, {host(), runtime_bearer}), reply_limit_).value_or(RawReply{});
}

RawReply RuntimeChild::post(const std::string& target, const std::string& body) {
    return raw_exchange(port_, post_request(target, body), reply_limit_).value_or(RawReply{});
}

std::string RuntimeChild::post_request(const std::string& target, const std::string& body) const {
    return raw_request("POST", target, {host(), runtime_bearer, "Content-Type: application/json"}, body);
}

Json body_of(const RawReply& reply) { return parse_json(reply.body).value_or(Json()); }

std::string error_body(const std::string& code, const std::string& message, int status) {
    // Statuses below 500 get invalid_request_error, so 404 maps to a request error and 503 to
    // server_error.
    return dump_compact(Json{{"error",
                              {{"code", code},
                               {"message", message},
                               {"type", status < 500 ? "invalid_request_error" : "server_error"}}}});
}

}  // namespace norl::testing
