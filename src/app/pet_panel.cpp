// The pet panel: how it is made, where the paw stands, placement and sizing.
#include "app/pet_panel.h"

namespace vobbin {

namespace {
// The cat's canvas (144 x 156) sits 194 below the panel's top; its paw is at
// the canvas's bottom centre.
constexpr double kCanvasTop = 194;
constexpr double kCanvasHeight = 156;
}  // namespace

PetPanel::PetPanel(platform::Platform& platform, LazyServices& services) : platform_(platform), services_(services) {}

void PetPanel::makePanel() {
  platform::WindowOptions options;
  options.style = platform::WindowStyle::Panel;
  options.contentRect = Rect{0, 0, 340, 365};
  options.title = "Vobbin·视频动作版";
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
    setPaw(Point{defaults.doubleValue("windowPawX"), panel_->frame().minY() + petMetrics().pawInPanel.y});
  }
}

RoamPetMetrics PetPanel::petMetrics() const {
  RoamPetMetrics metrics;
  Rect frame = panel_ ? panel_->frame() : Rect{0, 0, 340, 365};
  metrics.pawInPanel = Point{frame.width() / 2, frame.height() - kCanvasTop - kCanvasHeight * scale_};
  metrics.visibleInPanel = Rect{0, 0, frame.width(), frame.height()};
  return metrics;
}

Point PetPanel::pawPoint() const {
  Point origin = panel_ ? panel_->frame().origin : Point{};
  Point paw = petMetrics().pawInPanel;
  return Point{origin.x + paw.x, origin.y + paw.y};
}

void PetPanel::setPaw(Point paw) {
  if (!panel_) return;
  Point inPanel = petMetrics().pawInPanel;
  panel_->setFrameOrigin(Point{paw.x - inPanel.x, paw.y - inPanel.y});
}

// Waiting for the placement rules: the panel stays where it was put.
void PetPanel::clampPosition() {}
void PetPanel::saveOrigin() {}
std::optional<platform::Screen> PetPanel::currentScreen(std::optional<Point>) const { return platform_.screens().main(); }
Size PetPanel::panelSize(bool) const { return Size{340, 365}; }
void PetPanel::fitWheel() {}
void PetPanel::resize(std::optional<Point>) {}
void PetPanel::updateMenuViewport() {}

void PetPanel::endPresentation() {
  runPresentation_ = false;
  animationActivity_ = false;
}

void PetPanel::setActivityForTesting(bool animationActivity, bool cursorTrackActive) {
  animationActivity_ = animationActivity;
  cursorTrackActive_ = cursorTrackActive;
}

}  // namespace vobbin
