/*
 * Serves an OpenAI-style chat completions and model-list API, either answering locally with a
 * deterministic echo or relaying to a configured upstream server. Each model route first checks
 * the bearer token against the AccountStore. A chat request is validated and logged into a
 * process-wide request log, which GET /dev/model-requests returns. It is then either forwarded or
 * answered by reply_for, as one JSON completion or as a prepared list of server-sent events
 * written one per provider call. Completion ids come from one atomic counter shared by all
 * requests.
 */
#include "model_api.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <vector>

#include "account_store.h"

namespace dev_account {
namespace {

constexpr const char* kDefaultModel = "openai/gpt-5.4-mini";

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A string is returned as is. For an array, only parts of type "text" count, joined with newlines,
// so text "a", an image, then text "b" gives "a\nb". Any other value gives an empty string.
std::string content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
          part["text"].is_string()) {
        if (!text.empty()) text += "\n";
        text += part["text"].get<std::string>();
      }
    }
  }
  return text;
}

std::string format_number(double value) {
  // Whole numbers below 1e15 print without a decimal point, so 4.0 gives "4". Other values use up
  // to ten significant digits, so 2.5 gives "2.5".
  if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

std::string completion_id() {
  static std::atomic<unsigned long> counter{0};
  // The counter is shared by all handler threads and the first id ends in 1, so ids stay distinct
  // for the life of the process.
  return "chatcmpl-dev-" + std::to_string(++counter);
}

long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts runs of characters between space, newline and tab, so "a b\n c" gives 3. Carriage returns
// are not separators.
int rough_token_count(const std::string& text) {
  int words = 0;
  bool in_word = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

nlohmann::json usage_of(const nlohmann::json& request, const std::string& reply) {
  // The prompt figure counts words in the whole serialized request, including keys and
  // punctuation, not just the message text.
  int prompt = rough_token_count(request.dump());
  int completion = rough_token_count(reply);
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion}};
}

// What each chat completions request carried, for GET /dev/model-requests: how much a
// client makes the model read per turn.
struct RequestLog {
  std::mutex mutex;
  nlohmann::json entries = nlohmann::json::array();
};

RequestLog& request_log() {
  static RequestLog log;
  return log;
}

// Precondition: request["messages"] must exist and be an array, which the chat handler checks
// before calling. Sizes are character counts of the message text, of the serialized tools array
// and of the whole body.
void record_request(const nlohmann::json& request) {
  std::size_t message_chars = 0;
  for (const auto& message : request["messages"]) {
    if (message.is_object() && message.contains("content")) {
      message_chars += content_text(message["content"]).size();
    }
  }
  std::size_t tools = 0;
  std::size_t tool_chars = 0;
  if (auto found = request.find("tools"); found != request.end() && found->is_array()) {
    tools = found->size();
    tool_chars = found->dump().size();
  }
  nlohmann::json entry = {{"model", request.value("model", "")},
                          {"messages", request["messages"].size()},
                          {"message_chars", message_chars},
                          {"tools", tools},
                          {"tool_chars", tool_chars},
                          {"body_chars", request.dump().size()},
                          {"last_user_text", last_user_text(request)}};
  // Handler threads append here while GET /dev/model-requests reads, so both sides take the same
  // mutex.
  std::lock_guard lock(request_log().mutex);
  request_log().entries.push_back(std::move(entry));
}

std::string model_of(const nlohmann::json& request) {
  if (request.contains("model") && request["model"].is_string()) return request["model"];
  return kDefaultModel;
}

// QUILLFEN_DEV_MODEL_WORD_DELAY_MS: the pause before each streamed word, so that clients
// can be seen streaming (0, the default, sends them at once).
int word_delay_ms() {
  const char* value = std::getenv("QUILLFEN_DEV_MODEL_WORD_DELAY_MS");
  if (value == nullptr) return 0;
  int parsed = std::atoi(value);
  // atoi gives 0 for non-numeric text, so such text and negative values mean no delay. Large
  // values are capped: "250" gives 250 and "99999" gives 60000.
  return parsed > 0 ? std::min(parsed, 60000) : 0;
}

