/*
 * Works out the pose and props of each frame from its index alone. allPacks calls one builder per
 * pack, and each builder loops over its frames, fills a Pose and, where needed, Props, and appends
 * them under a numbered file name. The curves come from small helpers and constant tables, with no
 * randomness and nothing carried from frame to frame, so a rerun gives the same packs. Many
 * periods divide the length of their clip, which lets the last frame run on into the first.
 */
#include "packs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace frameart {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One sine cycle per `period` frames, from -1 to 1. The phase counts whole cycles, not radians, so
// 0.25 starts at the peak.
double wave(double i, double period, double phase = 0) { return std::sin(2 * kPi * (i / period + phase)); }
double clamp01(double t) { return std::clamp(t, 0.0, 1.0); }
// Has no slope at either end, so a move starts and stops softly. Callers rely on the clamp:
// smooth((i - 20) / 60.0) stays 0 up to frame 20 and 1 from frame 80.
double smooth(double t) {
  t = clamp01(t);
  return t * t * (3 - 2 * t);
}
double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Pads with zeros to at least `digits` places: ("quiet-", 7, 3) gives quiet-007.png. A name over
// 63 characters would be cut, so prefixes must stay short.
std::string numbered(const char* prefix, int index, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%0*d.png", prefix, digits, index);
  return buffer;
}

// Eye openness of a quick blink starting at `start`.
double blink(int i, int start) {
  static const double shape[] = {0.55, 0.1, 0.0, 0.35, 0.8};
  int k = i - start;
  return k >= 0 && k < 5 ? shape[k] : 1.0;
}

// The most closed eye wins, so overlapping blinks do not reopen it early.
double blinks(int i, std::initializer_list<int> starts) {
  double open = 1.0;
  for (int s : starts) open = std::min(open, blink(i, s));
  return open;
}

// The resting cat's small moves. Each lasts kIdleGestureFrames frames, starts
// on the rest pose and leads back to it, so the pet page can hold the cat
// still on the first frame of any move and play the next one later.
constexpr int kIdleGestureFrames = 8;

enum class Gesture { Blink, DoubleBlink, EarLeft, EarRight, TailFlick, TailFlickBack, GlanceLeft, GlanceRight, Sigh, LookUp };

// Pose `k` (0 = the rest pose) of one move.
Pose gesturePose(Gesture gesture, int k) {
  // Each table has kIdleGestureFrames entries and begins with the rest value, 1 for an eye and 0
  // for an offset. `k` indexes them unchecked and must stay within 0 to 7, so a longer gesture
  // needs longer tables.
  static const double blinkEyes[] = {1, 0.55, 0.1, 0.0, 0.25, 0.55, 0.8, 0.95};
  static const double doubleBlinkEyes[] = {1, 0.3, 0.0, 0.5, 0.2, 0.0, 0.45, 0.85};
  static const double twitch[] = {0, 0.6, 1.0, 0.8, 0.5, 0.3, 0.15, 0.05};
  static const double glance[] = {0, 0.55, 0.95, 1.0, 1.0, 0.8, 0.4, 0.1};
  double bump = std::sin(kPi * k / kIdleGestureFrames);  // 0 at both ends
  Pose p;
  switch (gesture) {
    case Gesture::Blink: p.eyeOpen = blinkEyes[k]; break;
    case Gesture::DoubleBlink: p.eyeOpen = doubleBlinkEyes[k]; break;
    case Gesture::EarLeft: p.earLeft = twitch[k]; break;
    case Gesture::EarRight: p.earRight = twitch[k]; break;
    case Gesture::TailFlick:
    case Gesture::TailFlickBack:
      p.tail = (gesture == Gesture::TailFlick ? 0.7 : -0.7) * bump;
      // The tip runs a whole cycle during the tail's half cycle, so it swings both ways in a
      // single sweep.
      p.tailTip = 0.8 * std::sin(2 * kPi * k / kIdleGestureFrames);
      break;
    case Gesture::GlanceLeft:
    case Gesture::GlanceRight:
      p.lookX = (gesture == Gesture::GlanceLeft ? -0.9 : 0.9) * glance[k];
      p.faceX = 0.25 * p.lookX;
      break;
    case Gesture::Sigh:
      p.breath = bump;
      p.earLeft = p.earRight = 0.15 * bump;
      break;
    case Gesture::LookUp:
      p.lookY = -0.8 * glance[k];
      p.headY = -3 * bump;
      break;
  }
  return p;
}

