#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace dev_account {

struct Account {
  std::string id;
  std::string name;
  std::string email;
};

// Tokens this service has issued, each naming one account. With a store file the
// tokens survive a restart, so an application that kept its token stays signed in.
class AccountStore {
 public:
  explicit AccountStore(std::optional<std::filesystem::path> store_file = std::nullopt);

  // Loads the store file if there is one; an unreadable file is reported.
  bool load(std::string& error);
  // Issues a fresh token for the account with this e-mail address.
  std::string issue(const std::string& email);
  // Accepts a token chosen by the caller (for tests that need a known value).
  void accept(const std::string& token, const std::string& email);
  std::optional<Account> find(const std::string& token) const;

 private:
  Account account_for(const std::string& email);
  void save_locked() const;

  std::optional<std::filesystem::path> store_file_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Account> accounts_by_token_;
};

// The profile record the account API answers for `account`.
nlohmann::ordered_json profile_of(const Account& account);

// "Bearer <token>" -> token; anything else -> nothing.
std::optional<std::string> bearer_token(const std::string& authorization);

std::string random_token();

}  // namespace dev_account
