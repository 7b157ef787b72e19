/*
 * Chooses the text for a successful or partly failed answer by the type of the command.
 * render_answer first looks for an answer that is an empty array and gives a fixed sentence for
 * it, worded by whether files were named. Other answers go to the one layout that belongs to the
 * command, passing the command itself where the layout needs it. Both choices are made by visiting
 * the command variant, and no state is kept between calls.
 */
#include "render/render.h"

#include <type_traits>

#include "render/layouts.h"

namespace norvane::render {
namespace {

// True for command types with a paths member, so nothing_to_do can ask for it without listing
// those types.
template <class C>
concept HasPaths = requires(const C& c) {
  c.paths;
};

// The fixed answer for an empty list, for every command but status and locks.
std::string nothing_to_do(const cli::Command& command) {
  // Separates two reasons for an empty result: the user named files and none qualified, or named
  // none and there was nothing to find.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        // Stays false for commands without paths. The test below has to be if constexpr, as
        // c.paths wouldn't compile for those types.
        bool paths = false;
        if constexpr (HasPaths<C>) paths = !c.paths.empty();
        if constexpr (std::is_same_v<C, cli::Checkout>) {
          return paths ? "Nothing to check out: those files are new; run 'norvane add' to add them."
                       : "Nothing to check out: you haven't edited any files without checking them out.";
        } else if constexpr (std::is_same_v<C, cli::Add>) {
          return paths ? "Nothing to add: those files are already added or on the server."
                       : "Nothing to add: there are no new files.";
        } else if constexpr (std::is_same_v<C, cli::Revert>) {
          return paths ? "Nothing to revert: those files have no changes."
                       : "Nothing to revert: your changelist is empty.";
        } else if constexpr (std::is_same_v<C, cli::Submit>) {
          return paths ? "Nothing to submit: those files have no changes."
                       : "Nothing to submit: your changelist is empty.";
        } else {
          // Reached by commands without a sentence of their own, such as pull.
          return "Nothing to do.";
        }
      },
      command.value);
}

// Hands the data to the command's layout. The branches are if constexpr because the layouts take
// different command types: a call such as l::status(c, data) must not be compiled for another
// command.
std::string dispatch(const cli::Command& command, const json::Value& data) {
  namespace l = layout;
  return std::visit(
      [&](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        // The types are compared exactly and each branch names a different one, so the order of
        // the branches has no effect. A layout that takes c reads options or names from it; the
        // others work from data alone.
        if constexpr (std::is_same_v<C, cli::Login>)
          return l::login(data);
        else if constexpr (std::is_same_v<C, cli::Setup>)
          return l::setup(data);
        else if constexpr (std::is_same_v<C, cli::Logout>)
          return l::logout(data);
        else if constexpr (std::is_same_v<C, cli::Trust>)
          return l::trust(data);
        else if constexpr (std::is_same_v<C, cli::Forget>)
          return l::forget(data);
        else if constexpr (std::is_same_v<C, cli::TrustPolicy>)
          return l::trust_policy(data);
        else if constexpr (std::is_same_v<C, cli::Whoami>)
          return l::whoami(data);
        else if constexpr (std::is_same_v<C, cli::Projects>)
          return l::projects(data);
        else if constexpr (std::is_same_v<C, cli::Join>)
          return l::join(data);
        else if constexpr (std::is_same_v<C, cli::Link>)
          return l::link(data);
        else if constexpr (std::is_same_v<C, cli::Use>)
          return l::use(data);
        else if constexpr (std::is_same_v<C, cli::Workspace>)
          return l::workspace(data);
        else if constexpr (std::is_same_v<C, cli::Status>)
          return l::status(c, data);
        else if constexpr (std::is_same_v<C, cli::Log>)
          return l::log(c, data);
        else if constexpr (std::is_same_v<C, cli::Print>)
          return l::print(data);
        else if constexpr (std::is_same_v<C, cli::Locks>)
          return l::locks(c, data);
        else if constexpr (std::is_same_v<C, cli::Checkout>)
          return l::checkout(data);
        else if constexpr (std::is_same_v<C, cli::Add>)
          return l::add(data);
        else if constexpr (std::is_same_v<C, cli::Delete>)
          return l::remove(data);
        else if constexpr (std::is_same_v<C, cli::Move>)
          return l::move(c, data);
        else if constexpr (std::is_same_v<C, cli::Revert>)
          return l::revert(data);
        else if constexpr (std::is_same_v<C, cli::Submit>)
          return l::submit(data);
        else if constexpr (std::is_same_v<C, cli::Pull>)
          return l::pull(data);
        else if constexpr (std::is_same_v<C, cli::Rollback>)
          return l::rollback(c, data);
        else if constexpr (std::is_same_v<C, cli::Unlock>)
          return l::unlock(data);
        else if constexpr (std::is_same_v<C, cli::Addproject>)
          return l::addproject(c);
        else if constexpr (std::is_same_v<C, cli::Delproject>)
          return l::delproject(c);
        else if constexpr (std::is_same_v<C, cli::Adduser>)
          return l::adduser(c, data);
        else if constexpr (std::is_same_v<C, cli::Deluser>)
          return l::deluser(c);
        else if constexpr (std::is_same_v<C, cli::Password>)
          return l::password(c);
        else if constexpr (std::is_same_v<C, cli::Setrole>)
          return l::setrole(c);
        else if constexpr (std::is_same_v<C, cli::Assignmember>)
          return l::assignmember(c);
        else if constexpr (std::is_same_v<C, cli::Removemember>)
          return l::removemember(c);
        else if constexpr (std::is_same_v<C, cli::Prefs>)
          return l::prefs(c, data);
        else if constexpr (std::is_same_v<C, cli::Settings>)
          return l::settings(c, data);
        else {
          // Daemon is the last type left. A command type added to the variant without a branch
          // above lands here and stops the build, instead of being shown with the daemon layout.
          static_assert(std::is_same_v<C, cli::Daemon>, "every command has a layout");
          return l::daemon(data);
        }
      },
      command.value);
}

}  // namespace

// Returns the text without a closing line break; an empty result means there is nothing to print.
std::string render_answer(const cli::Command& command, const json::Value& data) {
  // Status and locks have their own wording for an empty list, so their layouts must be called
  // even then.
  const bool own_empty_text =
      std::holds_alternative<cli::Status>(command.value) || std::holds_alternative<cli::Locks>(command.value);
  // Applies to a bare empty array only. For add without paths, [] gives "Nothing to add: there are
  // no new files.", while {"paths":[]} or null data goes on to the layout. The null check comes
  // first because if_array gives no array for other types.
  if (!own_empty_text && data.if_array() != nullptr && data.if_array()->empty()) return nothing_to_do(command);
  return dispatch(command, data);
}

}  // namespace norvane::render
