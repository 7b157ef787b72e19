/*
 * Declares one function per command, each returning the finished text for that command's answer as
 * a string. The signature tells where a layout gets its wording: from the answer data, from the
 * parsed command, or from both. Printing and line endings are left to the caller, so a layout can
 * return an empty string to have nothing shown.
 */
#pragma once
// The per-command layouts that `render_answer` dispatches to, each given the command and its data.

#include <string>

#include "cli/cli.h"
#include "json.h"

namespace norvane::render::layout {

// Sign-in, trust and projects.
std::string login(const json::Value& data);
std::string setup(const json::Value& data);
std::string logout(const json::Value& data);
std::string trust(const json::Value& data);
std::string forget(const json::Value& data);
std::string trust_policy(const json::Value& data);
std::string whoami(const json::Value& data);
std::string projects(const json::Value& data);
std::string join(const json::Value& data);
std::string link(const json::Value& data);
std::string use(const json::Value& data);
std::string workspace(const json::Value& data);

// Status.
std::string status(const cli::Status& command, const json::Value& data);

// Check-out, add, delete, move, unlock.
std::string checkout(const json::Value& data);
std::string add(const json::Value& data);
std::string remove(const json::Value& data);
// Takes the command as well as the data, so the text can depend on what was typed and not just on
// the answer.
std::string move(const cli::Move& command, const json::Value& data);
std::string unlock(const json::Value& data);

// Revert, submit, pull.
std::string revert(const json::Value& data);
std::string submit(const json::Value& data);
std::string pull(const json::Value& data);

// History.
std::string log(const cli::Log& command, const json::Value& data);
std::string print(const json::Value& data);
std::string locks(const cli::Locks& command, const json::Value& data);
std::string rollback(const cli::Rollback& command, const json::Value& data);

// Administration, preferences and the service.
std::string addproject(const cli::Addproject& command);
// Has no data parameter: the confirmation is built from the command's own fields, so it can be
// printed even when the answer carries null.
std::string delproject(const cli::Delproject& command);
std::string adduser(const cli::Adduser& command, const json::Value& data);
std::string deluser(const cli::Deluser& command);
std::string password(const cli::Password& command);
std::string setrole(const cli::Setrole& command);
std::string assignmember(const cli::Assignmember& command);
std::string removemember(const cli::Removemember& command);
std::string prefs(const cli::Prefs& command, const json::Value& data);
std::string settings(const cli::Settings& command, const json::Value& data);
std::string daemon(const json::Value& data);

}  // namespace norvane::render::layout
