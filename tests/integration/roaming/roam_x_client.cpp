// A small X client for the window-list tests: makes top-level windows of a
// given geometry, type and state on request and keeps them until its input
// ends. One command per input line, one answer line each:
//   window X Y W H [OPTION...]  -> "window XID"
//       type=NAME       _NET_WM_WINDOW_TYPE_NAME (dock, dialog, utility, desktop, ...)
//       strut-bottom=N  a bottom strut of N pixels
//       above           asks to be kept above
//       desktop=N       starts on desktop N (all = 4294967295)
//       undecorated     no window-manager frame
//       shadow=N        client-side shadow margins of N pixels
//       bad-pid         _NET_WM_PID of the wrong type
//       no-pid          no _NET_WM_PID at all
//       bad-type        the window type with the wrong format
//   destroy XID | minimise XID | raise XID  -> "ok"
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;

xcb_atom_t atom(const std::string& name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

void set32(xcb_window_t w, const char* property, xcb_atom_t type, const std::vector<uint32_t>& values) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32, static_cast<uint32_t>(values.size()),
                      values.data());
}

// A round trip: everything sent before has been handled by the server.
void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void clientMessage(xcb_window_t w, const char* type, std::vector<uint32_t> data) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = atom(type);
  for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
}

std::string makeWindow(std::istringstream& in) {
  int x = 0, y = 0, w = 0, h = 0;
  if (!(in >> x >> y >> w >> h) || w <= 0 || h <= 0) return "error geometry";
  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  // WM_NORMAL_HINTS: user-given position and size, so the manager keeps them.
  std::vector<uint32_t> hints(18, 0);
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<uint32_t>(x);
  hints[2] = static_cast<uint32_t>(y);
  hints[3] = static_cast<uint32_t>(w);
  hints[4] = static_cast<uint32_t>(h);
  set32(win, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, hints);
  const char klass[] = "roam\0RoamTest\0";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass - 1, klass);
  bool pid = true, badPid = false;
  std::string option;
  while (in >> option) {
    auto value = [&] { return option.substr(option.find('=') + 1); };
    if (option.rfind("type=", 0) == 0) {
      std::string name = value();
      for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      set32(win, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom("_NET_WM_WINDOW_TYPE_" + name)});
    } else if (option == "bad-type") {
      // The dock type's bytes, but as 8-bit data.
      uint32_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 8, 4, &dock);
    } else if (option.rfind("strut-bottom=", 0) == 0) {
      uint32_t n = static_cast<uint32_t>(std::stoul(value()));
      set32(win, "_NET_WM_STRUT", XCB_ATOM_CARDINAL, {0, 0, 0, n});
      set32(win, "_NET_WM_STRUT_PARTIAL", XCB_ATOM_CARDINAL,
            {0, 0, 0, n, 0, 0, 0, 0, 0, 0, static_cast<uint32_t>(x), static_cast<uint32_t>(x + w - 1)});
    } else if (option == "above") {
      set32(win, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_ABOVE")});
    } else if (option.rfind("desktop=", 0) == 0) {
      set32(win, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(std::stoul(value()))});
    } else if (option == "undecorated") {
      set32(win, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"), {2, 0, 0, 0, 0});  // decorations: none
    } else if (option.rfind("shadow=", 0) == 0) {
      uint32_t n = static_cast<uint32_t>(std::stoul(value()));
      set32(win, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, {n, n, n, n});
    } else if (option == "bad-pid") {
      badPid = true;
    } else if (option == "no-pid") {
      pid = false;
    } else {
      return "error option " + option;
    }
  }
  if (badPid) {
    const char text[] = "123";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_STRING, 8, 3, text);
  } else if (pid) {
    set32(win, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(getpid())});
  }
  xcb_map_window(c, win);
  sync();
  return "window " + std::to_string(win);
}

std::string handle(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "window") return makeWindow(in);
  xcb_window_t win = 0;
  if (!(in >> win)) return "error window";
  if (verb == "destroy") {
    xcb_destroy_window(c, win);
  } else if (verb == "minimise") {
    clientMessage(win, "WM_CHANGE_STATE", {3});  // IconicState
  } else if (verb == "withdraw") {
    xcb_unmap_window(c, win);
  } else if (verb == "map") {
    xcb_map_window(c, win);
  } else if (verb == "raise") {
    clientMessage(win, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});  // as a pager asks
  } else {
    return "error verb " + verb;
  }
  sync();
  return "ok";
}

}  // namespace

int main() {
  int screenNumber = 0;
  c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::cout << "error display" << std::endl;
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  screen = it.data;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << handle(line) << std::endl;
    // Events are not needed; drop them so they do not pile up.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }
  xcb_disconnect(c);
  return 0;
}
