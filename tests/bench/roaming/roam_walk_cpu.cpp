// CPU of the walking cat: the application under Xvfb and openbox walks the
// floor end to end for a minute while this tool reads /proc; the native
// process and its whole tree (the web processes) are reported apart, as
// percent of one core, with the native process's wakeups a second.
// With "still" the same minute passes with roaming switched off, for a
// baseline; with "rest" roaming stays on and the cat waits between walks:
// the native process's wakeups are then also given for the seconds in which
// the panel did not move.
//
//   tests/e2e/with-xvfb.sh <build>/tests/bench/roaming/roam_walk_cpu [SECONDS] [still|rest]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "e2e/roaming/app_session.h"

namespace {

using vobbin::e2e::AppRun;

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// Voluntary context switches (wakeups) of each of the process's threads.
std::map<pid_t, long long> switches(pid_t pid) {
  std::map<pid_t, long long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::stoi(task.path().filename().string())] = std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

// Thread by thread, a thread begun since counting from zero: a total of each
// would drop when a thread ends. Only an ended thread's last wakeups are lost.
long long wakeupsBetween(const std::map<pid_t, long long>& before, const std::map<pid_t, long long>& after) {
  long long total = 0;
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    total += count - (it == before.end() ? 0 : it->second);
  }
  return total;
}

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child;
      while (in >> child) out.push_back(child);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vobbin;
  const double window = argc > 1 ? std::atof(argv[1]) : 60;
  auto& d = e2e::Display::get();
  if (!d.ok()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  test::TempDir home;
  auto wm = xtest::startOpenbox(d.c, d.root, home.path());
  if (!wm) {
    std::fprintf(stderr, "openbox did not start\n");
    return 1;
  }
  // A desktop with a few windows, so that every snapshot has something to read.
  e2e::TestWindows windows;
  for (int i = 0; i < 6; ++i) {
    windows.make(std::to_string(60 + 150 * i) + " " + std::to_string(120 + 40 * i) + " 400 260");
  }

  const std::string mode = argc > 2 ? argv[2] : "walk";
  const bool still = mode == "still", rest = mode == "rest";
  AppRun app(e2e::scriptNamed(still ? "still.js" : rest ? "rest.js" : "walk_loop.js"));
  std::this_thread::sleep_for(std::chrono::seconds(4));  // loaded, the first walk begun
  const long hz = sysconf(_SC_CLK_TCK);
  auto pids = tree(app.pid());
  long long native0 = cpuTicks(app.pid()), tree0 = 0;
  const auto switches0 = switches(app.pid());
  for (pid_t p : pids) tree0 += cpuTicks(p);
  const auto t0 = std::chrono::steady_clock::now();
  // Second by second: the native process's wakeups, and whether its panel moved.
  std::vector<double> quietSeconds;
  std::optional<xcb_window_t> panel;
  std::optional<Point> before;
  auto last = switches0;
  for (int second = 0; second < static_cast<int>(window); ++second) {
    bool moved = false;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!panel) panel = app.findPanel();
      auto at = panel ? e2e::rootPosition(*panel) : std::nullopt;
      moved = moved || !before || at != before;
      before = at;
    }
    auto now = switches(app.pid());
    if (!moved) quietSeconds.push_back(static_cast<double>(wakeupsBetween(last, now)));
    last = std::move(now);
  }
  std::sort(quietSeconds.begin(), quietSeconds.end());
  const double quietMedian = quietSeconds.empty() ? -1 : quietSeconds[quietSeconds.size() / 2];
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pids = tree(app.pid());
  long long native1 = cpuTicks(app.pid()), tree1 = 0;
  const long long wakeups = wakeupsBetween(switches0, switches(app.pid()));
  for (pid_t p : pids) tree1 += cpuTicks(p);
  auto result = app.result(30);

  auto percent = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / seconds; };
  std::printf("{\"mode\": \"%s\", \"seconds\": %.1f, \"native_cpu_percent\": %.2f, \"tree_cpu_percent\": %.2f, "
              "\"tree_processes\": %zu, \"native_wakeups_per_second\": %.1f, "
              "\"quiet_seconds\": %zu, \"native_wakeups_per_quiet_second_median\": %.1f, \"script\": %s}\n",
              mode.c_str(), seconds, percent(native1 - native0), percent(tree1 - tree0), pids.size(),
              static_cast<double>(wakeups) / seconds, quietSeconds.size(), quietMedian,
              result ? result->dump().c_str() : "null");
  return result ? 0 : 1;
}
