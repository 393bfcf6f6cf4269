// A parametric cartoon cat drawn with cairo: one Pose and a few props per frame.
#pragma once

#include <cairo.h>

namespace frameart {

// Frame size in pixels: twice the pet page's 144 x 156 cat rectangle.
constexpr int kWidth = 288;
constexpr int kHeight = 312;
// The line the paws stand on.
constexpr double kGround = 300;

struct Pose {
  double lie = 0;                // 0 sitting upright .. 1 lying as a loaf
  double breath = 0;             // -1 .. 1
  double headX = 0, headY = 0;   // head offset in pixels
  double headTilt = 0;           // radians, positive tilts clockwise
  double faceX = 0, faceY = 0;   // head turn, -1 .. 1 (features slide across the face)
  double lookX = 0, lookY = 0;   // pupils, -1 .. 1
  double eyeOpen = 1;            // 0 closed .. 1 open
  bool happyEyes = false;        // closed upward arcs
  double mouthOpen = 0;          // 0 .. 1
  double tongue = 0;             // 0 .. 1
  double tail = 0;               // -1 .. 1 swing
  double tailTip = 0;            // -1 .. 1 flick of the tip
  double earLeft = 0, earRight = 0;  // 0 .. 1 twitch (ear folds back)
  double pawLeft = 0, pawRight = 0;  // 0 .. 1 front paw raised
  bool beckon = false;           // lucky-cat raised paw beside the head
  double beckonBend = 0;         // -1 .. 1 bend of the beckoning paw
};

struct Props {
  bool bed = false;
  double zPhase = -1;            // 0 .. 1 floating sleep letters; < 0 none
  int zLetters = 3;              // letters afloat, a third of a cycle apart
  bool bowl = false;
  double food = 0;               // 0 .. 1 left in the bowl
  bool laptop = false;
  double screenGlow = 0;         // 0 .. 1
  bool glasses = false;
  bool yarn = false;
  double yarnX = 0, yarnSpin = 0;
  bool lucky = false;            // red collar, bell and a gold coin
  double sparkle = 0;            // 0 .. 1
  bool butterfly = false;
  double butterflyX = 0, butterflyY = 0, butterflyFlap = 0;
};

// Clears the surface and draws one frame.
void drawFrame(cairo_t* cr, const Pose& pose, const Props& props);

}  // namespace frameart