Pack idlePack() {
  Pack pack{"idle-frames", {}};
  // The resting loop: 30 moves of 8 frames, blinks the most often.
  using G = Gesture;
  static const Gesture moves[] = {
      G::Blink, G::EarRight,  G::TailFlick,   G::Blink,     G::GlanceLeft, G::Sigh,     G::Blink,      G::TailFlickBack,
      G::EarLeft, G::DoubleBlink, G::GlanceRight, G::Sigh,  G::Blink,      G::LookUp,   G::TailFlick,  G::Blink,
      G::EarRight, G::Sigh,   G::GlanceLeft,  G::Blink,     G::TailFlickBack, G::DoubleBlink, G::EarLeft, G::Sigh,
      G::Blink,  G::GlanceRight, G::TailFlick, G::Blink,    G::LookUp,     G::Sigh};
  // Ties the table to the names quiet-000 to quiet-239: adding or dropping a move stops the build
  // until this count is changed too.
  static_assert(std::size(moves) * kIdleGestureFrames == 240);
  int i = 0;
  for (Gesture move : moves) {
    for (int k = 0; k < kIdleGestureFrames; ++k, ++i) {
      pack.frames.push_back({numbered("quiet-", i, 3), gesturePose(move, k), {}});
    }
  }
  // A slow blink: half-close, hold closed, open again.
  for (int i = 0; i < 20; ++i) {
    Pose p;
    p.breath = wave(i, 48);
    // The ramps join without a repeated step: frame 3 ends at 0.45, frame 4 goes on at 0.30, frame
    // 6 reaches 0, frame 12 starts at 0.1125 and frame 19 is back at 1.
    if (i < 4) {
      p.eyeOpen = lerp(1.0, 0.45, i / 3.0);
    } else if (i < 7) {
      p.eyeOpen = lerp(0.45, 0.0, (i - 3) / 3.0);
    } else if (i < 12) {
      p.eyeOpen = 0;
    } else if (i < 16) {
      p.eyeOpen = lerp(0.0, 0.45, (i - 11) / 4.0);
    } else {
      p.eyeOpen = lerp(0.45, 1.0, (i - 15) / 4.0);
    }
    pack.frames.push_back({numbered("quiet-blink-v5-", i, 3), p, {}});
  }
  // Looking up and following a butterfly; starts and ends looking ahead.
  for (int i = 0; i < 240; ++i) {
    double t = i / 240.0;
    // Both factors ease over 24 frames, so gaze is 0 on frames 0 and 239 and 1 from 24 to 215. The
    // head and eye offsets below are multiplied by it, which keeps the ends of the clip looking
    // ahead.
    double gaze = smooth(i / 24.0) * smooth((239 - i) / 24.0);
    Props props;
    props.butterfly = true;
    props.butterflyX = 144 + 104 * std::sin(2 * kPi * t * 2);
    // At gaze 0 the butterfly is at y -30; at full gaze it bobs between 26 and 70, so it flies in
    // and out as the cat looks up and down.
    props.butterflyY = lerp(-30, 48 + 22 * std::sin(2 * kPi * t * 4), gaze);
    props.butterflyFlap = i * 1.3;
    Pose p;
    double dx = (props.butterflyX - 144) / 104;
    p.breath = wave(i, 48);
    p.tail = 0.5 * wave(i, 80);
    p.lookX = dx * gaze;
    p.lookY = -0.9 * gaze;
    p.faceX = 0.6 * dx * gaze;
    p.faceY = -0.7 * gaze;
    p.headY = -5 * gaze;
    p.headTilt = 0.18 * dx * gaze;
    p.eyeOpen = blinks(i, {150});
    pack.frames.push_back({numbered("track-up-v20261026-", i, 3), p, props});
  }
  return pack;
}

Pack pronePack() {
  Pack pack{"prone-frames", {}};
  // Lying as a loaf, breathing slowly, now and then flicking the tail tip.
  for (int i = 0; i < 300; ++i) {
    Pose p;
    p.lie = 1;
    p.breath = wave(i, 60);
    // The cap keeps the eyes half shut, and a blink shows only where it is lower: its last value,
    // 0.8, becomes 0.65.
    p.eyeOpen = std::min(0.65, blinks(i, {50, 170, 260}));
    p.tail = 0.3 * wave(i, 150);
    // Both windows hold whole cycles of 10 frames, three and two, so the flick starts at 0 and has
    // come round to 0 when its window closes.
    if ((i >= 100 && i < 130) || (i >= 220 && i < 240)) p.tailTip = wave(i, 10);
    pack.frames.push_back({numbered("v20261022-breath-", i, 3), p, {}});
  }
  // Sitting down into the loaf.
  for (int i = 0; i < 100; ++i) {
    Pose p;
    double t = smooth(i / 60.0);
    p.lie = t;
    p.breath = wave(i, 48);
    p.eyeOpen = lerp(1.0, 0.65, t);
    p.headTilt = 0.06 * std::sin(kPi * clamp01(i / 60.0));
    pack.frames.push_back({numbered("v20261022-lie-down-", i, 3), p, {}});
  }
  // Getting up: eyes open, rise, a little stretch of the neck.
  for (int i = 0; i < 100; ++i) {
    Pose p;
    // Lies still through frame 20, while the eyes open, and is fully up from frame 80, so the neck
    // stretch from frame 70 overlaps the end of the rise.
    p.lie = 1 - smooth((i - 20) / 60.0);
    p.breath = wave(i, 48);
    p.eyeOpen = lerp(0.65, 1.0, clamp01(i / 20.0));
    p.headY = -6 * std::sin(kPi * clamp01((i - 70) / 25.0));
    pack.frames.push_back({numbered("v20261022-get-up-", i, 3), p, {}});
  }
  return pack;
}