// Pieces of about one word, so that a streaming client sees several deltas.
std::vector<std::string> stream_pieces(const std::string& reply) {
  // Each piece keeps its trailing space or newline, so "Hi there\nyou" gives "Hi ", "there\n" and
  // "you". Joining the pieces restores the reply exactly.
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : reply) {
    piece += c;
    if (c == ' ' || c == '\n') {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::string sse_event(const nlohmann::json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}

// Builds every event in advance: a role chunk with empty content, one chunk per piece, a stop
// chunk with an empty delta, a usage chunk with no choices when include_usage is set, and the
// [DONE] marker. All chunks share one id, creation time and model.
std::vector<std::string> stream_events(const nlohmann::json& request, const std::string& reply) {
  std::string id = completion_id();
  long long created = unix_seconds();
  std::string model = model_of(request);
  auto chunk = [&](nlohmann::json delta, nlohmann::json finish_reason) {
    return nlohmann::json{
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"created", created},
        {"model", model},
        {"choices",
         nlohmann::json::array(
             {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
  };
  std::vector<std::string> events;
  events.push_back(sse_event(chunk({{"role", "assistant"}, {"content", ""}}, nullptr)));
  for (const auto& piece : stream_pieces(reply)) {
    events.push_back(sse_event(chunk({{"content", piece}}, nullptr)));
  }
  events.push_back(sse_event(chunk(nlohmann::json::object(), "stop")));
  bool include_usage = request.contains("stream_options") &&
                       request["stream_options"].is_object() &&
                       request["stream_options"].value("include_usage", false);
  if (include_usage) {
    events.push_back(sse_event({{"id", id},
                                {"object", "chat.completion.chunk"},
                                {"created", created},
                                {"model", model},
                                {"choices", nlohmann::json::array()},
                                {"usage", usage_of(request, reply)}}));
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

nlohmann::json completion(const nlohmann::json& request, const std::string& reply) {
  return {
      {"id", completion_id()},
      {"object", "chat.completion"},
      {"created", unix_seconds()},
      {"model", model_of(request)},
      {"choices", nlohmann::json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", reply}}},
                                          {"finish_reason", "stop"}}})},
      {"usage", usage_of(request, reply)}};
}

void openai_error(httplib::Response& res, int status, const std::string& message,
                  const std::string& code) {
  res.status = status;
  nlohmann::json body = {
      {"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", code}}}};
  res.set_content(body.dump(), "application/json");
}

// On failure this already writes the 401 body, so callers only return.
bool authorized(const httplib::Request& req, httplib::Response& res, const AccountStore& accounts) {
  auto token = bearer_token(req.get_header_value("Authorization"));
  if (token && accounts.find(*token)) return true;
  openai_error(res, 401, "Invalid API key: sign in to Quillfen again.", "invalid_api_key");
  return false;
}

// Local model servers answer in their own time, so the read limit is generous. The
// answer is relayed as a whole, streaming or not.
void forward(const Upstream& upstream, const std::string& method, const std::string& path,
             const std::string& body, httplib::Response& res) {
  // Each call makes a new client. The 10-second connection limit fails quickly when the upstream
  // is down.
  httplib::Client client(upstream.origin);
  client.set_read_timeout(600, 0);
  client.set_connection_timeout(10, 0);
  httplib::Headers headers;
  if (!upstream.api_key.empty()) {
    headers.emplace("Authorization", "Bearer " + upstream.api_key);
  }
  httplib::Result result =
      method == "GET" ? client.Get(upstream.path_prefix + path, headers)
                      : client.Post(upstream.path_prefix + path, headers, body, "application/json");
  if (!result) {
    // A transport failure becomes a 502 in the same error shape the local routes use. An HTTP
    // error from the upstream passes through with its own status and body.
    openai_error(res, 502, "Upstream model server failed: " + httplib::to_string(result.error()),
                 "upstream_unavailable");
    return;
  }
  res.status = result->status;
  std::string content_type = result->get_header_value("Content-Type");
  res.set_content(result->body, content_type.empty() ? "application/json" : content_type);
}

}  // namespace

std::optional<Upstream> parse_upstream(const std::string& base_url) {
  static const std::regex kUrl(R"(^(https?://[^/?#]+)(/[^?#]*)?$)");
  std::smatch match;
  std::string url = trim(base_url);
  if (!std::regex_match(url, match, kUrl)) return std::nullopt;
  Upstream upstream;
  upstream.origin = match[1];
  upstream.path_prefix = match[2];
  while (!upstream.path_prefix.empty() && upstream.path_prefix.back() == '/') {
    upstream.path_prefix.pop_back();
  }
  return upstream;
}

std::string last_user_text(const nlohmann::json& request) {
  if (!request.contains("messages") || !request["messages"].is_array()) return "";
  const auto& messages = request["messages"];
  // Walks the messages from the end, so the most recent user message wins. Other roles and
  // malformed entries are skipped.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user" || !it->contains("content")) continue;
    std::string text = trim(content_text((*it)["content"]));
    static const std::regex kEnvelope(
        R"(^\[[A-Z][a-z]{2} \d{4}-\d{2}-\d{2} \d{2}:\d{2}[^\]]*\]\s*)");
    // Only an envelope at the very start is removed, and only once, so bracketed text later in the
    // message stays.
    return std::regex_replace(text, kEnvelope, "", std::regex_constants::format_first_only);
  }
  return "";
}

