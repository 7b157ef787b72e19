// File drags over the web view. The view never receives them (so a dropped file can never navigate it);
// the page gets "shell:file-drop" events {type, paths, position} with the position in physical pixels.
#include "shell/core.h"

namespace norvane::desktop::shell {

namespace {

using CoreRef = std::weak_ptr<AppHandle::Core>;

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// Looks only at the types the drag offers, since its contents are unknown until requested. Web
// links can come as text/uri-list too, so a drag that passes here may still yield no file paths.
bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

// Reads the window's current drag state, so callers send before forget_drag clears the paths.
// Paths not yet known go out as an empty list.
void send(AppHandle::Core& core, WindowState& window, std::string_view type, bool with_position) {
  json::Value::Array paths;
  for (const auto& p : window.drag_paths.value_or(std::vector<std::string>{})) paths.emplace_back(p);
  json::Value::Object event;
  event.emplace("type", type);
  event.emplace("paths", std::move(paths));
  if (with_position) {
    // GTK gives the pointer in logical pixels: at scale factor 2, (100, 40) is sent as (200, 80).
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view));
    json::Value::Object position;
    position.emplace("x", window.drag_x * scale);
    position.emplace("y", window.drag_y * scale);
    event.emplace("position", std::move(position));
  }
  core.deliver_event("shell:file-drop", json::Value(std::move(event)));
}

void forget_drag(WindowState& window) {
  if (window.drag) g_object_unref(window.drag);
  window.drag = nullptr;
  window.drag_paths.reset();
  window.drag_entered = false;
  window.drop_waiting = false;
}

// Follows this drag from now on; what was known of another is forgotten.
void track(WindowState& window, GdkDragContext* context) {
  // Further motion of the same drag must keep its paths. Pointers can be compared because the
  // reference held on the tracked context keeps its address from being reused.
  if (window.drag == context) return;
  forget_drag(window);
  window.drag = GDK_DRAG_CONTEXT(g_object_ref(context));
}

// The first motion requests the paths, which on_data announces as "enter"; motions after that send
// "over". A drag without files returns FALSE before any state changes.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core || !core->main || !carries_files(context)) return FALSE;
  WindowState& window = *core->main;
  if (window.leave_source) {  // the drag came back before its leave was sent
    g_source_remove(window.leave_source);
    window.leave_source = 0;
  }
  track(window, context);
  window.drag_x = x;
  window.drag_y = y;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!window.drag_paths) {
    if (!window.drag_entered) {
      window.drag_entered = true;
      gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
  } else {
    send(*core, window, "over", true);
  }
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

gboolean send_leave(gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (core && core->main) {
    // This source ends on return, so its id is cleared; a later motion or drop would otherwise try
    // to remove a source that is gone.
    core->main->leave_source = 0;
    // Without paths no "enter" was sent, so the page gets no "leave" either. Once the drag is
    // forgotten, files that arrive late fail the context check in on_data.
    if (core->main->drag_paths) send(*core, *core->main, "leave", false);
    forget_drag(*core->main);
  }
  return G_SOURCE_REMOVE;
}

// GTK announces a leave also right before a drop, so the leave waits a turn of the loop.
void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core || !core->main || !carries_files(context)) return;
  if (!core->main->leave_source) {
    core->main->leave_source = g_idle_add_full(G_PRIORITY_DEFAULT, send_leave, new CoreRef(core),
                                               [](gpointer p) { delete static_cast<CoreRef*>(p); });
  }
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core || !core->main || !carries_files(context)) return FALSE;
  WindowState& window = *core->main;
  if (window.leave_source) {
    g_source_remove(window.leave_source);
    window.leave_source = 0;
  }
  track(window, context);
  window.drag_x = x;
  window.drag_y = y;
  if (window.drag_paths) {
    send(*core, window, "drop", true);
    forget_drag(window);
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else {
    // The files are not here yet, so on_data completes the drop. If the request made by on_motion
    // is answered first, the drag is forgotten then and the second answer is ignored.
    window.drop_waiting = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core || !core->main || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  WindowState& window = *core->main;
  if (context != window.drag) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // Entries that are not local file URIs, such as an https link, give null and are skipped.
      // The list may end up empty but still counts as known.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  window.drag_paths = std::move(paths);
  if (window.drop_waiting) {
    send(*core, window, "drop", true);
    forget_drag(window);
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else {
    send(*core, window, "enter", true);
  }
}

// Each connection owns a weak reference, deleted when its handler is disconnected, so the handlers
// do not keep the core alive.
void connect(GtkWidget* widget, const char* signal, GCallback callback, const std::shared_ptr<AppHandle::Core>& core) {
  g_signal_connect_data(
      widget, signal, callback, new CoreRef(core), [](gpointer p, GClosure*) { delete static_cast<CoreRef*>(p); },
      GConnectFlags{});
}

}  // namespace

// The handlers look up core->main at each signal instead of keeping this window, so signals that
// come while it is null change nothing.
void watch_file_drops(const std::shared_ptr<AppHandle::Core>& core, WindowState& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  connect(view, "drag-motion", G_CALLBACK(on_motion), core);
  connect(view, "drag-leave", G_CALLBACK(on_leave), core);
  connect(view, "drag-drop", G_CALLBACK(on_drop), core);
  connect(view, "drag-data-received", G_CALLBACK(on_data), core);
}

}  // namespace norvane::desktop::shell
