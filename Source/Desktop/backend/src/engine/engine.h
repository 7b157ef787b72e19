// The desktop program's engine commands: what the page calls by name to learn about the game projects
// of a workspace, to plan and carry out installing or removing the editor plug-in through the background
// service, and to put the command-line program on PATH. Each answers a JSON value or fails with one
// sentence for the user. All but engine_capabilities block: run them on a worker thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/apply.h"
#include "engine/cli.h"
#include "engine/payload.h"
#include "engine/state.h"
#include "json.h"

namespace norvane::desktop::engine {

// What the commands take of the application: its resources folder (where the payload `Plugins` ships;
// none when the shell reports none) and the folder of the program's executable (where its own copy of
// the command-line program sits).
struct AppResources {
  std::optional<std::filesystem::path> resources_dir;
  std::filesystem::path program_dir;
};

// The desktop program's own resources: the build's `resources` folder beside the executable.
AppResources process_resources();

// EngineCapabilities; never fails.
json::Value engine_capabilities(const AppResources& app);
// EngineStatus of the workspace's game projects.
std::expected<json::Value, std::string> engine_status(const AppResources& app, const std::string& workspace);
// PlanSummary; without a choice, the removal plan.
std::expected<json::Value, std::string> engine_plan(const AppResources& app, ServiceRequester& requester,
                                                    const std::string& workspace,
                                                    const std::optional<std::string>& choice,
                                                    const std::string& target_dir);
// {ok, message}.
std::expected<json::Value, std::string> engine_install(const AppResources& app, ServiceRequester& requester,
                                                       const std::string& workspace, const std::string& choice,
                                                       const std::string& target_dir);
std::expected<json::Value, std::string> engine_remove(const AppResources& app, ServiceRequester& requester,
                                                      const std::string& workspace, const std::string& target_dir);
// CliStatus.
std::expected<json::Value, std::string> engine_cli_status(const AppResources& app);
std::expected<json::Value, std::string> engine_cli_install(const AppResources& app);

// The same answers as records, for a caller that writes them itself: their keys keep the order the page
// expects, which a json::Value (keys in byte order) does not.
std::expected<EngineStatus, std::string> status_command(const AppResources& app, const std::string& workspace);
std::expected<PlanSummary, std::string> plan_command(const AppResources& app, ServiceRequester& requester,
                                                     const std::string& workspace,
                                                     const std::optional<std::string>& choice,
                                                     const std::string& target_dir);
std::expected<ApplyAnswer, std::string> install_command(const AppResources& app, ServiceRequester& requester,
                                                        const std::string& workspace, const std::string& choice,
                                                        const std::string& target_dir);
std::expected<ApplyAnswer, std::string> remove_command(ServiceRequester& requester, const std::string& workspace,
                                                       const std::string& target_dir);
CliContext cli_context(const AppResources& app);

}  // namespace norvane::desktop::engine