std::optional<std::string> arithmetic_answer(const std::string& text) {
  // Uses the first number-operator-number match anywhere in the text. "What is 7 x 6?" gives "7 *
  // 6 = 42", and "3 - -2" reads the second minus as the sign of 2, giving "3 - -2 = 5".
  static const std::regex kSum(R"((-?\d+(?:\.\d+)?)\s*(\+|-|\*|/|x|×|÷)\s*(-?\d+(?:\.\d+)?))");
  std::smatch match;
  if (!std::regex_search(text, match, kSum)) return std::nullopt;
  double left = std::stod(match[1]);
  double right = std::stod(match[3]);
  std::string op = match[2];
  std::string shown = op == "x" || op == "×" ? "*" : op == "÷" ? "/" : op;
  double value = 0;
  if (shown == "+") value = left + right;
  if (shown == "-") value = left - right;
  if (shown == "*") value = left * right;
  if (shown == "/") {
    // Division by zero returns an explanatory sentence instead of an infinite value.
    if (right == 0) return format_number(left) + " / 0 has no value: division by zero";
    value = left / right;
  }
  return format_number(left) + " " + shown + " " + format_number(right) + " = " +
         format_number(value);
}

std::string reply_for(const nlohmann::json& request) {
  std::string text = last_user_text(request);
  if (text.empty()) return "Hello from the Quillfen development model.";
  std::string reply;
  // When there is an arithmetic result, it comes first and is followed by a period and a blank
  // line, e.g. "2 + 2 = 4.\n\nYou said: What is 2+2?".
  if (auto answer = arithmetic_answer(text)) reply = *answer + ".\n\n";
  return reply + "You said: " + text;
}

void install_model_api(httplib::Server& server, const AccountStore& accounts,
                       std::optional<Upstream> upstream) {
  // upstream is copied into each lambda, while accounts is held by reference, so the store must
  // outlive the server.
  server.Get("/api/llm/v1/models", [&accounts, upstream](const httplib::Request& req,
                                                         httplib::Response& res) {
    if (!authorized(req, res, accounts)) return;
    if (upstream) return forward(*upstream, "GET", "/models", "", res);
    nlohmann::json list = {{"object", "list"},
                           {"data", nlohmann::json::array({{{"id", kDefaultModel},
                                                            {"object", "model"},
                                                            {"created", 1767225600},
                                                            {"owned_by", "quillfen"}}})}};
    res.set_content(list.dump(), "application/json");
  });

  server.Get("/dev/model-requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(request_log().mutex);
    res.set_content(nlohmann::json({{"requests", request_log().entries}}).dump(),
                    "application/json");
  });

  server.Post("/api/llm/v1/chat/completions", [&accounts, upstream](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (!authorized(req, res, accounts)) return;
    nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
    if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) {
      openai_error(res, 400, "The request body must be a JSON object with a messages array.",
                   "invalid_request");
      return;
    }
    // The request is logged before the model is replaced, so the log shows the client's own model
    // even when forwarding.
    record_request(request);
    if (upstream) {
      if (!upstream->model.empty()) request["model"] = upstream->model;
      return forward(*upstream, "POST", "/chat/completions", request.dump(), res);
    }
    std::string reply = reply_for(request);
    if (!request.value("stream", false)) {
      res.set_content(completion(request, reply).dump(), "application/json");
      return;
    }
    // The events and the read position live in shared pointers because the provider is called once
    // per event and must keep its place between calls.
    auto events = std::make_shared<std::vector<std::string>>(stream_events(request, reply));
    auto next = std::make_shared<std::size_t>(0);
    int delay_ms = word_delay_ms();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [events, next, delay_ms](std::size_t, httplib::DataSink& sink) {
          if (*next < events->size()) {
            // The pieces between the role chunk and the stop chunk are the words.
            if (delay_ms > 0 && *next > 0 && *next + 1 < events->size()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            }
            const std::string& event = (*events)[(*next)++];
            // sink.write returns false when the write fails, and that value is handed back from
            // the provider.
            return sink.write(event.data(), event.size());
          }
          sink.done();
          return true;
        });
  });
}

}  // namespace dev_account
