/*
 * Keeps an in-memory map from bearer token to account, guarded by one mutex, and can mirror it to
 * a tab-separated file. load fills the map from that file once at start. issue and accept add
 * entries and rewrite the whole file each time, while find only reads. Accounts are never stored
 * as given: each is rebuilt from its e-mail address by account_for, so the file holds just the
 * token and the address. Free helpers turn an account into a profile record, pull a token out of
 * an Authorization header and make new tokens.
 */
#include "account_store.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

namespace dev_account {

AccountStore::AccountStore(std::optional<std::filesystem::path> store_file)
    : store_file_(std::move(store_file)) {}

bool AccountStore::load(std::string& error) {
  // A missing file is not an error: the store starts empty, and the first issue or accept creates
  // the file.
  if (!store_file_ || !std::filesystem::exists(*store_file_)) return true;
  std::ifstream in(*store_file_);
  if (!in) {
    error = "cannot read token store " + store_file_->string();
    return false;
  }
  std::lock_guard lock(mutex_);
  std::string line;
  // One "token<TAB>email" per line.
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // Lines without a tab or with an empty token are skipped. When a token repeats, the later line
    // wins because it overwrites the map entry.
    if (tab == std::string::npos || tab == 0) continue;
    std::string token = line.substr(0, tab);
    accounts_by_token_[token] = account_for(line.substr(tab + 1));
  }
  return true;
}

std::string AccountStore::issue(const std::string& email) {
  std::string token = random_token();
  accept(token, email);
  return token;
}

void AccountStore::accept(const std::string& token, const std::string& email) {
  std::lock_guard lock(mutex_);
  accounts_by_token_[token] = account_for(email);
  save_locked();
}

std::optional<Account> AccountStore::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = accounts_by_token_.find(token);
  if (found == accounts_by_token_.end()) return std::nullopt;
  return found->second;
}

// The name is the local part of the address with its first letter raised, so a local part of ann
// gives Ann. An empty address falls back to the default address, and an address starting with '@'
// gets the default name.
Account AccountStore::account_for(const std::string& email) {
  std::string address = email.empty() ? "dev@quillfen.test" : email;
  std::string local = address.substr(0, address.find('@'));
  std::string name = local.empty() ? "Dev User" : local;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  // The same address always gets the same id, so several tokens share one account.
  std::size_t hash = std::hash<std::string>{}(address);
  std::ostringstream id;
  // Only the low 32 bits of the hash are kept, printed in hex after "dev-", so an id has at most
  // eight hex digits.
  id << "dev-" << std::hex << (hash & 0xffffffffu);
  return Account{id.str(), name, address};
}

// Must be called with mutex_ held. It writes every entry to a temporary file beside the store,
// then renames it over the store, so the store file is replaced in one step.
void AccountStore::save_locked() const {
  if (!store_file_) return;
  std::filesystem::path temporary = store_file_->string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [token, account] : accounts_by_token_) {
      out << token << '\t' << account.email << '\n';
    }
  }
  // The file holds bearer credentials.
  ::chmod(temporary.c_str(), 0600);
  std::error_code ignored;
  std::filesystem::rename(temporary, *store_file_, ignored);
}

nlohmann::ordered_json profile_of(const Account& account) {
  // Only id, name and email come from the account; every other field is a fixed value.
  return {
      {"id", account.id},
      {"name", account.name},
      {"email", account.email},
      {"credit", 1000},
      {"subCredit", 250.5},
      {"pkgCode", "pro_monthly"},
      {"subStatus", "active"},
      {"avatar", ""},
      {"status", 1},
      {"lastPaymentTime", "2026-05-01T08:00:00Z"},
      {"nextBillingTime", "2026-06-01T08:00:00Z"},
      {"appName", "Quillfen"},
      {"appVersion", "0.1.0"},
  };
}

std::optional<std::string> bearer_token(const std::string& authorization) {
  static const std::string kPrefix = "Bearer ";
  // The match is case-sensitive, and a header of exactly "Bearer " yields nothing because the
  // token part must be non-empty.
  if (authorization.size() <= kPrefix.size() || authorization.compare(0, kPrefix.size(), kPrefix))
    return std::nullopt;
  return authorization.substr(kPrefix.size());
}

std::string random_token() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;  // the kernel's random source on Linux
  // sizeof counts the terminating NUL, so the bound of 61 covers exactly the 62 letters and
  // digits.
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string token = "qfdev_";
  // 40 draws plus the six-character prefix give a 46-character token.
  for (int i = 0; i < 40; ++i) token += kAlphabet[pick(device)];
  return token;
}

}  // namespace dev_account
