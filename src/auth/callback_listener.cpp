/*
 * Reads and checks the sign-in page's callback, and runs the local HTTP server that the page posts
 * to. read_callback_body limits the body to kDesktopAuthCallbackBodyLimit, first from
 * Content-Length and then while it streams, and requires well-formed UTF-8.
 * parse_desktop_auth_callback then takes out the token and state strings. CallbackServer replaces
 * httplib's task queue with ConnectionThreads, which gives each connection a detached thread, with
 * at most max_connections at once. Each socket is served through a DeadlineStream, and every wait
 * in it ends by the request deadline. The set of open sockets, guarded by connections_mutex_, lets
 * shutdown cut them off.
 */
#include "auth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/json_depth.h"

namespace quillfen {
namespace {

constexpr const char* kReadError = "Failed to read desktop auth callback body: ";
constexpr const char* kJsonError = "Invalid desktop auth callback JSON: ";

// Example messages: "missing field `token`", or "invalid type: number, expected a string for
// `token`".
Result<std::string> required_string(const nlohmann::json& payload, const char* key) {
  auto member = payload.find(key);
  if (member == payload.end()) return fail(std::string("missing field `") + key + "`");
  if (!member->is_string()) {
    return fail(std::string("invalid type: ") + member->type_name() + ", expected a string for `" +
                key + "`");
  }
  return member->get<std::string>();
}

}  // namespace

// Decodes each multi-byte sequence: the lead byte gives the count of continuation bytes and its
// payload bits, and each continuation byte adds 6 bits. Example: C0 80 decodes to 0, which is
// below kMinimum[1] = 0x80, so the overlong form is rejected. ED A0 80 decodes to 0xD800, a
// surrogate, which is also rejected.
bool is_utf8_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    unsigned code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      // A stray continuation byte (0x80–0xBF) as a lead, and any byte from 0xF8 up, end the check
      // here.
      return false;
    }
    // The last continuation byte is at i + extra, so that index must lie inside the text; a
    // sequence cut off at the end fails.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr unsigned kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// The declared length, or none when the header is not a plain decimal number.
std::optional<unsigned long long> declared_length(const std::string& text) {
  // At most 18 digits keeps stoull below 10^18, within 64 bits. An empty value, a sign or spaces
  // give none, and read_callback_body treats none as too large.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

}  // namespace

void attach_cors_headers(httplib::Response& response) {
  response.set_header("Access-Control-Allow-Origin", "*");
  response.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
  response.set_header("Access-Control-Allow-Headers", "Content-Type");
}

void json_response(httplib::Response& response, int status, std::string body) {
  response.status = status;
  response.set_content(std::move(body), "application/json");
  attach_cors_headers(response);
}

