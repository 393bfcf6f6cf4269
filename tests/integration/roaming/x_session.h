// Helpers for tests and benchmarks that run on a private X server (started by
// tests/e2e/with-xvfb.sh): a window manager, our test client, bounded waits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vobbin::xtest {

// Polls `done` every 10 ms for at most `seconds`.
inline bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process, optionally talking lines over pipes; stopped by its pid.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool talk) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (talk && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one line and returns the answer line, or none within 5 s.
  std::optional<std::string> ask(const std::string& line) {
    std::string text = line + "\n";
    if (input_ < 0 || write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return readLine(5);
  }

  std::optional<std::string> readLine(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_ >= 0) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return {};
  }

  // Ends the input (the client quits on it), then SIGTERM, then SIGKILL.
  void stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) {
      if (!reap(1)) {
        kill(pid_, SIGTERM);
        if (!reap(3)) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
        }
      }
      pid_ = -1;
    }
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

 private:
  bool reap(double seconds) {
    return waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, seconds);
  }

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffer_;
};

// The first value of a 32-bit property of that type, none when unset.
// The test's X server (DISPLAY), connected once.
struct Server {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  double width = 0, height = 0;

  static Server& get() {
    static Server s = [] {
      Server out;
      int number = 0;
      out.c = xcb_connect(nullptr, &number);
      if (xcb_connection_has_error(out.c)) return out;
      auto it = xcb_setup_roots_iterator(xcb_get_setup(out.c));
      for (int i = 0; i < number; ++i) xcb_screen_next(&it);
      out.root = it.data->root;
      out.width = it.data->width_in_pixels;
      out.height = it.data->height_in_pixels;
      return out;
    }();
    return s;
  }
  bool ok() const { return c && !xcb_connection_has_error(c); }
  void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

// The values of a 32-bit property of that type (at most `count`), none when unset.
inline std::vector<uint32_t> values(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                    uint32_t count) {
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, count), nullptr);
  std::vector<uint32_t> out;
  if (reply && reply->format == 32) {
    auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply));
    out.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

// The first value of a 32-bit property of that type, none when unset.
inline std::optional<uint32_t> firstValue(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  auto all = values(c, w, property, type, 1);
  return all.empty() ? std::nullopt : std::optional<uint32_t>(all.front());
}

inline std::optional<uint32_t> windowProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  return firstValue(c, w, property, XCB_ATOM_WINDOW);
}

inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

inline std::optional<uint32_t> cardinalProperty(xcb_connection_t* c, xcb_window_t w, const char* name) {
  return firstValue(c, w, internAtom(c, name), XCB_ATOM_CARDINAL);
}

// Replaces a 32-bit property and sends the request at once.
inline void setProperty(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t type,
                        const std::vector<uint32_t>& data) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, internAtom(c, name), type, 32, static_cast<uint32_t>(data.size()),
                      data.data());
  xcb_flush(c);
}

// A live EWMH manager: the root names a check window that names itself.
inline bool managerRunning(xcb_connection_t* c, xcb_window_t root) {
  xcb_atom_t check = internAtom(c, "_NET_SUPPORTING_WM_CHECK");
  auto w = windowProperty(c, root, check);
  return w && windowProperty(c, *w, check) == w;
}

inline std::vector<uint32_t> managedWindows(xcb_connection_t* c, xcb_window_t root) {
  return values(c, root, internAtom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 1 << 16);
}

// Openbox with a private configuration folder; none when it is not installed
// or does not take over within 10 s. Openbox names its check window early in
// its start and drops map requests that come before its event loop runs, so
// a probe window is mapped until it is managed.
inline std::unique_ptr<Child> startOpenbox(xcb_connection_t* c, xcb_window_t root, const std::string& home) {
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  auto wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, false);
  if (!wm->running() || !waitUntil([&] { return managerRunning(c, root); }, 10)) return nullptr;
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto managed = [&] {
    auto list = managedWindows(c, root);
    return std::find(list.begin(), list.end(), probe) != list.end();
  };
  bool ready = false;
  for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
    xcb_unmap_window(c, probe);
    xcb_map_window(c, probe);
    xcb_flush(c);
    ready = waitUntil(managed, 0.5);
  }
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  if (!ready || !waitUntil([&] { return !managed(); }, 5)) return nullptr;
  return wm;
}

}  // namespace vobbin::xtest
