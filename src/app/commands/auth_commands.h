#pragma once

#include <memory>
#include <string>

#include "base/app_handle.h"
#include "app/command_table.h"

namespace quillfen {

// get_auth_status, start_desktop_sign_in, sign_out, get_account_profile
void register_auth_commands(CommandTable& table);

// Brings the dashboard forward for exactly "quillfen://auth/success"; every other URL
// is ignored. It changes no sign-in state.
void handle_deep_link(const std::shared_ptr<AppHandle>& app, const std::string& url);

}  // namespace quillfen
