#pragma once

#include <optional>
#include <string>

namespace dev_account {

struct SignInRequest {
  std::string port;   // decimal, already checked
  std::string state;  // as given by the application
};

// The sign-in page. Without a desktop request it only explains where it is opened from.
std::string sign_in_page(const std::optional<SignInRequest>& request);
std::string pricing_page();
std::string index_page();

}  // namespace dev_account
