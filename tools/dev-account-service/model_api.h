#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace dev_account {

class AccountStore;

// An OpenAI-compatible server to forward model calls to, e.g. "http://127.0.0.1:8080/v1".
struct Upstream {
  std::string origin;       // scheme://host[:port]
  std::string path_prefix;  // "/v1", or empty
  std::string api_key;      // sent as the bearer token when set
  std::string model;        // replaces the request's model when set
};

// Splits a base URL; nothing when it is not http(s)://host[:port][/path].
std::optional<Upstream> parse_upstream(const std::string& base_url);

// The deterministic answer to a chat completions request: the result of a simple
// arithmetic question, if there is one, then the last user message restated.
std::string reply_for(const nlohmann::json& request);

// The text of the last user message, without the runtime's "[Ddd YYYY-MM-DD HH:MM ZONE] "
// envelope.
std::string last_user_text(const nlohmann::json& request);

// "What is 2+2?" -> "2 + 2 = 4"; nothing when the text holds no such question.
std::optional<std::string> arithmetic_answer(const std::string& text);

// POST /api/llm/v1/chat/completions and GET /api/llm/v1/models, for bearer tokens the
// store knows.
void install_model_api(httplib::Server& server, const AccountStore& accounts,
                       std::optional<Upstream> upstream);

}  // namespace dev_account
