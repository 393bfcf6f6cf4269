// Measures the CPU of the whole process tree (this program and its WebKit
// processes) while one panel shows a page and a 1/60 s common-mode timer
// polls the pointer, as the pet host does. Prints one line; not a test.
// Variants: "timer-only" ticks without polling, "no-timer" has no timer.
// Without any timer of ours, what the engine alone costs: "raf" runs an empty
// requestAnimationFrame loop; "swap FOLDER" swaps the view's one image
// through the PNG files of FOLDER at 12 a second, as the pet page plays a
// pack (every frame loaded and held first), but on the page's own timer.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "support/glib_spin.h"

namespace {

// utime + stime of one process, in clock ticks; -1 when unreadable.
long long processTicks(int pid, int* parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  long long ppid = 0, skip = 0, utime = 0, stime = 0;
  rest >> state >> ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;
  rest >> utime >> stime;
  if (parent) *parent = static_cast<int>(ppid);
  return utime + stime;
}

long long ownTicks() { return processTicks(getpid(), nullptr); }

long long treeTicks() {
  long long total = processTicks(getpid(), nullptr);
  DIR* proc = opendir("/proc");
  if (!proc) return total;
  while (dirent* entry = readdir(proc)) {
    int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    int parent = 0;
    long long ticks = processTicks(pid, &parent);
    if (ticks >= 0 && parent == getpid()) total += ticks;
  }
  closedir(proc);
  return total;
}

// The page's body: a still block, an empty frame loop, or a frame player.
std::string pageBody(const std::string& variant, const std::vector<std::string>& frames) {
  std::string box = "position:absolute;left:98px;top:194px;width:144px;height:156px;";
  if (variant == "swap") {
    std::string list;
    for (const auto& f : frames) list += (list.empty() ? "'" : ",'") + f + "'";
    return "<img id='f' style='" + box + "' src='frames/" + frames.front() + "'>"
           "<script>var names=[" + list + "],i=0,img=document.getElementById('f');"
           "var held=names.map(function(n){var m=new Image();m.src='frames/'+n;return m;});"
           "function step(){i=(i+1)%names.length;img.src='frames/'+names[i];setTimeout(step,83);}"
           "setTimeout(step,83);</script>";
  }
  std::string body = "<div style='" + box + "background:#c96'></div>";
  if (variant == "raf") body += "<script>(function f(){requestAnimationFrame(f);})();</script>";
  return body;
}

std::vector<std::string> pngFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vobbin;
  using namespace vobbin::platform;
  using vobbin::platform::gtk::testing::spinFor;
  // probe [seconds] [timer-only|no-timer|raf|swap FOLDER]
  double seconds = argc > 1 ? atof(argv[1]) : 10;
  std::string variant = argc > 2 ? argv[2] : "";
  std::vector<std::string> frames;
  if (variant == "swap") {
    frames = argc > 3 ? pngFiles(argv[3]) : std::vector<std::string>{};
    if (frames.empty()) {
      std::fprintf(stderr, "swap needs a folder of PNG frames\n");
      return 2;
    }
  }
  bool ownTimer = variant.empty() || variant == "timer-only";
  auto platform = gtk::makeGtkPlatform(1, argv);
  if (!platform) return 2;
  char dir[] = "/tmp/vobbin-idle-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::string page = std::string(dir) + "/index.html";
  if (variant == "swap") {
    std::string copy = std::string("cp -r '") + argv[3] + "' '" + dir + "/frames'";
    if (system(copy.c_str()) != 0) return 2;
  }
  // The page fits the view: an overflowing page keeps its scrollbars animating.
  std::ofstream(page) << "<!doctype html><html><body style='margin:0;overflow:hidden;background:transparent'>"
                      << pageBody(variant, frames) << "</body></html>";

  WindowOptions options;
  options.style = WindowStyle::Panel;
  options.contentRect = Rect{800, 24, 340, 365};
  auto panel = platform->makeWindow(options);
  WebViewConfiguration configuration;
  configuration.messageHandlerName = "native";
  configuration.onScriptMessage = [](const ScriptMessage&) {};
  configuration.drawsBackground = false;
  auto view = platform->makeWebView(configuration, Rect{0, 0, 340, 365});
  panel->setContentView(view);
  panel->setIgnoresMouseEvents(true);
  panel->orderFrontRegardless();
  view->loadFileUrl("file://" + page, dir);

  int ticks = 0;
  auto& queue = platform->dispatch().main();
  std::unique_ptr<Timer> timer;
  if (ownTimer) timer = queue.scheduleTimer(1.0 / 60, TimerMode::Common, [&] {
    ++ticks;
    if (variant == "timer-only") return;
    Point p = platform->pointer().location();
    panel->setIgnoresMouseEvents(!panel->frame().contains(p));
  });
  spinFor(3);  // page load and process start-up are not idle time
  long long before = treeTicks();
  long long ownBefore = ownTicks();
  double start = queue.uptime();
  int startTicks = ticks;
  spinFor(seconds);
  double elapsed = queue.uptime() - start;
  long long used = treeTicks() - before;
  long long own = ownTicks() - ownBefore;
  double cpu = 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  double ownCpu = 100.0 * static_cast<double>(own) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf("idle CPU of the process tree: %.2f%% of one core (this process %.2f%%) over %.1f s "
              "(%d timer ticks, %.1f Hz)\n",
              cpu, ownCpu, elapsed, ticks - startTicks, (ticks - startTicks) / elapsed);
  timer.reset();
  panel.reset();
  view.reset();
  std::string rm = std::string("rm -rf '") + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
