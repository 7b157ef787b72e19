// The shell's own operations that the page may call (the capability decides which): the window's state
// and controls, the developer tools, the application's identity, standard folders, native dialogs, the
// opener's reveal and the clipboard.
#include <map>

#include "shell/core.h"

namespace norvane::desktop::shell {

namespace {

using Args = const json::Value&;

// Gives an empty string both when the key is missing and when its value is not a string, so
// callers cannot tell these from an empty text. They treat empty as "not given".
std::string text_arg(Args args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_string() ? *v->if_string() : std::string();
}

// Only a real JSON true counts: a missing key, a number or the text "true" all read as false.
bool bool_arg(Args args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->if_bool() && *v->if_bool();
}

// Builds the two-number answer for sizes and positions, for example {"width": 1600, "height":
// 1200}. The keys must differ, since an object holds one value for each key.
json::Value pair(std::string_view a, int x, std::string_view b, int y) {
  json::Value::Object o;
  o.emplace(std::string(a), x);
  o.emplace(std::string(b), y);
  return json::Value(std::move(o));
}

// A window that is not realized yet has no GdkWindow. Its state then reads as no flags at all, so
// the minimized and fullscreen queries answer false instead of passing null to GDK.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Asks GTK for the present state at each call instead of keeping a flag, so it stays right when
// the user or the window manager maximizes the window.
void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// Moves the window with the pointer from where it is now (the page's press on its drag region).
void start_dragging(GtkWindow* window) {
  // The page's call carries no pointer event, so the position is read from the seat's pointer
  // device in root-window coordinates, which is what the move drag expects. Button 1 is the
  // primary button, the one taken to be held during the drag.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

// Maps the page's folder name to a path. The base folders come straight from GLib; the user's
// special folders go through the table and can be unset on a system, in which case GLib gives null
// and the result is none, just as for an unknown name.
std::optional<std::string> standard_folder(std::string_view name) {
  static const std::map<std::string_view, GUserDirectory, std::less<>> kSpecial{
      {"desktop", G_USER_DIRECTORY_DESKTOP},    {"documents", G_USER_DIRECTORY_DOCUMENTS},
      {"downloads", G_USER_DIRECTORY_DOWNLOAD}, {"music", G_USER_DIRECTORY_MUSIC},
      {"pictures", G_USER_DIRECTORY_PICTURES},  {"videos", G_USER_DIRECTORY_VIDEOS}};
  if (name == "home") return g_get_home_dir();
  if (name == "config") return g_get_user_config_dir();
  if (name == "data") return g_get_user_data_dir();
  if (name == "cache") return g_get_user_cache_dir();
  if (name == "temp") return g_get_tmp_dir();
  if (auto it = kSpecial.find(name); it != kSpecial.end()) {
    if (const char* dir = g_get_user_special_dir(it->second)) return dir;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- dialogs

struct DialogReply {
  // What a file dialog must remember until its response. It is allocated in file_dialog, travels
  // as the signal's user data and is freed by on_file_dialog_response.
  Reply reply;
  // Chooses the shape of the answer: an array of paths when true, a single path or null when
  // false.
  bool multiple = false;
};

// Turns the page's filters, a list of {name, extensions}, into GTK filters. Anything that is not
// an array, or an extension that is not a string, is passed over without an error.
void add_filters(GtkFileChooser* chooser, Args args) {
  const json::Value* filters = args.find("filters");
  if (!filters || !filters->if_array()) return;
  for (const json::Value& f : *filters->if_array()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
    if (const json::Value* ext = f.find("extensions"); ext && ext->if_array()) {
      for (const json::Value& e : *ext->if_array()) {
        // Extensions come without the dot: "png" becomes the pattern "*.png".
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + *e.if_string()).c_str());
      }
    }
    // A new filter has a floating reference, which the chooser takes over, so there is no unref
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Ends a file dialog: answers the page, then lets go of the dialog. Cancelling is not an error;
// the page gets null.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes the ownership back from the signal's raw pointer, so the state is freed on each path
  // out. This relies on the handler running once for a dialog.
  std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->reply.resolve(nullptr);
  } else if (pending->multiple) {
    json::Value::Array paths;
    // The caller owns both the list and each name in it: the names are freed one by one in the
    // loop, the list's nodes afterwards.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    pending->reply.resolve(json::Value(std::move(paths)));
  } else {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    // GTK gives null when the choice has no local path; the page then gets null, as for a cancel.
    pending->reply.resolve(file ? json::Value(file) : json::Value(nullptr));
    g_free(file);
  }
  // Drops the reference from gtk_file_chooser_native_new, which file_dialog left in place to keep
  // the dialog alive while it was shown.
  g_object_unref(dialog);
}

// Shows the native chooser and returns at once; the answer follows later from
// on_file_dialog_response. Open, folder and save dialogs share it and differ by the action.
void file_dialog(WindowState& window, GtkFileChooserAction action, Args args, Reply reply) {
  const std::string title = text_arg(args, "title");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Several choices are allowed for opening files only; the flag has no effect for folders or
  // saving, so those answer with a single path.
  const bool multiple = action == GTK_FILE_CHOOSER_ACTION_OPEN && bool_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  const std::filesystem::path start = text_arg(args, "defaultPath");
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // The suggested path is split in two, as the file need not exist yet: "/home/a/report.txt"
    // opens "/home/a" with "report.txt" filled in. A bare "report.txt" sets only the name, and
    // "/home/a/" only the folder.
    if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    if (start.has_filename()) gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
  } else if (!start.empty()) {
    std::error_code ec;
    // An existing folder is opened, while any other path is taken as a file to select. The
    // error_code form keeps an unreadable path from throwing; it then counts as not a folder.
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  add_filters(chooser, args);
  auto* pending = new DialogReply{std::move(reply), multiple};
  // From here the handler owns the pending state. It is connected before the dialog is shown, so
  // no response can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Whatever the response, the OK button or closing the box, the page gets null, because the message
// has only one outcome. The toplevel is ended with destroy, as GTK itself holds the reference to
// it.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  reply->resolve(nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(WindowState& window, Args args, Reply reply) {
  const std::string kind = text_arg(args, "kind");
  // An unknown or missing kind shows as information.
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The text goes in through "%s", so a percent sign in it is shown as written and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(window.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             text_arg(args, "text").c_str());
  if (const std::string title = text_arg(args, "title"); !title.empty()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  }
  // The Reply moves to the heap because it must outlive this call; on_message_response takes it
  // over and frees it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(std::move(reply)));
  gtk_widget_show(dialog);
}

}  // namespace

// Runs one operation on the main window's thread by comparing names in turn. Each branch either
// answers the reply itself or moves it into a dialog that answers later, then returns, so no
// request falls through to the refusal at the end.
void run_shell_operation(const std::shared_ptr<AppHandle::Core>& core, WindowState& window,
                         const std::string& operation, const json::Value& args, Reply reply) {
  GtkWindow* w = window.window;
  // The name must start with the six characters "shell:"; a shorter one would make substr throw.
  // The view points into operation, which outlives it here.
  const std::string_view op = std::string_view(operation).substr(6);  // after "shell:"
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  const GdkWindowState state = window_state(w);
  int a = 0;
  int b = 0;

  if (op == "window.innerSize" || op == "window.outerSize") {
    gtk_window_get_size(w, &a, &b);
    // GTK counts in logical pixels and the page is given device pixels: at scale 2 a window of 800
    // by 600 answers 1600 by 1200. The inner and outer names get the same figures.
    return reply.resolve(pair("width", a * scale, "height", b * scale));
  }
  if (op == "window.innerPosition" || op == "window.outerPosition") {
    gtk_window_get_position(w, &a, &b);
    return reply.resolve(pair("x", a * scale, "y", b * scale));
  }
  if (op == "window.scaleFactor") return reply.resolve(scale);
  // GTK gives null for a window without a title, which is answered as an empty text.
  if (op == "window.title") return reply.resolve(json::Value(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
  if (op == "window.theme") {
    gboolean dark = FALSE;
    // The property is a gboolean, which is an int; a C++ bool would be too small for what
    // g_object_get writes. The closing null ends the list of properties.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return reply.resolve(dark ? "dark" : "light");
  }
  if (op == "window.isMaximized") return reply.resolve(static_cast<bool>(gtk_window_is_maximized(w)));
  if (op == "window.isMinimized") return reply.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "window.isFullscreen") return reply.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "window.isFocused") return reply.resolve(static_cast<bool>(gtk_window_is_active(w)));
  if (op == "window.isVisible") return reply.resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
  if (op == "window.isDecorated") return reply.resolve(static_cast<bool>(gtk_window_get_decorated(w)));
  // GTK has no separate maximizable flag, so the answer follows whether the window can be resized.
  if (op == "window.isResizable" || op == "window.isMaximizable") {
    return reply.resolve(static_cast<bool>(gtk_window_get_resizable(w)));
  }
  if (op == "window.isMinimizable" || op == "window.isClosable") return reply.resolve(true);
  if (op == "window.minimize") {
    gtk_window_iconify(w);
    return reply.resolve(nullptr);
  }
  if (op == "window.toggleMaximize" || op == "window.dragRegionDoubleClick") {
    toggle_maximize(w);
    return reply.resolve(nullptr);
  }
  if (op == "window.close") {
    // The answer is queued before the close is asked for, so it does not wait on what closing the
    // window sets off.
    reply.resolve(nullptr);
    gtk_window_close(w);
    return;
  }
  if (op == "window.startDragging") {
    start_dragging(w);
    return reply.resolve(nullptr);
  }
  if (op == "webview.toggleDevtools") {
#ifdef NORVANE_DESKTOP_DEVELOPMENT
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
    // The inspector has a view of its own only while it is loaded, so a null here means closed and
    // the call toggles it open.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return reply.resolve(nullptr);
#else
    return reply.reject("the developer tools are not part of this build");
#endif
  }
  if (op == "app.name") return reply.resolve(core->config.name);
  if (op == "app.version") return reply.resolve(core->config.version);
  if (op == "app.identifier") return reply.resolve(core->config.identifier);
  if (op == "app.shellVersion") {
    // These functions report the library in use at run time, not the headers the program was built
    // with.
    return reply.resolve("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
  }
  if (op == "path.resolveDirectory") {
    auto folder = standard_folder(text_arg(args, "directory"));
    // Covers an unknown name, a missing argument and a special folder this system does not define.
    if (!folder) return reply.reject("no such standard folder: " + text_arg(args, "directory"));
    return reply.resolve(*folder);
  }
  if (op == "dialog.message") return message_dialog(window, args, std::move(reply));
  if (op == "dialog.open") {
    const auto action =
        bool_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    return file_dialog(window, action, args, std::move(reply));
  }
  if (op == "dialog.save") return file_dialog(window, GTK_FILE_CHOOSER_ACTION_SAVE, args, std::move(reply));
  if (op == "opener.revealItemInDir") {
    std::vector<std::filesystem::path> items;
    if (const json::Value* paths = args.find("paths"); paths && paths->if_array()) {
      for (const json::Value& p : *paths->if_array()) {
        // Entries that are not strings are skipped, so the list handed on can be shorter than the
        // page's or empty.
        if (p.is_string()) items.emplace_back(*p.if_string());
      }
    }
    auto shown = reveal_items(items);
    if (!shown) return reply.reject(shown.error());
    return reply.resolve(nullptr);
  }
  if (op == "clipboard.writeText") {
    const std::string text = text_arg(args, "text");
    // The length is passed as a count of bytes, not characters, so "é" counts as 2. This is the
    // clipboard of copy and paste, not the primary selection.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return reply.resolve(nullptr);
  }
  // Reached when no name above matched. The text names the whole operation, with its prefix.
  reply.reject("the shell operation " + operation + " is not available");
}

}  // namespace norvane::desktop::shell
