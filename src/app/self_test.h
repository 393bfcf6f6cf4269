// Self-test mode: once the pet page is ready, run the script named after
// "--self-test" in it, print its result and quit.
#pragma once

#include <memory>
#include <optional>

#include "platform/platform.h"

namespace vobbin {

class PetPage;

class SelfTest : public std::enable_shared_from_this<SelfTest> {
 public:
  struct Neighbours {
    PetPage& page;
  };
  explicit SelfTest(platform::Platform& platform) : platform_(platform) {}
  void connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

  // Each time the pet page reports ready; the script is scheduled only once.
  void runSelfTestIfRequested();
  bool testStarted() const { return testStarted_; }

 private:
  platform::Platform& platform_;
  std::optional<Neighbours> neighbours_;
  bool testStarted_ = false;
};

}  // namespace vobbin
