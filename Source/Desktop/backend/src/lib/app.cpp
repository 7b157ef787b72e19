#include "lib/app.h"

#include <cstdio>
#include <cstdlib>

#include "lib/commands.h"
#include "lib/config.h"
#include "platform/process.h"
#include "platform/settings_folder.h"

namespace norvane::desktop::app {

namespace {

std::string settings_folder_text(const platform::SettingsFolderError& error) {
  if (!error.code) return std::string(platform::kNoSettingsFolderText);
  return "Couldn't use " + error.path.string() + ": " + error.code.message() + ".";
}

// What the commands receive: the registered bridge, the system opener, the main window's label.
void fill_command_context(CommandContext& context, const shell::AppHandle& app) {
  context.bridge = app.state().get<AppBridge>();
  context.open_url = [app](std::string_view address) { return app.open_url(address); };
  context.own_window = config::main_window().label;
  context.engine_app = engine::process_resources();
}

}  // namespace

std::filesystem::path find_cli(const std::filesystem::path& own) {
  if (!own.empty() && own.has_parent_path()) {
    const auto beside = own.parent_path() / platform::kCliFileName;
    // What a link beside the program leads to: a link whose target is gone is no program to start.
    std::error_code ec;
    (void)std::filesystem::status(beside, ec);
    if (!ec) return beside;
  }
  if (const char* bin = std::getenv("NORVANE_BIN")) return std::filesystem::path(bin);
  return "norvane";
}

std::filesystem::path find_cli() {
  return find_cli(platform::own_executable().value_or(std::filesystem::path()));
}

std::expected<void, std::string> setup(shell::AppHandle& app) {
  auto settings = platform::settings_folder();
  if (!settings) return std::unexpected(settings_folder_text(settings.error()));
  const auto cli = find_cli();
  app.state().manage(std::make_shared<AppBridge>(AppBridge{bridge::start(*settings, cli, app)}));
  return app.create_window(config::main_window());
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  const auto main = config::main_window().label;
  app.unminimize(main);
  app.show(main);
  app.focus(main);
}

std::filesystem::path web_data_folder() {
  if (auto base = platform::local_data_folder()) return *base / std::string(config::kIdentifier);
  // No home folder: the temporary folder, asked without throwing (TMPDIR may name a folder that is gone).
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / std::string(config::kIdentifier);
}

shell::AppConfig app_config() {
  // Filled by the setup step, before the window and with it the page exist.
  auto context = std::make_shared<CommandContext>();
  return shell::AppConfig{
      .identifier = std::string(config::kIdentifier),
      .name = std::string(config::kProductName),
      .version = std::string(config::kVersion),
      .data_dir = web_data_folder(),
      .page_files = shell::embedded_page_files(),
      .content_security_policy = std::string(config::kContentSecurityPolicy),
      .setup =
          [context](shell::AppHandle& app) {
            auto done = setup(app);
            if (done) fill_command_context(*context, app);
            return done;
          },
      .dispatch = command_dispatcher(context),
      .on_second_instance = on_second_instance,
  };
}

int run() {
  auto result = shell::run(app_config());
  if (result.exit_code == 101) std::fprintf(stderr, "the window starts: %s\n", result.error.c_str());
  return result.exit_code;
}

}  // namespace norvane::desktop::app
