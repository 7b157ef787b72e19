// The main window: no system frame, the web view filling it, resize edges of its own over the view's
// border (a frameless window gets none from the window manager), and the resized notification.
#include "shell/core.h"

namespace norvane::desktop::shell {

namespace {

constexpr int kEdge = 5;     // thickness of a side's grip, logical pixels
constexpr int kCorner = 12;  // size of a corner's grip

// One grip: the edge its drag moves, the place and size of its box in the overlay, and the name of
// its cursor. FILL goes with a size of -1, so that the box stretches along its side.
struct EdgeGrip {
  GdkWindowEdge edge;
  GtkAlign halign;
  GtkAlign valign;
  int width;  // -1: the whole side
  int height;
  const char* cursor;
};

// The corners come last because later overlay children lie on top: where a 12 pixel corner
// overlaps a 5 pixel side, the corner gets the press. The signal handlers keep pointers to these
// rows, which last as long as the program.
constexpr EdgeGrip kEdges[8] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner, "se-resize"},
};

// Done on realize because the box has no GdkWindow to carry a cursor before that. A cursor theme
// may lack the name, and the box then keeps the cursor it inherits.
void on_edge_realize(GtkWidget* box, gpointer grip) {
  GdkDisplay* display = gtk_widget_get_display(box);
  GdkCursor* cursor = gdk_cursor_new_from_name(display, static_cast<const EdgeGrip*>(grip)->cursor);
  if (cursor) {
    gdk_window_set_cursor(gtk_widget_get_window(box), cursor);
    g_object_unref(cursor);
  }
}

gboolean on_edge_press(GtkWidget* box, GdkEventButton* event, gpointer grip) {
  // GTK reports a double click as an event type of its own; that and the other buttons are passed
  // on.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(box);
  // From here the window manager carries out the drag, so it is given the pointer's position on
  // the screen and the time of the press.
  gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), static_cast<const EdgeGrip*>(grip)->edge,
                               static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// The grips draw nothing: the page shows through.
gboolean on_edge_draw(GtkWidget*, cairo_t*, gpointer) {
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto core = static_cast<std::weak_ptr<AppHandle::Core>*>(data)->lock();
  // Drops the pointers to the widgets that are going away. Later callbacks find `main` empty and
  // do nothing, and create_window can be used again.
  if (core) core->main.reset();
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto core = static_cast<std::weak_ptr<AppHandle::Core>*>(data)->lock();
  if (core && core->main) update_resize_edges(*core->main);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto core = static_cast<std::weak_ptr<AppHandle::Core>*>(data)->lock();
  if (!core || !core->main) return FALSE;
  WindowState& window = *core->main;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // Moving the window sends configure events too; only a changed size goes on to the page.
  if (width == window.last_width && height == window.last_height) return FALSE;
  window.last_width = width;
  window.last_height = height;
  // GTK gives the size in logical pixels and the event carries device pixels: 1280 by 800 at scale
  // 2 goes out as 2560 by 1600.
  const int scale = gtk_widget_get_scale_factor(widget);
  json::Value::Object size;
  size.emplace("width", width * scale);
  size.emplace("height", height * scale);
  core->deliver_event("shell:window-resized", json::Value(std::move(size)));
  return FALSE;
}

void free_core_ref(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<AppHandle::Core>*>(data);
}

// Gives the connection a weak pointer of its own, freed by free_core_ref when the connection ends,
// so a handler neither keeps the core alive nor shares its data with another.
void connect_core(gpointer instance, const char* signal, GCallback callback,
                  const std::shared_ptr<AppHandle::Core>& core) {
  g_signal_connect_data(instance, signal, callback, new std::weak_ptr<AppHandle::Core>(core), free_core_ref,
                        GConnectFlags{});
}

}  // namespace

void add_resize_edges(WindowState& window, GtkOverlay* overlay) {
  for (int i = 0; i < 8; ++i) {
    const EdgeGrip& grip = kEdges[i];
    GtkWidget* box = gtk_event_box_new();
    // The box needs a window of its own to receive presses and show its cursor over the web view.
    // App-paintable, together with on_edge_draw, keeps GTK from painting it.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_set_app_paintable(box, TRUE);
    gtk_widget_set_halign(box, grip.halign);
    gtk_widget_set_valign(box, grip.valign);
    gtk_widget_set_size_request(box, grip.width, grip.height);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    // Signal data is a non-const pointer; the handlers cast it back to const and only read the
    // row.
    g_signal_connect(box, "realize", G_CALLBACK(on_edge_realize), const_cast<EdgeGrip*>(&grip));
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_edge_press), const_cast<EdgeGrip*>(&grip));
    g_signal_connect(box, "draw", G_CALLBACK(on_edge_draw), nullptr);
    gtk_overlay_add_overlay(overlay, box);
    window.edges[i] = box;
  }
}

void update_resize_edges(WindowState& window) {
  // Before the window is realized there is no GdkWindow. The empty state then counts as neither
  // maximized nor full screen, so the grips are shown.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const bool framed = !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
  for (GtkWidget* edge : window.edges) {
    if (edge) gtk_widget_set_visible(edge, framed);
  }
}

std::expected<void, std::string> AppHandle::create_window(const WindowSettings& settings) const {
  // Refuses a second window whatever its label, since the core has room for one.
  if (core_->main) return std::unexpected("a window labelled " + settings.label + " exists already");
  if (!core_->application) return std::unexpected("the application is not running");
  auto state = std::make_unique<WindowState>();
  state->label = settings.label;

  GtkWidget* widget = gtk_application_window_new(core_->application);
  GtkWindow* window = GTK_WINDOW(widget);
  state->window = window;
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);

  const auto& bg = settings.background;
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS takes colours as 0 to 255 but alpha as 0 to 1, so only the fourth value is divided: 255
  // becomes 1.
  const std::string rule = "window { background-color: rgba(" + std::to_string(bg[0]) + "," + std::to_string(bg[1]) +
                           "," + std::to_string(bg[2]) + "," + std::to_string(bg[3] / 255.0) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* overlay = gtk_overlay_new();
  WebKitWebView* view = create_view(core_, *state, settings);
  // The view is the overlay's main child and the grips lie above it, so presses at the border
  // reach them first.
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  add_resize_edges(*state, GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  watch_file_drops(core_, *state);

  connect_core(widget, "destroy", G_CALLBACK(on_destroy), core_);
  connect_core(widget, "window-state-event", G_CALLBACK(on_window_state), core_);
  connect_core(widget, "configure-event", G_CALLBACK(on_configure), core_);

  // Stored before the load and the show below: the handlers for page messages and configure events
  // look for the window in core_->main and drop what comes while it is empty.
  core_->main = std::move(state);
  webkit_web_view_load_uri(view, core_->entry_uri().c_str());
  gtk_widget_show_all(widget);
  gtk_window_present(window);
  // Lets the page take keys at once, without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

}  // namespace norvane::desktop::shell
