/*
 * Builds a launched pet host for one test case and plays both the user and the page towards it.
 * The constructor fills the fake platform, starts the application, has the page report ready and
 * then clears the record of scripts. After that, pointer helpers send events to the panel in
 * screen points, and the message helpers read back what the page was sent since the last clear.
 */
#include "unit/app/pet_fixture.h"

namespace vobbin::test {

PetHost::PetHost(Options options) {
  // The folder, screens, windows, arguments and defaults all have to be in place before
  // prepareApplication and run, so that the launch sees them.
  platform.process.env["VOBBIN_TEST_DATA_DIR"] = dataDir.path();
  platform.screenList.screens = options.screens;
  platform.windows.windows = options.windows;
  for (auto& arg : options.args) platform.process.args.push_back(arg);
  platform.defaults.standardDomain->values = options.defaults;
  delegate = prepareApplication(platform, recordingServices(log));
  platform.app.run();
  post(Json{{"type", "ready"}});
  post(Json{{"type", "resizePet"}, {"scale", options.scale}});
  // The paw is placed after the resize, then snapped as if the user had just dropped it there.
  if (options.paw) {
    cat().setPaw(*options.paw);
    delegate->roaming().snapAfterDrop();
  }
  clear();
}

platform::fake::FakeWebView& PetHost::page() {
  return dynamic_cast<platform::fake::FakeWebView&>(*delegate->petPage().view());
}

platform::fake::FakeWindow& PetHost::window() {
  return dynamic_cast<platform::fake::FakeWindow&>(delegate->petPanel().panel());
}

// Page y grows downwards and screen y upwards, so y is measured from the frame's top edge. With
// minX 100 and maxY 500, page point 10, 20 is screen point 110, 480.
Point PetHost::screenOf(Point p) {
  Rect frame = window().frame();
  return Point{frame.minX() + p.x, frame.maxY() - p.y};
}

Point PetHost::pageOf(Point p) {
  Rect frame = window().frame();
  return Point{p.x - frame.minX(), frame.maxY() - p.y};
}

Point PetHost::catCentre() {
  Rect r = cat().catRect();
  return Point{r.minX() + r.width() / 2, r.minY() + r.height() / 2};
}

bool PetHost::press(Point at, unsigned button, bool control, uint32_t afterMs) {
  // The clock moves before the event is sent: the first press comes at 10500 by default, and its
  // release at 10520.
  clockMs_ += afterMs;
  return window().userPress(button, at, clockMs_, control);
}

bool PetHost::release(Point at, unsigned button, bool control) {
  clockMs_ += 20;
  return window().userRelease(button, at, clockMs_, control);
}

bool PetHost::dragTo(Point at) { return window().userMove(at, true); }

// Sets the pointer state first, because the update call is given no position.
void PetHost::step(Point at, unsigned buttons) {
  platform.pointerState.at = at;
  platform.pointerState.buttons = buttons;
  cat().updateMousePassthrough(false);
}

std::vector<Json> PetHost::received() { return page().received("VobbinHost"); }

std::vector<std::string> PetHost::receivedTypes() {
  std::vector<std::string> types;
  for (const auto& m : received()) types.push_back(m.value("type", ""));
  return types;
}

std::vector<Json> PetHost::receivedOf(const std::string& type) {
  std::vector<Json> out;
  for (auto& m : received()) {
    if (m.value("type", "") == type) out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> PetHost::scriptClicks() {
  std::vector<std::string> out;
  // Messages are scripts too, so clicks are picked out by the call they begin with.
  for (const auto& s : page().scripts) {
    if (s.rfind("document.elementFromPoint(", 0) == 0) out.push_back(s);
  }
  return out;
}

Json PetHost::rectJson(const Rect& r) {
  return Json{{"left", r.minX()}, {"top", r.minY()}, {"width", r.width()}, {"height", r.height()}};
}

Json PetHost::viewport() {
  Rect frame = window().frame();
  return Json{{"viewportWidth", frame.width()}, {"viewportHeight", frame.height()}};
}

// Visibility goes first and opens session 1; the geometry then names the same session and carries
// the current viewport size with its rectangles.
void PetHost::openWheel(Rect extent, Rect subject, std::vector<Rect> rects) {
  post(Json{{"type", "wheelVisibility"}, {"visible", true}, {"session", 1}});
  Json list = Json::array();
  for (const auto& r : rects) list.push_back(rectJson(r));
  Json body = viewport();
  body.update(Json{{"type", "wheelGeometry"}, {"session", 1}, {"extent", rectJson(extent)},
                   {"subject", rectJson(subject)}, {"rects", list}});
  post(body);
}

}  // namespace vobbin::test