Result<std::string> read_callback_body(const httplib::Request& request,
                                       const httplib::ContentReader& reader) {
  std::string too_large = kReadError + std::string("body is larger than ") +
                          std::to_string(kDesktopAuthCallbackBodyLimit) + " bytes";
  // Refused before reading when the sender says how much is coming.
  if (request.has_header("Content-Length")) {
    auto declared = declared_length(request.get_header_value("Content-Length"));
    // An unreadable Content-Length is refused with the same "larger than" message as an oversized
    // one.
    if (!declared || *declared > kDesktopAuthCallbackBodyLimit) return fail(too_large);
  }
  std::string body;
  bool over_limit = false;
  bool complete = reader([&](const char* data, std::size_t length) {
    // The limit is checked before appending, so the buffer never exceeds it. Returning false stops
    // the reader, and over_limit tells this case apart from a connection that ended early.
    // Example: with 65000 bytes held, a 1000-byte chunk would pass 65536 and stops the read.
    if (body.size() + length > kDesktopAuthCallbackBodyLimit) {
      over_limit = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (over_limit) return fail(too_large);
  if (!complete)
    return fail(kReadError + std::string("the connection ended before the whole body arrived"));
  // UTF-8 is checked on the whole body after reading, so a sequence split across chunks is judged
  // whole.
  if (!is_utf8_text(body))
    return fail(kReadError + std::string("stream did not contain valid UTF-8"));
  return body;
}

Result<DesktopAuthCallbackPayload> parse_desktop_auth_callback(std::string_view body) {
  if (auto shallow = check_json_depth(body); !shallow) return fail(kJsonError + shallow.error());
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return fail(kJsonError + std::string(error.what()));
  }
  // Example: the body `[]` gives "invalid type: array, expected an object".
  if (!payload.is_object()) {
    return fail(kJsonError + std::string("invalid type: ") + payload.type_name() +
                ", expected an object");
  }
  auto token = required_string(payload, "token");
  if (!token) return fail(kJsonError + token.error());
  auto state = required_string(payload, "state");
  if (!state) return fail(kJsonError + state.error());
  return DesktopAuthCallbackPayload{std::move(*token), std::move(*state)};
}


// One thread per connection, at most max_connections at a time.
class CallbackServer::ConnectionThreads : public httplib::TaskQueue {
 public:
  // A cap of zero is raised to one; otherwise enqueue could never proceed.
  ConnectionThreads(CallbackServer& server, std::size_t max_connections)
      : server_(server), max_connections_(max_connections == 0 ? 1 : max_connections) {}

  // This blocks the accept loop while every place is taken, so an accepted connection beyond the
  // cap waits here for a thread.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    // Every connection ends by its deadline, so a place frees up in bounded time.
    idle_.wait(lock, [&] { return active_ < max_connections_; });
    ++active_;
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mutex_);
      --active_;
      idle_.notify_all();
    }).detach();
  }

  // Called once the server accepts no more connections: the open ones are cut off and
  // waited for, since their handlers use the server.
  void shutdown() override {
    // The open connections are cut before waiting, so reads blocked in poll return at once instead
    // of running out the deadline.
    server_.cut_open_connections();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

  // A stop asked for before the server was listening takes effect here.
  void on_idle() override {
    // The constructor's idle interval makes this check run about every 100 ms while no client
    // connects.
    if (server_.stop_requested()) server_.stop();
  }

 private:
  CallbackServer& server_;
  const std::size_t max_connections_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

// A connection's socket as an httplib stream whose reads and writes all end by the
// request deadline.
class CallbackServer::DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const CallbackServerLimits& limits)
      : sock_(sock),
        deadline_(std::chrono::steady_clock::now() + limits.request_deadline),
        read_timeout_(limits.read_timeout) {}

  // Bytes still in the buffer count as readable without polling.
  bool is_readable() const override {
    return buffered_ < buffer_.size() || wait(POLLIN, read_timeout_);
  }
  bool is_writable() const override { return wait(POLLOUT, read_timeout_); }

  // The buffer is refilled, up to 4096 bytes, only once it has been used up. recv returning 0
  // (peer closed) returns 0 and an error returns -1; both empty the buffer.
  ssize_t read(char* ptr, size_t size) override {
    if (buffered_ >= buffer_.size()) {
      if (!wait(POLLIN, read_timeout_)) return -1;
      buffer_.resize(4096);
      ssize_t received = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (received <= 0) {
        buffer_.clear();
        buffered_ = 0;
        return received < 0 ? -1 : 0;
      }
      buffer_.resize(static_cast<std::size_t>(received));
      buffered_ = 0;
    }
    std::size_t count = std::min(size, buffer_.size() - buffered_);
    std::memcpy(ptr, buffer_.data() + buffered_, count);
    buffered_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    if (!wait(POLLOUT, read_timeout_)) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits for `events` at most `timeout`, and never past the deadline.
  bool wait(short events, std::chrono::milliseconds timeout) const {
    // Example: with a 10 s deadline and a 5 s read timeout, a wait starting 8 s in lasts at most 2
    // s. Once the deadline has passed, the count is zero or less and the wait fails at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    auto wait_for = std::min(left, timeout);
    if (wait_for.count() <= 0) return false;
    pollfd descriptor{sock_, events, 0};
    int ready = 0;
    do {
      ready = ::poll(&descriptor, 1, static_cast<int>(wait_for.count()));
    } while (ready < 0 && errno == EINTR);
    // A hangup or an error counts as ready, so the following recv or send reports that condition.
    return ready > 0 && (descriptor.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  template <typename Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // When the query fails, ip and port keep their previous values.
    if (query(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
      port = ntohs(v6->sin6_port);
    }
    // An unknown address family gives an empty ip and leaves port unchanged.
    ip = text;
  }

  socket_t sock_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds read_timeout_;
  std::string buffer_;
  std::size_t buffered_ = 0;
};

CallbackServer::CallbackServer(CallbackServerLimits limits) : limits_(limits) {
  // httplib builds its connection queue through new_task_queue, and this makes that queue a
  // ConnectionThreads.
  new_task_queue = [this] { return new ConnectionThreads(*this, limits_.max_connections); };
  // How often the accept loop looks for a stop asked for before it started.
  set_idle_interval(0, 100000);
}

CallbackServer::~CallbackServer() {
  // A server stopped before it listened still holds its bound socket.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

namespace {
// Set by a handler, read by the same connection thread once the answer is out.
thread_local bool stop_after_this_answer = false;
}  // namespace

// The flag is thread_local, so it marks only the connection being handled on the calling thread.
void CallbackServer::stop_after_answer() { stop_after_this_answer = true; }

void CallbackServer::request_stop() {
  // The flag is set before calling stop(), so on_idle or process_and_close_socket still acts on it
  // if stop() finds no listening socket yet.
  stop_requested_ = true;
  stop();
}

std::size_t CallbackServer::open_connections() const {
  std::lock_guard lock(connections_mutex_);
  return open_.size();
}

void CallbackServer::cut_open_connections() {
  std::lock_guard lock(connections_mutex_);
  // With closing_ set, later connections are not registered and are closed without being served.
  closing_ = true;
  for (socket_t sock : open_) ::shutdown(sock, SHUT_RDWR);
}

bool CallbackServer::process_and_close_socket(socket_t sock) {
  // A stop asked for just before listening began found nothing to stop; while clients
  // keep connecting the accept loop never idles, so it is carried out here.
  if (stop_requested_) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    stop();
    return false;
  }
  // served stays false for a connection turned away because closing_ is set.
  bool served = false;
  bool registered = false;
  {
    std::lock_guard lock(connections_mutex_);
    // Registration happens under the lock, so either cut_open_connections sees this socket or this
    // call sees closing_ and does not serve it.
    if (!closing_) registered = open_.insert(sock).second;
  }
  if (registered) {
    DeadlineStream stream(sock, limits_);
    bool connection_closed = false;
    stop_after_this_answer = false;
    // One request per connection.
    served = process_request(stream, true, connection_closed, nullptr);
    std::lock_guard lock(connections_mutex_);
    // The socket leaves the set before it is closed, so cut_open_connections never shuts down a
    // descriptor number that was closed and then reused.
    open_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  // The stop is checked after close, so the client already has its answer when the server stops.
  if (stop_after_this_answer) {
    stop_after_this_answer = false;
    request_stop();
  }
  return served;
}

}  // namespace quillfen
