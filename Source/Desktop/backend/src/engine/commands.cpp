/*
 * Turns the page's engine requests into calls on the payload, planning and command-line modules
 * and packs the results for the caller. The record commands do the work: they load the payload
 * where a package is needed, make the target folder relative to the workspace, have a plan built
 * and then summarise or apply it, returning at the first step that fails. The JSON commands wrap
 * those records through value_of. No state is kept between calls, so an install or removal builds
 * its own plan and doesn't reuse one shown earlier.
 */
#include "engine/engine.h"

#include "engine/files.h"
#include "platform/process.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

namespace {

// Goes through text: the record is written as JSON and parsed back into a generic value. Should
// the parse fail, the result is a default json::Value and not an error, which lets
// engine_capabilities return a plain value.
template <class Record>
json::Value value_of(const Record& record) {
  auto value = json::parse_value(json::to_json(record));
  return value ? std::move(*value) : json::Value();
}

// Chosen over the template above for a std::expected argument because it is the more specialised
// one. An error passes through unchanged; a record is unwrapped and converted.
template <class Record>
std::expected<json::Value, std::string> value_of(const std::expected<Record, std::string>& record) {
  if (!record) return std::unexpected(record.error());
  return value_of(*record);
}

// A failed apply becomes an answer with ok false and the reason as message, not an unexpected.
// Callers therefore see two kinds of failure: an error when no plan could be made, and a refused
// answer when the plan couldn't be carried out.
ApplyAnswer answer(std::string_view word, const InstallPlan& plan, const std::expected<void, std::string>& applied) {
  if (!applied) return ApplyAnswer{false, applied.error()};
  std::string message(word);
  // Order matters: the ignore list is tested first and wins whatever the plan's lists hold. Next,
  // a single entry to check out, delete or add is enough to ask for a submit. With all three lists
  // empty, as when a package is removed before its first submit, the last sentence applies.
  if (plan.ignored_only)
    message += ". The folder is on the ignore list, so there is nothing to submit.";
  else if (!plan.checkout.empty() || !plan.delete_.empty() || !plan.add.empty())
    message += ". The changes are waiting in your changelist; submit them to share them with your team.";
  else
    message += ". None of it had been submitted, so there is nothing to submit.";
  return ApplyAnswer{true, std::move(message)};
}

}  // namespace

AppResources process_resources() {
  AppResources app;
  // Both fields get the folder of the running executable. If its path can't be found,
  // resources_dir stays empty and program_dir is an empty path.
  if (auto own = platform::own_executable()) {
    app.resources_dir = own->parent_path();
    app.program_dir = own->parent_path();
  }
  return app;
}

CliContext cli_context(const AppResources& app) {
  CliContext context;
  context.program_dir = app.program_dir;
  // The environment is read anew for each context, so a context reflects the moment it was made.
  context.env = process_environment();
  return context;
}

json::Value engine_capabilities(const AppResources& app) {
  return value_of(capabilities(app.resources_dir));
}

std::expected<EngineStatus, std::string> status_command(const AppResources& app, const std::string& workspace) {
  // The manifest is needed to judge the projects, so a payload that can't be loaded fails the
  // command before the workspace is looked at.
  auto payload = load_payload(app.resources_dir);
  if (!payload) return std::unexpected(payload.error());
  return status_job(fs::path(workspace), payload->manifest);
}

std::expected<PlanSummary, std::string> plan_command(const AppResources& app, ServiceRequester& requester,
                                                     const std::string& workspace,
                                                     const std::optional<std::string>& choice,
                                                     const std::string& target_dir) {
  // Stays empty without a choice, and build_plan takes an empty package as a removal. The payload
  // is loaded only inside the branch, so a removal can be planned without one.
  std::optional<fs::path> package;
  if (choice) {
    auto payload = load_payload(app.resources_dir);
    if (!payload) return std::unexpected(payload.error());
    auto dir = package_dir(payload->dir, payload->manifest, *choice);
    if (!dir) return std::unexpected(dir.error());
    package = std::move(*dir);
  }
  auto relative = workspace_relative(workspace, target_dir);
  if (!relative) return std::unexpected(relative.error());
  auto plan = apply::build_plan(requester, workspace, *relative, package);
  if (!plan) return std::unexpected(plan.error());
  return summarize(*plan);
}

std::expected<ApplyAnswer, std::string> install_command(const AppResources& app, ServiceRequester& requester,
                                                        const std::string& workspace, const std::string& choice,
                                                        const std::string& target_dir) {
  auto payload = load_payload(app.resources_dir);
  if (!payload) return std::unexpected(payload.error());
  auto package = package_dir(payload->dir, payload->manifest, choice);
  if (!package) return std::unexpected(package.error());
  auto relative = workspace_relative(workspace, target_dir);
  if (!relative) return std::unexpected(relative.error());
  // Built before the descriptor check below, so a planning error is reported ahead of a bad
  // package. Nothing is applied until both have passed.
  auto plan = apply::build_plan(requester, workspace, *relative, *package);
  if (!plan) return std::unexpected(plan.error());
  // Without its descriptor the package would replace the plug-in with a folder the editor no longer
  // loads and a removal no longer recognises: the descriptor already there marked for delete, and the
  // answer still "Installed".
  if (!is_plugin_package(*package))
    return std::unexpected("The plugin package " + display(*package) + " doesn't hold a Norvane plugin.");
  return answer("Installed", *plan, apply::apply_plan(requester, workspace, *relative, *plan, *package));
}

// A removal needs nothing of the payload, so a build without one can still remove a plug-in.
std::expected<ApplyAnswer, std::string> remove_command(ServiceRequester& requester, const std::string& workspace,
                                                       const std::string& target_dir) {
  // Checked on the folder as given, before any request to the service. It keeps a removal from
  // emptying a folder that isn't the plug-in, and makes a second removal of the same folder fail.
  if (!is_plugin_package(target_dir)) return std::unexpected(target_dir + " doesn't hold a Norvane plugin.");
  auto relative = workspace_relative(workspace, target_dir);
  if (!relative) return std::unexpected(relative.error());
  auto plan = apply::build_plan(requester, workspace, *relative, std::nullopt);
  if (!plan) return std::unexpected(plan.error());
  return answer("Removed", *plan, apply::apply_plan(requester, workspace, *relative, *plan, std::nullopt));
}

std::expected<json::Value, std::string> engine_status(const AppResources& app, const std::string& workspace) {
  return value_of(status_command(app, workspace));
}

std::expected<json::Value, std::string> engine_plan(const AppResources& app, ServiceRequester& requester,
                                                    const std::string& workspace,
                                                    const std::optional<std::string>& choice,
                                                    const std::string& target_dir) {
  return value_of(plan_command(app, requester, workspace, choice, target_dir));
}

std::expected<json::Value, std::string> engine_install(const AppResources& app, ServiceRequester& requester,
                                                       const std::string& workspace, const std::string& choice,
                                                       const std::string& target_dir) {
  return value_of(install_command(app, requester, workspace, choice, target_dir));
}

// The resources go unused; the parameter gives this command the same leading argument as its
// siblings.
std::expected<json::Value, std::string> engine_remove(const AppResources&, ServiceRequester& requester,
                                                      const std::string& workspace, const std::string& target_dir) {
  return value_of(remove_command(requester, workspace, target_dir));
}

std::expected<json::Value, std::string> engine_cli_status(const AppResources& app) {
  return value_of(cli_status(cli_context(app)));
}

std::expected<json::Value, std::string> engine_cli_install(const AppResources& app) {
  return value_of(cli_install(cli_context(app)));
}

}  // namespace norvane::desktop::engine
