// A launched pet host whose page has booted, for the tables of the pet
// panel: one per case, so each case starts from a fresh host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "unit/app/host_fixture.h"

namespace vobbin::test {

class PetHost {
 public:
  struct Options {
    std::vector<platform::Screen> screens{platform::Screen{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}}};
    std::vector<std::string> args;
    double scale = 1;
    // The other applications' windows.
    std::vector<platform::WindowEntry> windows;
    // Where the user put the paw once the page has booted (onto a surface
    // within 40 points, else left there); none leaves it where the launch put it.
    std::optional<Point> paw = Point{700, 300};
    // The user defaults at launch.
    Json defaults = Json::object();
  };
  PetHost() : PetHost(Options{}) {}
  explicit PetHost(Options options);

  PetPanel& cat() { return delegate->petPanel(); }
  platform::fake::FakeWebView& page();
  platform::fake::FakeWindow& window();
  void post(const Json& body) { page().postFromPage(body); }

  // Page coordinates of the panel to screen points and back.
  Point screenOf(Point pagePoint);
  Point pageOf(Point screenPoint);
  // The middle of the cat area.
  Point catCentre();

  // The user's pointer, in screen points; presses are 500 ms apart unless
  // `afterMs` says otherwise. True when the panel took the event.
  bool press(Point at, unsigned button = 1, bool control = false, uint32_t afterMs = 500);
  bool release(Point at, unsigned button = 1, bool control = false);
  bool dragTo(Point at);
  // One pointer step with the pointer at `at` (screen) and those buttons down.
  void step(Point at, unsigned buttons = 0);

  // Messages the pet page got since the last clear, and their types.
  std::vector<Json> received();
  std::vector<std::string> receivedTypes();
  std::vector<Json> receivedOf(const std::string& type);
  void clear() { page().scripts.clear(); }
  // Scripts the page was asked to run that are not messages.
  std::vector<std::string> scriptClicks();

  // Opens the wheel (session 1) and gives it this geometry, in page coordinates.
  void openWheel(Rect extent, Rect subject, std::vector<Rect> rects);
  static Json rectJson(const Rect& r);
  Json viewport();

  platform::fake::FakePlatform platform;
  TempDir dataDir;
  std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
  std::shared_ptr<PetDelegate> delegate;

 private:
  uint32_t clockMs_ = 10000;
};

}  // namespace vobbin::test
