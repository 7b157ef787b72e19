// Account, device and sign-in token rules shared by the sign-in, account and control routes.
#pragma once

#include "reply.h"
#include "state.h"

#include <set>
#include <string>
#include <string_view>

namespace testserver {

class Server;
struct Call;

// "@" followed by 1 to 32 of A-Z a-z 0-9 . _ -, starting with a letter or digit.
bool valid_handle(std::string_view handle);
Expected check_new_password(const State& state, std::string_view password);
Expected check_role(std::string_view role);
// An IANA zone name known to this machine ("UTC", "Europe/Paris").
bool valid_timezone(std::string_view name);

// Creates the account, or brings back a removed one with a new password and role.
Account& put_account(State& state, const std::string& handle, std::string_view password, const std::string& role,
                     std::int64_t now_ms);
std::size_t active_admins(const State& state);
void set_password(const State& state, Account& account, std::string_view password);

json account_view(const Account& account);
json device_view(const Server& server, const State& state, const Device& device, bool current);
json devices_of(const Server& server, const State& state, const std::string& owner, const std::string& current_device);

// Registers (or refreshes) a device and issues a session token, plus a remember token when asked.
json sign_in(State& state, const std::string& owner, const std::string& device_id, const std::string& device_name,
             bool remember, std::int64_t now_ms);
std::string issue_session(State& state, const std::string& owner, const std::string& device_id, std::int64_t now_ms);

// The active accounts (keys) the bearer sees under a scope preference: "server" for every account,
// "project" for the members of the project named in the query (404/403 when unknown or not the
// bearer's), or of all the bearer's projects without one.
ExpectedOr<std::set<std::string>> visible_accounts(const Call& call, const std::string& scope);

// Projects: ids are [a-z0-9-], made from the name and never reused.
Project& create_project(State& state, const std::string& name, std::int64_t now_ms);
std::string new_invite_code();

}  // namespace testserver
