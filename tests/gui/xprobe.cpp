// Looks at the X display for the GUI tests: windows by title, input focus, screenshots.
//
//   arvelune-xprobe find TITLE-PREFIX    prints "ID MAPPED WIDTHxHEIGHT TITLE" per top-level window
//                                        (a direct child of the root) whose title starts so
//   arvelune-xprobe focus                prints the window id holding the input focus
//   arvelune-xprobe unfocus              gives the input focus to the root window
//   arvelune-xprobe tray                 prints the number of icons docked in the system tray, -1
//                                        when no tray host runs
//   arvelune-xprobe shot ID FILE         saves a PNG of the window and prints "WIDTHxHEIGHT"
//   arvelune-xprobe top                  prints the topmost mapped top-level window's id
//   arvelune-xprobe cover                maps a window on top of the others, prints its id, and
//                                        keeps it until killed
//   arvelune-xprobe close ID             asks the window to close, as a window manager would
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>

namespace {

xcb_connection_t* conn;
xcb_screen_t* screen;

xcb_atom_t atom(const char* name) {
  auto cookie = xcb_intern_atom(conn, 0, std::strlen(name), name);
  auto* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return a;
}

std::string title(xcb_window_t w) {
  static xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  static xcb_atom_t utf8 = atom("UTF8_STRING");
  for (auto [prop, type] : {std::pair<xcb_atom_t, xcb_atom_t>{net_wm_name, utf8},
                            std::pair<xcb_atom_t, xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
    auto* r =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1024), nullptr);
    if (r) {
      std::string s(static_cast<char*>(xcb_get_property_value(r)),
                    xcb_get_property_value_length(r));
      free(r);
      if (!s.empty()) return s;
    }
  }
  return {};
}

std::vector<xcb_window_t> children(xcb_window_t w) {
  std::vector<xcb_window_t> out;
  auto* r = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
  if (!r) return out;
  auto* c = xcb_query_tree_children(r);
  out.assign(c, c + xcb_query_tree_children_length(r));
  free(r);
  return out;
}

bool mapped(xcb_window_t w) {
  auto* r = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
  bool m = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  free(r);
  return m;
}

void find(xcb_window_t w, const std::string& prefix) {
  for (xcb_window_t c : children(w)) {
    std::string t = title(c);
    if (!t.empty() && t.rfind(prefix, 0) == 0) {
      auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, c), nullptr);
      std::printf("%u %d %ux%u %s\n", c, mapped(c) ? 1 : 0, g ? g->width : 0, g ? g->height : 0,
                  t.c_str());
      free(g);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "shot") {
    if (argc != 4) return 2;
    QGuiApplication app(argc, argv);
    QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(std::stoul(argv[2]));
    if (pixmap.isNull() || !pixmap.save(QString::fromLocal8Bit(argv[3]), "PNG")) return 1;
    std::printf("%dx%d\n", pixmap.width(), pixmap.height());
    return 0;
  }
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  if (cmd == "find" && argc == 3) {
    find(screen->root, argv[2]);
  } else if (cmd == "focus") {
    auto* r = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    std::printf("%u\n", r ? r->focus : 0);
    free(r);
  } else if (cmd == "unfocus") {
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, screen->root, XCB_CURRENT_TIME);
    xcb_flush(conn);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // round trip
  } else if (cmd == "tray") {
    auto* r = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    xcb_window_t owner = r ? r->owner : XCB_NONE;
    free(r);
    if (owner == XCB_NONE) {
      std::printf("-1\n");  // no tray host
      return 0;
    }
    // Docked icons are embedded client windows (they carry the embedding info property) that the
    // tray host has reparented below its own windows, so never direct children of the root.
    xcb_atom_t xembed = atom("_XEMBED_INFO");
    int count = 0;
    std::vector<xcb_window_t> stack{screen->root};
    while (!stack.empty()) {
      xcb_window_t w = stack.back();
      stack.pop_back();
      for (xcb_window_t c : children(w)) {
        auto* p = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, c, xembed, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
        if (p && xcb_get_property_value_length(p) > 0 && w != screen->root) ++count;
        free(p);
        stack.push_back(c);
      }
    }
    std::printf("%d\n", count);
  } else if (cmd == "top") {
    xcb_window_t top = XCB_NONE;
    for (xcb_window_t c : children(screen->root))
      if (mapped(c)) top = c;  // children come bottom to top
    std::printf("%u\n", top);
  } else if (cmd == "cover") {
    xcb_window_t w = xcb_generate_id(conn);
    uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn, w);
    xcb_flush(conn);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // round trip
    std::printf("%u\n", w);
    std::fflush(stdout);
    for (;;) pause();
  } else if (cmd == "close" && argc == 3) {
    xcb_window_t w = std::stoul(argv[2]);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  } else {
    return 2;
  }
  xcb_disconnect(conn);
  return 0;
}
