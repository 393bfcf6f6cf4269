// From Return in the chat page to the gateway's receipt of the request, over
// the real application: the page's chatSend, the bridge, the pet page's
// live-activity answer, the memory and the system prompt, the HTTP layer.
// Prints the median, minimum and maximum of N turns (default 20).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "e2e/pages/pages_rig.h"

using namespace std::chrono_literals;
using vobbin::e2e::Clock;
using vobbin::e2e::PagesRig;

namespace {

const char* kScript = R"(
window.VobbinBridge.post({type: "openChat"});
await new Promise((resolve) => setTimeout(resolve, 600000));
return {};
)";

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int warmups = 2;
  PagesRig rig(VOBBIN_APP);
  if (!rig.ready()) {
    std::fprintf(stderr, "rig not ready (certificates or openbox)\n");
    return 1;
  }
  if (!rig.launch(kScript, {{"EVOLINK_API_KEY", "sk-bench-0123456789"},
                            {"VOBBIN_GATEWAY_BASE_URL", rig.gateway().baseUrl()}})) {
    return 1;
  }
  auto chat = rig.waitForWindow("^和Vobbin聊天$", 30s);
  Display* display = XOpenDisplay(nullptr);
  if (!chat || !display) {
    std::fprintf(stderr, "no chat window or display\n%s", rig.standardError().c_str());
    return 1;
  }
  const KeyCode enter = XKeysymToKeycode(display, XK_Return);
  std::this_thread::sleep_for(2s);  // the page boots
  rig.activate(*chat);

  std::vector<double> millis;
  for (int i = 0; i < warmups + turns; ++i) {
    rig.type("message " + std::to_string(i + 1));
    std::this_thread::sleep_for(200ms);
    const size_t before = rig.gateway().count();
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(display, enter, True, 0);
    XTestFakeKeyEvent(display, enter, False, 0);
    XFlush(display);
    if (!PagesRig::waitUntil([&] { return rig.gateway().count() > before; }, 10s)) {
      std::fprintf(stderr, "turn %d never reached the gateway\n%s", i + 1, rig.standardError().c_str());
      return 1;
    }
    const auto received = rig.gateway().received().back().at;
    if (i >= warmups) millis.push_back(std::chrono::duration<double, std::milli>(received - pressed).count());
    std::this_thread::sleep_for(400ms);  // the reply is shown and stored
  }
  XCloseDisplay(display);

  std::vector<double> sorted = millis;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::printf("Return to gateway receipt over %zu turns: median %.1f ms, min %.1f ms, max %.1f ms\n", n, median,
              sorted.front(), sorted.back());
  return 0;
}