Pack yarnPack() {
  Pack pack{"yarn-20261121-frames", {}};
  for (int i = 0; i < 100; ++i) {
    double s = wave(i, 100);
    Props props;
    props.yarn = true;
    props.yarnX = 144 + 92 * s;
    // The turn comes from the position, so the ball unrolls as it goes back: 4.6 at one end, 0 in
    // the middle, -4.6 at the other.
    props.yarnSpin = (props.yarnX - 144) / 20;
    Pose p;
    p.lie = 0.35;
    p.breath = wave(i, 25);
    p.lookX = s;
    p.lookY = 0.8;
    p.faceX = 0.5 * s;
    p.faceY = 0.4;
    p.headX = 8 * s;
    p.tail = wave(i, 25);
    // Bat at the ball when it reaches either side.
    p.pawLeft = 0.7 * clamp01(-s * 1.6 - 0.6);
    // A paw starts to lift when s passes 0.375 towards its side and reaches 0.7 at the far end;
    // the clamp holds the other paw at 0.
    p.pawRight = 0.7 * clamp01(s * 1.6 - 0.6);
    p.earLeft = p.earRight = 0.2;
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

Pack bedPack() {
  Pack pack{"bed-preview-20261108-frames", {}};
  // Asleep in the bed: 5 moves of 20 frames (as the resting loop, each starts
  // on the rest pose and leads back to it): a breath, mostly with a "z"
  // rising, once with an ear twitch, once with a sweep of the tail.
  constexpr int kSleepGestureFrames = 20;
  for (int i = 0; i < 100; ++i) {
    int move = i / kSleepGestureFrames, k = i % kSleepGestureFrames;
    double bump = std::sin(kPi * k / kSleepGestureFrames);
    Props props;
    props.bed = true;
    Pose p;
    p.lie = 1;
    p.eyeOpen = 0;
    p.breath = bump;
    if (move != 1 && move != 3) {
      props.zPhase = static_cast<double>(k) / kSleepGestureFrames;
      props.zLetters = 1;
    }
    if (move == 1 && k >= 6 && k < 10) p.earLeft = 0.8;
    if (move == 3) p.tail = 0.3 * bump;
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

Pack wakePack() {
  Pack pack{"wake-preview-20261109-frames", {}};
  for (int i = 0; i < 100; ++i) {
    Props props;
    props.bed = true;
    Pose p;
    p.lie = 1;
    p.breath = wave(i, 50);
    if (i < 20) {
      p.eyeOpen = 0;
      props.zPhase = i / 40.0;
    } else if (i < 40) {
      static const double flutter[] = {0, 0.1, 0.2, 0.3, 0.2, 0.1, 0, 0.15, 0.3, 0.45, 0.6,
                                       0.6, 0.4, 0.2, 0.4, 0.55, 0.65, 0.7, 0.75, 0.8};
      // One entry per frame of this stage, so its length and the table's must change together.
      p.eyeOpen = flutter[i - 20];
    } else if (i < 65) {
      double yawn = std::sin(kPi * (i - 40) / 25.0);
      p.eyeOpen = 0;
      p.mouthOpen = yawn;
      p.headY = -8 * yawn;
      p.headTilt = 0.05 * yawn;
      p.earLeft = p.earRight = 0.5 * yawn;
    } else if (i < 85) {
      double t = smooth((i - 65) / 20.0);
      // Rises only halfway. By frame 84 t is 0.99, so the 0.5 held in the last stage follows
      // without a visible step.
      p.lie = 1 - 0.5 * t;
      p.eyeOpen = lerp(0.3, 1.0, t);
      p.pawLeft = 0.5 * std::sin(kPi * (i - 65) / 20.0);
    } else {
      p.lie = 0.5;
      p.lookX = 0.7 * std::sin(2 * kPi * (i - 85) / 15.0);
      p.faceX = 0.4 * p.lookX;
    }
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

Pack mealPack() {
  Pack pack{"meal-20261114-frames", {}};
  for (int i = 0; i < 500; ++i) {
    Props props;
    props.bowl = true;
    // Runs out at frame 440, while the head is coming up from the ninth and last bite.
    props.food = 1 - clamp01(i / 440.0);
    Pose p;
    p.breath = wave(i, 48);
    if (i < 450) {
      // Head down into the bowl, chew, come up, swallow.
      int c = i % 50;
      // How far the head is into the bowl, from 0 to 1; head, face, gaze and eyelids all follow
      // it. Each round of 50 frames ends at 0, so the next one starts without a jump.
      double down;
      if (c < 10) {
        down = smooth(c / 10.0);
      } else if (c < 35) {
        down = 1;
      } else if (c < 45) {
        down = 1 - smooth((c - 35) / 10.0);
      } else {
        down = 0;
      }
      p.headY = 42 * down;
      p.faceY = 0.8 * down;
      p.lookY = 0.9 * down;
      p.eyeOpen = lerp(1.0, 0.4, down);
      // Chewing moves between 0 and 0.5 and swallowing between 0 and 0.3; the mouth is shut while
      // the head travels.
      p.mouthOpen = c >= 10 && c < 35 ? 0.25 + 0.25 * wave(c, 6) : (c >= 45 ? 0.15 * (1 + wave(c, 4)) : 0);
      p.tail = 0.3 * wave(i, 100);
    } else {
      // Licking the lips, content.
      p.happyEyes = true;
      p.tongue = i < 486 ? 0.5 + 0.5 * wave(i - 450, 12) : 0;
      p.tail = 0.6 * wave(i, 25);
    }
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

Pack officePack() {
  Pack pack{"office-20261119-frames", {}};
  for (int i = 0; i < 100; ++i) {
    Props props;
    props.laptop = true;
    props.glasses = true;
    props.screenGlow = 0.8 + 0.2 * wave(i, 20);
    Pose p;
    p.breath = wave(i, 50);
    p.lookY = 0.7;
    p.faceY = 0.3;
    p.eyeOpen = std::min(0.85, blinks(i, {50}));
    p.headY = 2 * wave(i, 25);
    bool pause = i >= 70 && i < 86;
    double typing = pause ? 0 : wave(i, 6);
    // The positive half of the wave lifts the left paw and the negative half the right, so they
    // tap in turn between 0.3 and 0.4. In the pause both stay at 0.3.
    p.pawLeft = 0.3 + 0.1 * std::max(0.0, typing);
    p.pawRight = 0.3 + 0.1 * std::max(0.0, -typing);
    if (pause) p.headTilt = 0.08 * std::sin(kPi * (i - 70) / 16.0);
    p.tail = 0.3 * wave(i, 50);
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

Pack luckyPack() {
  Pack pack{"lucky-cat-20261203-frames", {}};
  for (int i = 0; i < 60; ++i) {
    Props props;
    props.lucky = true;
    props.sparkle = std::max(0.0, wave(i, 60));
    Pose p;
    p.beckon = true;
    p.beckonBend = wave(i, 30);
    p.happyEyes = true;
    p.pawLeft = 0.55;
    p.breath = wave(i, 30);
    p.tail = 0.4 * wave(i, 60);
    pack.frames.push_back({numbered("", i, 6), p, props});
  }
  return pack;
}

// Head-tracking grids: index = row * 15 + column; the column runs left to
// right, the row top to bottom; the middle cell looks straight ahead.
Pack headTrackPack(const std::string& dir, int rows, double lie) {
  Pack pack{dir, {}};
  const int columns = 15;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      double dx = (c - (columns - 1) / 2.0) / ((columns - 1) / 2.0);
      // Runs from -1 to 1 like dx. `rows` must be above 1, or this divides by zero, and odd to
      // have a middle cell: index 112 with 15 rows, 97 with 13.
      double dy = (r - (rows - 1) / 2.0) / ((rows - 1) / 2.0);
      Pose p;
      p.lie = lie;
      p.headX = 10 * dx;
      p.headY = 6 * dy;
      p.faceX = dx;
      p.faceY = dy;
      p.lookX = dx;
      p.lookY = dy;
      p.headTilt = 0.1 * dx;
      pack.frames.push_back({numbered("", r * columns + c, 4), p, {}});
    }
  }
  return pack;
}

}  // namespace

std::vector<Pack> allPacks() {
  std::vector<Pack> packs;
  packs.push_back(idlePack());
  packs.push_back(pronePack());
  packs.push_back(yarnPack());
  packs.push_back(bedPack());
  packs.push_back(wakePack());
  packs.push_back(mealPack());
  packs.push_back(officePack());
  packs.push_back(luckyPack());
  packs.push_back(headTrackPack("head-track-stand-20261204-frames", 15, 0));
  packs.push_back(headTrackPack("head-track-prone-20261205-frames", 13, 1));
  return packs;
}

}  // namespace frameart
