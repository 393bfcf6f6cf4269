// The pet panel: how it is made, where the paw stands, placement and sizing.
#include "app/pet_panel.h"

#include <algorithm>
#include <cmath>

#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/pet_roaming.h"

namespace vobbin {

namespace {
// The cat's canvas (144 x 156 at scale 1) sits 194 below the panel's top at
// every scale; its paw is at the canvas's bottom centre. The visible pet is
// at least 288 wide and 180 high.
constexpr double kCanvasTop = 194;
constexpr double kCanvasWidth = 144;
constexpr double kCanvasHeight = 156;
constexpr double kVisibleWidth = 288;
constexpr double kVisibleHeight = 180;
// The panel's room around the canvas: normal, presenting, with the wheel open.
constexpr double kPanelBaseWidth = 340;
constexpr double kWheelPanelWidth = 1080;
constexpr double kWheelExtraHeight = 230;
constexpr double kContentWidth = 480;
constexpr double kPanelMargin = 24;
constexpr double kPanelBelowCanvas = 209;
constexpr double kBottomRoom = 48;
constexpr const char* kPanelTitle = "Vobbin·视频动作版";

Point plus(Point a, Point b) { return Point{a.x + b.x, a.y + b.y}; }

double overlapArea(const Rect& a, const Rect& b) {
  double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  return std::max(w, 0.0) * std::max(h, 0.0);
}

// The least shift that brings [lo, hi] inside [min, max]; centred on it when wider.
double leastShift(double lo, double hi, double min, double max) {
  double dl = min - lo, dr = max - hi;
  if (dr < dl) return (dl + dr) / 2;
  if (dl >= 0) return dl;
  if (dr < 0) return dr;
  return 0;
}

}  // namespace

// ---- CanvasFootprint ----

Rect CanvasFootprint::hitRect(double panelWidth, double buttonTop, double s) const {
  return Rect{(panelWidth - width * s) / 2 + offsetX * s, buttonTop + top * s, width * s,
              (kCanvasHeight - top + bottom) * s};
}

Rect CanvasFootprint::visibleRect(double panelWidth, double pawY, double s) const {
  double w = std::max(width, kVisibleWidth) * s;
  return Rect{(panelWidth - w) / 2 + offsetX * s, pawY - bottom * s, w,
              std::max(kCanvasHeight - top, kVisibleHeight) * s + bottom * s};
}

double CanvasFootprint::topReach(double s) const { return s * std::max(kCanvasHeight - top, kVisibleHeight); }

// ---- the panel ----

PetPanel::PetPanel(platform::Platform& platform, LazyServices& services) : platform_(platform), services_(services) {}

void PetPanel::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

void PetPanel::makePanel() {
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Panel;
  options.contentRect = Rect{0, 0, 340, 365};
  options.title = kPanelTitle;
  options.floating = true;
  options.allWorkspaces = true;
  options.skipTaskbar = true;
  options.closable = false;
  options.miniaturizable = false;
  options.resizable = false;
  panel_ = platform_.makeWindow(options);
  panel_->setAcceptsMouseMovedEvents(false);
  panel_->setIgnoresMouseEvents(true);
}

void PetPanel::setPage(std::shared_ptr<platform::WebView> view) {
  catRect_ = Rect{98, 194, 144, 156};
  panel_->setContentView(std::move(view));
  std::weak_ptr<PetPanel> weak = weak_from_this();
  panel_->setPointerHandler([weak](const platform::PointerEvent& event) {
    auto self = weak.lock();
    return self ? self->handlePointer(event) : false;
  });
}

void PetPanel::restorePosition() {
  auto& defaults = services_.preferences();
  if (defaults.hasObject("windowOriginX")) {
    panel_->setFrameOrigin(Point{defaults.doubleValue("windowOriginX"), defaults.doubleValue("windowOriginY")});
  } else if (auto screen = platform_.screens().main()) {
    const Rect& visible = screen->visibleFrame;
    panel_->setFrameOrigin(Point{visible.maxX() - 360, visible.minY() + 24});
  }
  if (defaults.hasObject("windowPawX")) {
    // The stored y is the origin of a normal-size panel at the scale of the
    // save; the paw sits that panel's paw height above it. At the launch's
    // scale this is exact when it matches the save's, and within a snap's
    // reach otherwise (the stored keys carry no scale).
    Size normal = panelSize(false);
    double pawHeight = normal.height - kCanvasTop - kCanvasHeight * scale_;
    setPaw(Point{defaults.doubleValue("windowPawX"), defaults.doubleValue("windowOriginY") + pawHeight});
  }
}

CanvasFootprint PetPanel::footprint() const { return runPresentation_ ? presentationFootprint_ : CanvasFootprint{}; }

RoamPetMetrics PetPanel::petMetrics() const {
  Rect frame = panel_ ? panel_->frame() : Rect{0, 0, 340, 365};
  double w = frame.width(), h = frame.height(), s = scale_;
  CanvasFootprint f = footprint();
  RoamPetMetrics metrics;
  metrics.pawInPanel = Point{w / 2, h - kCanvasTop - kCanvasHeight * s};
  metrics.visibleInPanel = f.visibleRect(w, metrics.pawInPanel.y, s);
  metrics.topReach = f.topReach(s);
  metrics.runHalfWidth = kCanvasWidth * s;
  return metrics;
}

Point PetPanel::pawPoint() const {
  Point origin = panel_ ? panel_->frame().origin : Point{};
  return plus(origin, petMetrics().pawInPanel);
}

Rect PetPanel::viewBounds() const {
  Rect frame = panel_ ? panel_->frame() : Rect{};
  return Rect{0, 0, frame.width(), frame.height()};
}

Size PetPanel::panelSize(bool wheel) const {
  double s = scale_;
  double content = kContentWidth;
  double height = (kCanvasHeight + kBottomRoom) * s + kPanelBelowCanvas;
  if (runPresentation_) {
    content = std::max(presentationWidth_, kContentWidth);
    height = (std::max(presentationBottom_, kBottomRoom) + kCanvasHeight) * s + kPanelBelowCanvas;
  }
  double base = kPanelBaseWidth;
  if (wheel) {
    base = kWheelPanelWidth;
    height += kWheelExtraHeight;
  }
  return Size{std::max(base, s * content + kPanelMargin), height};
}

void PetPanel::setOrigin(Point origin) {
  if (panel_->frame().origin != origin) panel_->setFrameOrigin(origin);
}

void PetPanel::setPaw(Point paw) {
  if (!panel_) return;
  auto screen = currentScreen();
  if (!screen) return;
  RoamPetMetrics metrics = petMetrics();
  setOrigin(RoamGeometry::clampVisible(RoamGeometry::originForPaw(paw, metrics), screen->visibleFrame, metrics));
  n().chat.syncChatWindow();
}

void PetPanel::clampPosition() {
  if (wheelHome_) {
    fitWheel();
    return;
  }
  if (!panel_) return;
  auto screen = currentScreen();
  if (!screen) return;
  setOrigin(RoamGeometry::clampVisible(panel_->frame().origin, screen->visibleFrame, petMetrics()));
  n().chat.syncChatWindow();
}

void PetPanel::saveOrigin() {
  if (!panel_) return;
  Point paw = wheelHome_ ? *wheelHome_ : pawPoint();
  Size normal = panelSize(false);
  // One write of the three: a walk's end would otherwise sync the file three times.
  services_.preferences().setValues(Json{{"windowOriginX", paw.x - normal.width / 2},
                                         {"windowOriginY", paw.y - (normal.height - kCanvasTop - kCanvasHeight * scale_)},
                                         {"windowPawX", paw.x}});
}

std::optional<platform::Screen> PetPanel::currentScreen(std::optional<Point> at) const {
  Point point = at ? *at : wheelHome_ ? *wheelHome_ : pawPoint();
  auto screens = platform_.screens().all();
  for (const auto& screen : screens) {
    if (screen.frame.contains(point)) return screen;
  }
  if (screens.empty()) return platform_.screens().main();
  Rect frame = panel_ ? panel_->frame() : Rect{};
  const platform::Screen* best = &screens.front();
  double bestArea = overlapArea(best->visibleFrame, frame);
  for (const auto& screen : screens) {
    double area = overlapArea(screen.visibleFrame, frame);
    if (area > bestArea) {
      best = &screen;
      bestArea = area;
    }
  }
  return *best;
}

void PetPanel::fitWheel() {
  if (!panel_ || !wheelHome_ || !wheelExtent_) return;
  auto screen = currentScreen(*wheelHome_);
  if (!screen) return;
  Point origin = RoamGeometry::originForPaw(*wheelHome_, petMetrics());
  const Rect& extent = *wheelExtent_;
  double height = panel_->frame().height();
  Rect onScreen{origin.x + extent.minX(), origin.y + height - extent.maxY(), extent.width(), extent.height()};
  const Rect& visible = screen->visibleFrame;
  Point fitted{origin.x + leastShift(onScreen.minX(), onScreen.maxX(), visible.minX(), visible.maxX()),
               origin.y + leastShift(onScreen.minY(), onScreen.maxY(), visible.minY(), visible.maxY())};
  if (fitted == panel_->frame().origin) return;
  panel_->setFrameOrigin(fitted);
  n().chat.syncChatWindow();
}

void PetPanel::resize(std::optional<Point> restoring) {
  if (!panel_) return;
  applySize(restoring ? *restoring : wheelHome_ ? *wheelHome_ : pawPoint(), restoring.has_value());
}

void PetPanel::applySize(Point paw, bool restored) {
  auto screen = currentScreen(paw);
  double s = scale_;
  double oldWidth = panel_->frame().width();
  Size size = panelSize(wheelHome_.has_value());
  panel_->setFrame(Rect{paw.x - size.width / 2, paw.y - (size.height - kCanvasTop - kCanvasHeight * s), size.width,
                        size.height});
  catRect_ = footprint().hitRect(size.width, kCanvasTop, s);
  if (liveSubjectRect_) {
    if (std::fabs(s - liveSubjectScale_) < 0.001) {
      Rect moved = *liveSubjectRect_;
      moved.origin.x += (size.width - oldWidth) / 2;
      Rect cut = moved.intersection(viewBounds());
      if (cut.isEmpty()) {
        liveSubjectRect_.reset();
      } else {
        liveSubjectRect_ = cut;
      }
    } else {
      liveSubjectRect_.reset();
    }
  }
  if (!wheelHome_) {
    if (screen) setOrigin(RoamGeometry::clampVisible(panel_->frame().origin, screen->visibleFrame, petMetrics()));
    n().roaming.petResized(!restored);
  } else {
    fitWheel();
  }
  n().chat.syncChatWindow();
  updateMousePassthrough(false);
}

void PetPanel::updateMenuViewport() {
  if (!panel_ || !n().page.isReady()) return;
  auto screen = currentScreen();
  if (!screen) return;
  fitWheel();
  lastViewportScreen_ = screen->visibleFrame;
  auto viewport = viewportOf(panel_->frame(), screen->visibleFrame);
  if (!viewport || lastMenuViewport_ == viewport) return;
  lastMenuViewport_ = viewport;
  sendPet(Json{{"type", "menuViewport"},
               {"bounds",
                {{"left", viewport->minX()},
                 {"top", viewport->minY()},
                 {"right", viewport->maxX()},
                 {"bottom", viewport->maxY()}}}});
}

std::optional<Rect> PetPanel::viewportOf(const Rect& frame, const Rect& visibleFrame) {
  Rect v = frame.intersection(visibleFrame);
  if (v.isEmpty()) return std::nullopt;
  return Rect{v.minX() - frame.minX(), frame.maxY() - v.maxY(), v.width(), v.height()};
}

void PetPanel::sendPet(const Json& message) const { n().page.sendPet(message); }

double PetPanel::now() const { return platform_.dispatch().main().uptime(); }

void PetPanel::endPresentation() {
  runPresentation_ = false;
  animationActivity_ = false;
}

void PetPanel::setActivityForTesting(bool animationActivity, bool cursorTrackActive) {
  animationActivity_ = animationActivity;
  cursorTrackActive_ = cursorTrackActive;
}

}  // namespace vobbin
