// The real program in a real window, on the test's own virtual display with a window manager and a
// session bus: start-up, the window's size and look, the second start, a failed start-up, and closing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/desktop_testutil.h"
#include "platform/process.h"

// Last: the X headers define words such as None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace norvane::desktop::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDesktop = NORVANE_DESKTOP_BIN;
const fs::path kCli = NORVANE_BIN_PATH;
const fs::path kArtefacts = NORVANE_TEST_ARTEFACTS;

// Waits for a condition of the window system, which changes on its own time.
template <class F>
bool eventually(F condition, int rounds = 1500) {
  for (int i = 0; i < rounds; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Display* x_display() {
  return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

std::vector<Atom> window_states(Window w) {
  Display* d = x_display();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long rest = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &rest, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    out.assign(atoms, atoms + count);
    XFree(data);
  }
  return out;
}

bool hidden(Window w) {
  const Atom hidden_atom = XInternAtom(x_display(), "_NET_WM_STATE_HIDDEN", False);
  for (Atom a : window_states(w)) {
    if (a == hidden_atom) return true;
  }
  return false;
}

bool viewable(Window w) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x_display(), w, &attributes) && attributes.map_state == IsViewable;
}

// Asks the window manager to close the window, as its close button would.
void request_close(Window w) {
  Display* d = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or a tool
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
}

// The program's window, once the window system shows it. A search ends with an error now and then
// while other windows come and go (xdotool stops at a window that vanished as it looked at it), so it
// is made again until one finds the window.
std::optional<Window> find_window() {
  std::optional<Window> found;
  eventually(
      [&] {
        auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "^Norvane$"});
        if (ids && !ids->empty()) found = static_cast<Window>(std::stoul(*ids));
        return found.has_value();
      },
      3000);
  return found;
}

bool service_running(const Sandbox& sandbox) {
  auto status = run({kCli.string(), "daemon", "status", "--json"}, sandbox.environment());
  return status && status->find("\"running\":true") != std::string::npos;
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  void TearDown() override { run({kCli.string(), "daemon", "stop", "--json"}, sandbox_.environment()); }
  Sandbox sandbox_;
};

TEST_F(DesktopWindow, StartsShowsThePageComesBackOnASecondStartAndClosesLeavingTheService) {
  // The service is already running, as a user's usually is.
  ASSERT_TRUE(platform::spawn_detached(kCli, {"daemon", "serve"}, sandbox_.environment()));
  ASSERT_TRUE(eventually([&] { return service_running(sandbox_); }));

  Child first = start(kDesktop, sandbox_.environment(), true);
  auto window = find_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_painted(first.paint_fd));

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(x_display(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1280);
  EXPECT_EQ(attributes.height, 800);

  // The screenshot is kept for people to look at. The page drew over the background: with no server yet it
  // opens the sign-in sheet, whose text in the middle of the window is lighter than the background (the
  // window system shows the frame a moment after the page has drawn it).
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(x_display(), *window, DefaultRootWindow(x_display()), 0, 0, &x, &y, &child);
  GdkPixbuf* shot = nullptr;
  auto page_shown = [&] {
    if (shot) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1280, 800);
    if (!shot) return false;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    for (int row = 300; row < 500; ++row) {
      for (int col = 460; col < 820; ++col) {
        if (pixels[row * stride + col * channels] > 120) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(page_shown));
  ASSERT_TRUE(shot);
  fs::create_directories(kArtefacts);
  const fs::path file = kArtefacts / "desktop-window.png";
  ASSERT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  const guchar* corner =
      gdk_pixbuf_get_pixels(shot) + 20 * gdk_pixbuf_get_rowstride(shot) + 20 * gdk_pixbuf_get_n_channels(shot);
  // The page's background (20) under the sheet's dark overlay (black at 42%).
  EXPECT_NEAR(corner[0], 12, 1);
  EXPECT_NEAR(corner[1], 12, 1);
  EXPECT_NEAR(corner[2], 12, 1);
  g_object_unref(shot);

  // The frameless window keeps resize edges of its own: dragging the right edge widens it.
  const std::string edge_x = std::to_string(x + 1280 - 2);
  const std::string edge_y = std::to_string(y + 400);
  // The window manager takes the pointer over some time after the press; a drag that moved before it did
  // resizes nothing, so the drag is made again until one lands (each a full press, move and release).
  auto widened = [&] {
    XWindowAttributes now{};
    return XGetWindowAttributes(x_display(), *window, &now) && now.width == 1380 && now.height == 800;
  };
  bool resized = false;
  for (int attempt = 0; attempt < 10 && !resized; ++attempt) {
    ASSERT_TRUE(run({"xdotool", "mousemove", "--sync", edge_x, edge_y, "mousedown", "1"}));
    ASSERT_TRUE(run({"xdotool", "mousemove", "--sync", std::to_string(x + 1280 + 98), edge_y, "mouseup", "1"}));
    resized = eventually(widened, 150);
  }
  EXPECT_TRUE(resized);

  // Minimised, then a second start: it hands over, exits 0, and the first window is back and focused.
  ASSERT_TRUE(run({"xdotool", "windowminimize", "--sync", std::to_string(*window)}));
  ASSERT_TRUE(eventually([&] { return hidden(*window); }));
  Child second = start(kDesktop, sandbox_.environment(), false);
  EXPECT_EQ(wait_exit(second.pid), 0);
  close(second.stderr_fd);
  EXPECT_TRUE(eventually([&] { return !hidden(*window) && viewable(*window); }));
  EXPECT_TRUE(eventually([&] {
    auto active = run({"xdotool", "getactivewindow"});
    return active && std::stoul(*active) == *window;
  }));

  request_close(*window);
  EXPECT_EQ(wait_exit(first.pid), 0);
  close(first.stderr_fd);
  close(first.paint_fd);
  EXPECT_TRUE(service_running(sandbox_));
}

TEST_F(DesktopWindow, AnEmptySettingsFolderVariableStopsTheStartUp) {
  Child child = start(kDesktop, sandbox_.environment({"NORVANE_CONFIG_DIR="}), false);
  const std::string error = read_all(child.stderr_fd);
  EXPECT_EQ(wait_exit(child.pid), 101);
  close(child.stderr_fd);
  EXPECT_TRUE(error.starts_with("the window starts")) << error;
  EXPECT_NE(error.find("This system has no folder for Norvane's settings; set NORVANE_CONFIG_DIR to one."),
            std::string::npos)
      << error;
  auto windows = run({"xdotool", "search", "--name", "^Norvane$"});
  EXPECT_TRUE(!windows || windows->empty());
}

}  // namespace
}  // namespace norvane::desktop::testing
