// The system opener: addresses go to the user's default program and items to the file manager, through
// GIO and the session bus; no command line is ever built.
#include <gio/gio.h>

#include "shell/core.h"

namespace norvane::desktop::shell {

namespace {

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

bool plain_https(std::string_view address) {
  if (!address.starts_with("https://") || address.size() == 8) return false;
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The file manager did not answer: open each item's folder with the default program instead.
void open_folders(const std::vector<std::string>& uris) {
  for (const auto& uri : uris) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    GFile* parent = g_file_get_parent(file);
    GFile* folder = parent ? parent : G_FILE(g_object_ref(file));
    gchar* folder_uri = g_file_get_uri(folder);
    g_app_info_launch_default_for_uri(folder_uri, nullptr, nullptr);
    g_free(folder_uri);
    g_object_unref(folder);
    g_object_unref(file);
  }
}

}  // namespace

std::expected<void, std::string> open_https(std::string_view address) {
  if (!plain_https(address)) return std::unexpected("only https addresses are opened: " + std::string(address));
  GError* error = nullptr;
  const std::string uri(address);
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected("couldn't open " + uri + ": " + take_message(error));
  }
  return {};
}

std::expected<void, std::string> reveal_items(const std::vector<std::filesystem::path>& items) {
  if (items.empty()) return std::unexpected(std::string("no items to reveal"));
  // Checked before the list is begun, which holds memory until it is cleared or sent.
  for (const auto& item : items)
    if (!item.is_absolute()) return std::unexpected("not an absolute path: " + item.string());
  auto uris = std::make_unique<std::vector<std::string>>();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items) {
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (!uri) {
      g_variant_builder_clear(&list);
      return std::unexpected("not a path of this system: " + item.string());
    }
    uris->emplace_back(uri);
    g_variant_builder_add(&list, "s", uri);
    g_free(uri);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    g_variant_builder_clear(&list);
    open_folders(*uris);
    return {};
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::vector<std::string>> uris(static_cast<std::vector<std::string>*>(data));
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (answer) {
          g_variant_unref(answer);
        } else {
          open_folders(*uris);
        }
      },
      uris.release());
  g_object_unref(bus);
  return {};
}

}  // namespace norvane::desktop::shell
