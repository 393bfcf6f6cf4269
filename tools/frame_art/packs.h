// The motion of every frame pack: one pose and set of props per file name.
#pragma once

#include <string>
#include <vector>

#include "cat_drawing.h"

namespace frameart {

struct Frame {
  std::string name;  // file name with extension
  Pose pose;
  Props props;
};

struct Pack {
  std::string dir;
  std::vector<Frame> frames;
};

// Every pack the store requires, in its order.
std::vector<Pack> allPacks();

}  // namespace frameart
