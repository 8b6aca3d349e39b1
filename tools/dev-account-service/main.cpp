// A loopback stand-in for the maker's services: the sign-in page, the account API
// and the model API. See README.md beside this file.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_store.h"
#include "model_api.h"
#include "pages.h"

namespace {

// Command-line settings. Port 0 lets the system choose a free port.
struct Options {
  int port = 0;
  std::optional<std::filesystem::path> token_store;
  std::vector<std::string> accepted_tokens;
};

void usage() {
  std::cerr << "usage: dev-account-service [--port N] [--token-store FILE] "
               "[--accept-token TOKEN]...\n";
}

// Returns nothing on an unknown argument or on a flag without its value, and main then prints
// usage and exits with status 2. For --port and --token-store the last occurrence wins, while each
// --accept-token adds one token.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop index when it reads a value, so that value is never read again as a flag.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--port") {
      auto text = value();
      // The five-digit limit is checked before stoi, which keeps the number within int:
      // "99999999999" is refused instead of overflowing. "0" passes and selects a free port.
      if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
          text->size() > 5 || std::stoi(*text) > 65535)
        return std::nullopt;
      options.port = std::stoi(*text);
    } else if (arg == "--token-store") {
      auto text = value();
      if (!text) return std::nullopt;
      options.token_store = *text;
    } else if (arg == "--accept-token") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      options.accepted_tokens.push_back(*text);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Checks the port that a desktop client passes to the sign-in page. Unlike --port it refuses 0, so
// "0" or "70000" gives a page with no sign-in form.
bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

void install_account_routes(httplib::Server& server, dev_account::AccountStore& accounts) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dev_account::index_page(), "text/html; charset=utf-8");
  });

  server.Get("/signin", [](const httplib::Request& req, httplib::Response& res) {
    std::optional<dev_account::SignInRequest> request;
    std::string port = req.get_param_value("port");
    std::string state = req.get_param_value("state");
    if (req.get_param_value("desktop") == "1" && is_port(port) && !state.empty()) {
      request = dev_account::SignInRequest{port, state};
    }
    res.set_content(dev_account::sign_in_page(request), "text/html; charset=utf-8");
  });

  server.Get("/pricing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dev_account::pricing_page(), "text/html; charset=utf-8");
  });

  // Issues a token without a browser: the sign-in page uses it, and so can tests.
  server.Post("/dev/token", [&accounts](const httplib::Request& req, httplib::Response& res) {
    // Parsing does not throw. A malformed or empty body becomes a discarded value, the e-mail
    // stays empty, and account_for supplies the default account.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::string email;
    if (body.is_object() && body.contains("email") && body["email"].is_string()) {
      email = body["email"];
    }
    std::string token = accounts.issue(email);
    res.set_content(nlohmann::json{{"token", token}}.dump(), "application/json");
  });

  server.Get("/api/user/profile", [&accounts](const httplib::Request& req, httplib::Response& res) {
    auto token = dev_account::bearer_token(req.get_header_value("Authorization"));
    // A missing header, a malformed one and an unknown token all end in the same 401.
    auto account = token ? accounts.find(*token) : std::nullopt;
    if (!account) {
      res.status = 401;
      res.set_content("Unauthorized: missing or unknown token.", "text/plain; charset=utf-8");
      return;
    }
    nlohmann::ordered_json body = {{"data", dev_account::profile_of(*account)}};
    res.set_content(body.dump(), "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    usage();
    return 2;
  }

  // Termination signals are taken by one thread with sigwait, so that stopping the
  // server happens outside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The mask is set before any other thread exists, so every thread the server starts inherits it.
  // SIGTERM and SIGINT can then only be taken by the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a client that has closed its connection would end the process.
  signal(SIGPIPE, SIG_IGN);

  dev_account::AccountStore accounts(options->token_store);
  std::string error;
  if (!accounts.load(error)) {
    std::cerr << "dev-account-service: " << error << "\n";
    return 1;
  }
  // Every command-line token maps to the default account, and each accept rewrites the store file
  // when one is set.
  for (const auto& token : options->accepted_tokens) accounts.accept(token, "");

  std::optional<dev_account::Upstream> upstream;
  // An empty variable counts as unset, and the service then answers model calls itself.
  if (const char* upstream_url = std::getenv("QUILLFEN_DEV_MODEL_UPSTREAM");
      upstream_url && *upstream_url) {
    upstream = dev_account::parse_upstream(upstream_url);
    if (!upstream) {
      std::cerr << "dev-account-service: QUILLFEN_DEV_MODEL_UPSTREAM is not an http(s) URL: "
                << upstream_url << "\n";
      return 2;
    }
    if (const char* key = std::getenv("QUILLFEN_DEV_MODEL_UPSTREAM_KEY")) upstream->api_key = key;
    if (const char* model = std::getenv("QUILLFEN_DEV_MODEL_UPSTREAM_MODEL")) {
      upstream->model = model;
    }
  }

  httplib::Server server;
  install_account_routes(server, accounts);
  dev_account::install_model_api(server, accounts, upstream);

  int port = options->port;
  // bind_to_any_port returns the chosen port, which is stored back into port so the printed URL
  // names the real one. A non-positive result counts as failure.
  bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0
                         : server.bind_to_port("127.0.0.1", port);
  if (!bound) {
    std::cerr << "dev-account-service: cannot listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  // endl flushes, so a process reading standard output gets the URL as soon as the socket is
  // bound.
  std::cout << "http://127.0.0.1:" << port << std::endl;
  if (upstream) {
    std::cout << "forwarding model calls to " << upstream->origin << upstream->path_prefix
              << std::endl;
  }

  std::atomic<bool> listen_returned{false};
  std::thread stopper([&server, &listen_returned, stop_signals] {
    int received = 0;
    // After a signal, the loop waits until the server reports running before it stops it, checking
    // every 10 ms, and gives up once listen has returned.
    sigwait(&stop_signals, &received);
    // A signal that comes before the server runs must still stop it.
    while (!listen_returned) {
      if (server.is_running()) {
        server.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool served = server.listen_after_bind();
  listen_returned = true;
  // When the server ended by itself, wake the waiting thread so it can be joined.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // The exit status is 0 only when listen_after_bind reported success.
  return served ? 0 : 1;
}
