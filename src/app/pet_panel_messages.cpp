// The pet page's messages about what the panel shows: the speech bubble, the
// drawn subject, animations, the presentation layout, the size and the menu
// wheel.
#include <algorithm>
#include <cmath>

#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/visibility.h"

namespace vobbin {

namespace {

constexpr double kViewportTolerance = 1.1;
constexpr size_t kWheelRectLimit = 8;
constexpr double kMinScale = 0.75;
constexpr double kMaxScale = 1.5;

// A number that is there and finite; anything else counts as absent.
std::optional<double> finiteNumber(const Json& object, std::string_view key) {
  auto value = readNumber(object, key);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

bool isNumberObject(const Json& value) {
  if (!value.is_object()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& member) { return member.is_number(); });
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Raised to the lower bound, then lowered to the upper one.
double clampUp(double value, double lo, double hi) { return std::min(std::max(value, lo), hi); }

}  // namespace

std::optional<Rect> readWheelRect(const Json* value) {
  if (!value || !isNumberObject(*value)) return std::nullopt;
  auto left = finiteNumber(*value, "left"), top = finiteNumber(*value, "top");
  auto width = finiteNumber(*value, "width"), height = finiteNumber(*value, "height");
  if (!left || !top || !width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;
  return Rect{*left, *top, *width, *height};
}

void PetPanel::addMessagesTo(MessageTable& table) {
  std::weak_ptr<PetPanel> self = weak_from_this();
  table["bubbleVisibility"] = handlerOf(self, &PetPanel::handleBubbleVisibility);
  table["subjectBounds"] = handlerOf(self, &PetPanel::handleSubjectBounds);
  table["animationActivity"] = handlerOf(self, &PetPanel::handleAnimationActivity);
  table["runPresentation"] = handlerOf(self, &PetPanel::handleRunPresentation);
  table["resizePet"] = handlerOf(self, &PetPanel::handleResizePet);
  table["wheelVisibility"] = handlerOf(self, &PetPanel::handleWheelVisibility);
  table["wheelGeometry"] = handlerOf(self, &PetPanel::handleWheelGeometry);
}

bool PetPanel::viewportMatches(const Json& body) const {
  auto width = finiteNumber(body, "viewportWidth"), height = finiteNumber(body, "viewportHeight");
  if (!width || !height) return false;
  Rect bounds = viewBounds();
  return std::fabs(*width - bounds.width()) < kViewportTolerance &&
         std::fabs(*height - bounds.height()) < kViewportTolerance;
}

void PetPanel::handleBubbleVisibility(const Json& body) {
  bubbleVisible_ = readBool(body, "visible").value_or(false);
  bubbleRect_ = bubbleVisible_ ? readWheelRect(member(body, "rect")) : std::nullopt;
  updateMousePassthrough(false);
}

void PetPanel::handleSubjectBounds(const Json& body) {
  if (!viewportMatches(body)) return;
  auto rect = readWheelRect(member(body, "rect"));
  if (!rect) return;
  Rect r = rect->intersection(viewBounds());
  if (r.isEmpty()) return;
  liveSubjectRect_ = r;
  liveSubjectScale_ = scale_;
  updateMousePassthrough(false);
}

void PetPanel::handleAnimationActivity(const Json& body) {
  auto active = readBool(body, "active");
  if (!active) return;
  animationActivity_ = *active;
  n().visibility.updatePresentationActivity();
}

void PetPanel::handleRunPresentation(const Json& body) {
  auto active = readBool(body, "active");
  if (!active) return;
  runPresentation_ = *active;
  n().visibility.updatePresentationActivity();
  if (*active) {
    presentationWidth_ = clampUp(finiteNumber(body, "width").value_or(480), 480, 640);
    presentationBottom_ = 48;
    presentationFootprint_ = CanvasFootprint{clampUp(finiteNumber(body, "hitWidth").value_or(288), 144, 640),
                                             clampUp(finiteNumber(body, "hitTop").value_or(-24), -132, 0),
                                             clampUp(finiteNumber(body, "hitBottom").value_or(0), 0, 48),
                                             clampUp(finiteNumber(body, "hitOffsetX").value_or(0), -160, 160)};
  } else {
    presentationWidth_ = 288;
    presentationBottom_ = 0;
  }
  resize(std::nullopt);
}

void PetPanel::handleResizePet(const Json& body) {
  auto scale = finiteNumber(body, "scale");
  if (!scale || *scale < kMinScale || *scale > kMaxScale) return;
  if (!panel_) return;
  // The paw stays where it is: taken at the old scale (the canvas hangs from
  // the panel's top, so the new scale in the old frame would move it).
  Point paw = wheelHome_ ? *wheelHome_ : pawPoint();
  scale_ = *scale;
  applySize(paw, false);
  updateMenuViewport();
}

void PetPanel::handleWheelVisibility(const Json& body) {
  auto visible = readBool(body, "visible");
  auto session = readInteger(body, "session");
  if (!visible || !session) return;
  if (*visible == wheelHome_.has_value()) return;  // already in that state
  if (*visible) {
    wheelHome_ = pawPoint();
    wheelSession_ = *session;
    resize(std::nullopt);
  } else {
    Point home = *wheelHome_;
    wheelHome_.reset();
    wheelSession_.reset();
    wheelExtent_.reset();
    wheelSubject_.reset();
    wheelHitRects_.clear();
    wheelPositionReady_ = false;
    resize(home);
  }
  updateMenuViewport();
}

void PetPanel::handleWheelGeometry(const Json& body) {
  if (!wheelHome_) return;
  auto session = readInteger(body, "session");
  if (!session || wheelSession_ != session) return;
  if (!viewportMatches(body)) return;
  auto extent = readWheelRect(member(body, "extent"));
  auto subject = readWheelRect(member(body, "subject"));
  if (!extent || !subject) return;
  const Json* rects = member(body, "rects");
  if (!rects || !rects->is_array() || rects->size() > kWheelRectLimit) return;
  if (!std::all_of(rects->begin(), rects->end(), isNumberObject)) return;

  wheelExtent_ = extent;
  wheelSubject_ = subject;
  wheelHitRects_.clear();
  Rect bounds = viewBounds();
  for (const Json& element : *rects) {
    auto r = readWheelRect(&element);
    if (!r) continue;
    Rect cut = r->intersection(bounds);
    if (!cut.isEmpty()) wheelHitRects_.push_back(cut);
  }
  updateMenuViewport();
  updateMousePassthrough(false);
  n().chat.syncChatWindow();
  if (!wheelPositionReady_) {
    wheelPositionReady_ = true;
    sendPet(Json{{"type", "wheelPositioned"}, {"session", *session}});
  }
}

}  // namespace vobbin
