// The application on a private X server with openbox (tests/e2e/with-xvfb.sh
// gives the server and the network namespace): started with a self-test
// script in fresh folders, its panel watched through X while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "e2e/roaming/test_windows.h"
#include "integration/roaming/x_session.h"
#include "support/temp_dir.h"

namespace vobbin::e2e {

// A zone where it is about noon now: the cat walks only by day (its
// default rhythm sleeps from 23:00 to 07:00).
inline std::string daytimeZone() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int behind = (utc.tm_hour - 12 + 36) % 24 - 12;  // hours west of UTC
  return behind >= 0 ? "Etc/GMT+" + std::to_string(behind) : "Etc/GMT" + std::to_string(behind);
}

// One run of the application with a self-test script: started in fresh data
// and configuration folders, its stdout kept, stopped by its pid.
class AppRun {
 public:
  explicit AppRun(const std::string& script) {
    folders_.write("script.js", script);
    std::string out = folders_.file("out"), err = folders_.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
    }
    for (const char* folder : {"data", "config", "share", "home"}) {
      std::filesystem::create_directories(folders_.file(folder));
    }
    env.push_back("VOBBIN_TEST_DATA_DIR=" + folders_.file("data"));
    env.push_back("XDG_CONFIG_HOME=" + folders_.file("config"));
    env.push_back("XDG_DATA_HOME=" + folders_.file("share"));
    env.push_back("HOME=" + folders_.file("home"));
    env.push_back("TZ=" + daytimeZone());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string app = VOBBIN_APP, flag = "--self-test", path = folders_.file("script.js");
    char* argv[] = {app.data(), flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, app.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;
  ~AppRun() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the script's end; the printed result, none on a timeout or a failed run.
  std::optional<Json> result(double seconds) {
    xtest::waitUntil([&] { return !running(); }, seconds);
    stop();
    auto text = folders_.read("out");
    if (!text || text->empty()) return std::nullopt;
    return parseJson(*text);
  }
  std::string errors() const { return folders_.read("err").value_or(""); }
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!xtest::waitUntil([&] { return !running(); }, 3)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

  // The pet panel: our process's managed top-level window.
  std::optional<xcb_window_t> findPanel() {
    Display& d = Display::get();
    for (uint32_t w : xtest::managedWindows(d.c, d.root)) {
      auto pid = cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
      if (pid.size() == 1 && static_cast<pid_t>(pid[0]) == pid_) return w;
    }
    return std::nullopt;
  }

 private:
  test::TempDir folders_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The script helpers every roaming script starts with.
inline std::string scriptNamed(const std::string& name) {
  auto read = [](const std::string& file) {
    std::ifstream in(std::string(VOBBIN_ROAM_SCRIPTS) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return read("helpers.js") + "\n" + read(name);
}

// Screen points (bottom-left origin) of a root rectangle's top edge.
inline double coreTop(const Rect& rootRect) { return Display::get().height - rootRect.origin.y; }

}  // namespace vobbin::e2e
