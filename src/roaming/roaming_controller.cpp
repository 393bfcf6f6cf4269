#include "roaming/roaming_controller.h"

namespace vobbin {

RoamingController::RoamingController() : engine_(std::random_device{}()) {}

RoamPlanner& RoamingController::roamPlanner() {
  // The planner lives inside the controller, so its random source never outlives it.
  if (!roamPlanner_) roamPlanner_ = std::make_unique<RoamPlanner>([this] { return nextRandom(); });
  return *roamPlanner_;
}

void RoamingController::queueTestChoices(const std::vector<double>& choices) {
  testRoamChoices_.insert(testRoamChoices_.end(), choices.begin(), choices.end());
}

double RoamingController::nextRandom() {
  if (!testRoamChoices_.empty()) {
    double value = testRoamChoices_.front();
    testRoamChoices_.erase(testRoamChoices_.begin());
    return value;
  }
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

// Waiting for the walks: nothing moves and nothing is asked of the host.
RoamAnswer RoamingController::refreshRoamSurfaces(const RoamScene&, bool) { return {}; }
RoamAnswer RoamingController::stepRoaming(const RoamScene&) { return {}; }
RoamAnswer RoamingController::anchorToBottom(const RoamScene&) { return {}; }
RoamAnswer RoamingController::settleDeferredReanchor(const RoamScene&) { return {}; }
RoamAnswer RoamingController::toggleRoam(const RoamScene&) { return {}; }
RoamAnswer RoamingController::roamNow(const RoamScene&) { return {}; }
RoamAnswer RoamingController::pageMessage(const std::string&, const Json&, const RoamScene&) { return {}; }
Json RoamingController::roamTestState(const RoamScene&) const { return Json{{"type", "roamTestState"}}; }
std::optional<RoamSurface> RoamingController::snapSurface(Point, double) const { return std::nullopt; }

void RoamingController::standOn(const RoamSurface& surface) { selectedSurface_ = surface; }

void RoamingController::userDropped(const std::optional<RoamSurface>& surface) {
  selectedSurface_ = surface;
  offEdgeByUser_ = !surface;
}

}  // namespace vobbin
