/*
 * Draws one frame of the cat by painting layers from back to front, so later shapes cover earlier
 * ones. drawFrame clears the surface, then paints the shadow, body, head, paws and props, turning
 * Pose and Props values into pixel positions; `lie` blends the sitting layout into the lying one
 * through lerp. Positions are in frame pixels with y growing downwards and x = 144 as the middle,
 * except where a helper moves the origin. The helpers share one cairo context and leave colour and
 * line settings changed, so code that strokes sets its own colour and width first.
 */
#include "cat_drawing.h"

#include <algorithm>
#include <cmath>

namespace frameart {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Components run from 0 to 1, as cairo takes them, not from 0 to 255.
struct Rgb {
  double r, g, b;
};

constexpr Rgb kOutline{0.29, 0.21, 0.15};
constexpr Rgb kFur{0.95, 0.65, 0.35};
constexpr Rgb kStripe{0.85, 0.50, 0.20};
constexpr Rgb kCream{1.0, 0.96, 0.91};
constexpr Rgb kPink{0.95, 0.55, 0.60};
constexpr Rgb kEye{0.18, 0.16, 0.15};
constexpr Rgb kMouth{0.55, 0.18, 0.20};

// `t` is not clamped, so a value outside 0 to 1 runs past the ends. lerp(126, 200, 0.5) gives 163.
double lerp(double a, double b, double t) { return a + (b - a) * t; }

void setColor(cairo_t* cr, Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Adds a unit circle to the path under a stretched matrix. The matrix is restored before anyone
// strokes, so the outline keeps an even width instead of being stretched too. Both radii must be
// non-zero, since cairo rejects a scale of 0 and puts the context into an error state. The
// existing path is kept, so several ellipses can be filled together.
void ellipsePath(cairo_t* cr, double cx, double cy, double rx, double ry, double angle = 0) {
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, angle);
  cairo_scale(cr, rx, ry);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(cr);
  cairo_restore(cr);
}

// Fills the current path and outlines it.
void fillOutlined(cairo_t* cr, Rgb fill, double width = 3) {
  // The fill keeps the path for the outline, and the stroke then uses it up, so the next shape
  // starts from an empty path.
  setColor(cr, fill);
  cairo_fill_preserve(cr);
  setColor(cr, kOutline);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry, Rgb fill, double angle = 0) {
  ellipsePath(cr, cx, cy, rx, ry, angle);
  fillOutlined(cr, fill);
}

// A thick furry stroke (legs, tail) with an outline.
void limb(cairo_t* cr, double width) {
  // The outline is the same stroke drawn first and 6 wider, which leaves a 3 pixel edge on both
  // sides: a width of 16 gives 22 under 16. The caller must have built the path already.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  setColor(cr, kOutline);
  cairo_set_line_width(cr, width + 6);
  cairo_stroke_preserve(cr);
  setColor(cr, kFur);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
}

void drawTail(cairo_t* cr, const Pose& p) {
  double swing = p.tail;
  // The root of the tail slides from (188, 276) when sitting to (226, 286) when lying, but the
  // curve below switches between two shapes at 0.5 instead of blending.
  cairo_move_to(cr, lerp(188, 226, p.lie), kGround - lerp(24, 14, p.lie));
  if (p.lie < 0.5) {
    // The end point moves most and the second control point less, so the tail bends as it swings.
    // With `swing` from -1 to 1 the tip runs from x = 216 to 260.
    cairo_curve_to(cr, 246, kGround - 10, 262 + 8 * swing, kGround - 60, 238 + 22 * swing,
                   kGround - 110 - 6 * p.tailTip);
  } else {
    // Lying: the tail lies along the ground and curls to the front.
    cairo_curve_to(cr, 262, kGround - 8, 258 + 6 * swing, kGround + 2, 214 + 10 * swing,
                   kGround - 4 - 10 * std::max(0.0, p.tailTip));
  }
  limb(cr, 16);
}

// Called twice per frame: the cushion goes behind the cat and the rim in front of it, so the cat
// seems to lie inside.
void drawBed(cairo_t* cr, bool front) {
  const Rgb rim{0.55, 0.36, 0.52};
  const Rgb cushion{0.78, 0.62, 0.80};
  if (!front) {
    ellipse(cr, 144, kGround - 14, 134, 34, cushion);
    return;
  }
  // The front rim covers the lower body.
  cairo_move_to(cr, 12, kGround - 26);
  cairo_curve_to(cr, 30, kGround + 14, 258, kGround + 14, 276, kGround - 26);
  cairo_line_to(cr, 276, kGround - 6);
  cairo_curve_to(cr, 250, kGround + 10, 38, kGround + 10, 12, kGround - 6);
  cairo_close_path(cr);
  fillOutlined(cr, rim);
}

void drawYarn(cairo_t* cr, const Props& props) {
  const double r = 20;
  // The centre is one radius above the ground line, at y = 280, so the ball rests on it.
  double cx = props.yarnX, cy = kGround - r;
  // The loose thread trails behind the ball.
  cairo_move_to(cr, cx - r * 0.6, cy + r * 0.8);
  cairo_curve_to(cr, cx - 40, kGround + 4, cx - 60, kGround - 12, cx - 80, kGround - 2);
  setColor(cr, {0.80, 0.20, 0.25});
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);
  ellipse(cr, cx, cy, r, r, {0.90, 0.30, 0.35});
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  // Only the strands turn with `yarnSpin`, in radians about the ball's centre; the ball and the
  // loose thread stay upright.
  cairo_rotate(cr, props.yarnSpin);
  setColor(cr, {0.70, 0.15, 0.20});
  cairo_set_line_width(cr, 2);
  for (int i = -1; i <= 1; ++i) {
    cairo_move_to(cr, -r * 0.8, i * 8.0 - 4);
    cairo_curve_to(cr, -6, i * 8.0 + 6, 6, i * 8.0 - 10, r * 0.8, i * 8.0);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

void drawBowl(cairo_t* cr, const Props& props) {
  const double top = kGround - 34;
  // The heap is centred on the bowl's rim at y = 266, and the bowl painted afterwards hides its
  // lower half. Its height above the rim goes from about 6 to 22 pixels as `food` reaches 1; a
  // nearly empty bowl skips it.
  if (props.food > 0.02) {
    ellipsePath(cr, 144, top, 52, 6 + 16 * props.food);
    fillOutlined(cr, {0.72, 0.45, 0.25}, 2);
    setColor(cr, {0.58, 0.33, 0.16});
    for (int i = 0; i < 6; ++i) {
      // The pieces ride up with the heap by as much as 6 pixels, and every second one sits 4 lower
      // so that they don't form a straight row.
      cairo_arc(cr, 112 + i * 13.0, top - 6 * props.food + (i % 2) * 4, 3, 0, 2 * kPi);
      cairo_fill(cr);
    }
  }
  cairo_move_to(cr, 84, top);
  cairo_line_to(cr, 204, top);
  cairo_curve_to(cr, 200, kGround + 2, 88, kGround + 2, 84, top);
  cairo_close_path(cr);
  fillOutlined(cr, {0.35, 0.58, 0.85});
  setColor(cr, {1, 1, 1}, 0.7);
  cairo_arc(cr, 144, kGround - 18, 6, 0, 2 * kPi);
  cairo_fill(cr);
}

void drawLaptop(cairo_t* cr, const Props& props) {
  // The lid, seen from behind, and the base in front of the paws.
  cairo_move_to(cr, 82, kGround - 26);
  cairo_line_to(cr, 92, kGround - 96);
  cairo_line_to(cr, 196, kGround - 96);
  cairo_line_to(cr, 206, kGround - 26);
  cairo_close_path(cr);
  fillOutlined(cr, {0.62, 0.66, 0.72});
  setColor(cr, {1, 1, 1}, 0.85);
  cairo_arc(cr, 144, kGround - 62, 9, 0, 2 * kPi);
  cairo_fill(cr);
  // The glow is a see-through shape rising from the lid's top edge and narrowing from 104 to 64
  // pixels, with an opacity of at most 0.35 for a `screenGlow` of 1.
  if (props.screenGlow > 0) {
    setColor(cr, {0.6, 0.85, 1.0}, 0.35 * props.screenGlow);
    cairo_move_to(cr, 92, kGround - 96);
    cairo_line_to(cr, 196, kGround - 96);
    cairo_line_to(cr, 176, kGround - 150);
    cairo_line_to(cr, 112, kGround - 150);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_rectangle(cr, 70, kGround - 28, 148, 16);
  fillOutlined(cr, {0.50, 0.54, 0.60});
}

void drawCoin(cairo_t* cr, const Props& props) {
  ellipse(cr, 144, kGround - 60, 26, 34, {0.98, 0.80, 0.25});
  setColor(cr, {0.80, 0.55, 0.10});
  cairo_set_line_width(cr, 2.5);
  for (int i = -1; i <= 1; ++i) {
    cairo_move_to(cr, 130, kGround - 60 + i * 12.0);
    cairo_line_to(cr, 158, kGround - 60 + i * 12.0);
  }
  cairo_stroke(cr);
  if (props.sparkle > 0) {
    // The star grows from 4 to 12 pixels per arm while its opacity rises with the same value. The
    // points between the arms lie at a quarter of the arm length, which makes it four-pointed.
    double s = 4 + 8 * props.sparkle;
    cairo_save(cr);
    cairo_translate(cr, 166, kGround - 88);
    setColor(cr, {1, 1, 0.85}, props.sparkle);
    cairo_move_to(cr, 0, -s);
    cairo_line_to(cr, s * 0.25, -s * 0.25);
    cairo_line_to(cr, s, 0);
    cairo_line_to(cr, s * 0.25, s * 0.25);
    cairo_line_to(cr, 0, s);
    cairo_line_to(cr, -s * 0.25, s * 0.25);
    cairo_line_to(cr, -s, 0);
    cairo_line_to(cr, -s * 0.25, -s * 0.25);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_restore(cr);
  }
}

void drawButterfly(cairo_t* cr, const Props& props) {
  cairo_save(cr);
  cairo_translate(cr, props.butterflyX, props.butterflyY);
  // The wings narrow to 0.3 of their spread but don't vanish. Because of fabs, one full beat takes
  // pi of `butterflyFlap`, not two pi.
  double open = 0.3 + 0.7 * std::fabs(std::cos(props.butterflyFlap));
  const Rgb wing{0.55, 0.75, 0.98};
  for (int side = -1; side <= 1; side += 2) {
    ellipsePath(cr, side * 8 * open, -4, 8 * open + 1, 9, side * 0.5);
    fillOutlined(cr, wing, 1.5);
    ellipsePath(cr, side * 6 * open, 6, 6 * open + 1, 6, -side * 0.4);
    fillOutlined(cr, wing, 1.5);
  }
  setColor(cr, kOutline);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, 0, -8);
  cairo_line_to(cr, 0, 10);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void drawSleepLetters(cairo_t* cr, double phase, int letters) {
  for (int i = 0; i < letters; ++i) {
    // Each letter is a third of a cycle behind the next: a phase of 0.5 puts three of them at 0.5,
    // 0.83 and 0.17. A fourth would land exactly on the first.
    double t = std::fmod(phase + i / 3.0, 1.0);
    double size = 7 + 9 * t;
    double x = 196 + 30 * t + 6 * std::sin(t * 6);
    double y = 150 - 80 * t;
    // Opacity climbs over the first 0.15 of the cycle and falls over the last 0.2, so t = 0.9
    // gives 0.5. It is 0 at both ends, which hides the jump from the top back to the start.
    double alpha = t < 0.15 ? t / 0.15 : (t > 0.8 ? (1 - t) / 0.2 : 1.0);
    setColor(cr, {0.35, 0.40, 0.70}, alpha);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, x - size / 2, y - size / 2);
    cairo_line_to(cr, x + size / 2, y - size / 2);
    cairo_line_to(cr, x - size / 2, y + size / 2);
    cairo_line_to(cr, x + size / 2, y + size / 2);
    cairo_stroke(cr);
  }
}

// Works relative to the head's centre, so drawHead must have moved the origin. `side` is -1 or 1
// and mirrors the ear. A full twitch moves the tip outwards and down, from (44, -76) to (58, -55)
// on the right; the pink inside moves a little less.
void drawEar(cairo_t* cr, int side, double twitch) {
  double fold = 14 * twitch;
  cairo_move_to(cr, side * 54, -18);
  cairo_line_to(cr, side * (44 + fold), -76 + fold * 1.5);
  cairo_line_to(cr, side * 10, -50);
  cairo_close_path(cr);
  fillOutlined(cr, kFur);
  cairo_move_to(cr, side * 46, -26);
  cairo_line_to(cr, side * (42 + fold * 0.8), -64 + fold * 1.2);
  cairo_line_to(cr, side * 20, -48);
  cairo_close_path(cr);
  setColor(cr, kPink);
  cairo_fill(cr);
}

void drawEye(cairo_t* cr, double x, double y, const Pose& p) {
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Happy eyes win over `eyeOpen` and the look direction.
  if (p.happyEyes) {
    setColor(cr, kEye);
    cairo_set_line_width(cr, 4);
    cairo_move_to(cr, x - 10, y + 4);
    cairo_curve_to(cr, x - 6, y - 8, x + 6, y - 8, x + 10, y + 4);
    cairo_stroke(cr);
    return;
  }
  double open = std::clamp(p.eyeOpen, 0.0, 1.0);
  // Below this the eyeball would be a sliver, so a closed lid is drawn as a downward curve. It
  // also keeps the vertical radius below from reaching 0.
  if (open < 0.12) {
    setColor(cr, kEye);
    cairo_set_line_width(cr, 4);
    cairo_move_to(cr, x - 11, y);
    cairo_curve_to(cr, x - 5, y + 7, x + 5, y + 7, x + 11, y);
    cairo_stroke(cr);
    return;
  }
  ellipsePath(cr, x, y, 12, 14 * open);
  fillOutlined(cr, {1, 1, 1}, 2.5);
  // The pupil can slide 5 pixels sideways and is 7.5 wide on each side, which passes the eye's
  // radius of 12, so it is clipped to the eyeball. A clip can only shrink, hence the save and
  // restore around it.
  cairo_save(cr);
  ellipsePath(cr, x, y, 12, 14 * open);
  cairo_clip(cr);
  double px = x + 5 * p.lookX, py = y + 6 * p.lookY;
  ellipsePath(cr, px, py, 7.5, 11);
  setColor(cr, kEye);
  cairo_fill(cr);
  setColor(cr, {1, 1, 1});
  cairo_arc(cr, px + 2.5, py - 4, 2.8, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_restore(cr);
}

void drawHead(cairo_t* cr, const Pose& p, const Props& props) {
  cairo_save(cr);
  // The origin moves to the head's centre, so everything up to the restore is relative to it and
  // tilts along. The centre height goes from 126 sitting to 200 lying, and breathing in lifts it
  // by 1.5.
  double hx = 144 + p.headX;
  double hy = lerp(126, 200, p.lie) + p.headY - 1.5 * p.breath;
  cairo_translate(cr, hx, hy);
  cairo_rotate(cr, p.headTilt);
  // Ears stay put while the face turns, which reads as a head turn.
  drawEar(cr, -1, p.earLeft);
  drawEar(cr, 1, p.earRight);
  ellipse(cr, 0, 0, 64, 56, kFur);

  // The features shift by up to 12 and 10 pixels to show a turn. The forehead stripes move by only
  // part of that, which gives the head some roundness.
  double fx = 12 * p.faceX, fy = 10 * p.faceY;
  setColor(cr, kStripe);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 5);
  for (int i = -1; i <= 1; ++i) {
    cairo_move_to(cr, fx * 0.5 + i * 12, -50 + fy * 0.3);
    cairo_line_to(cr, fx * 0.5 + i * 9, -36 + fy * 0.3);
  }
  cairo_stroke(cr);

  // Cheeks.
  setColor(cr, kPink, 0.35);
  cairo_arc(cr, fx - 38, fy + 18, 8, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_arc(cr, fx + 38, fy + 18, 8, 0, 2 * kPi);
  cairo_fill(cr);

  drawEye(cr, fx - 24, fy - 6, p);
  drawEye(cr, fx + 24, fy - 6, p);
  if (props.glasses) {
    setColor(cr, {0.20, 0.20, 0.25});
    cairo_set_line_width(cr, 3);
    // Without a new sub-path cairo would join each lens to the previous point with a line. The
    // bridge ends at 7 either side because the lenses are centred at 24 with radius 17.
    cairo_new_sub_path(cr);
    cairo_arc(cr, fx - 24, fy - 6, 17, 0, 2 * kPi);
    cairo_new_sub_path(cr);
    cairo_arc(cr, fx + 24, fy - 6, 17, 0, 2 * kPi);
    cairo_move_to(cr, fx - 7, fy - 8);
    cairo_line_to(cr, fx + 7, fy - 8);
    cairo_stroke(cr);
  }

  // Muzzle, nose, mouth.
  ellipsePath(cr, fx - 11, fy + 22, 15, 11);
  ellipsePath(cr, fx + 11, fy + 22, 15, 11);
  setColor(cr, kCream);
  cairo_fill(cr);
  if (p.mouthOpen > 0.05) {
    // The mouth grows downwards more than up. The pink inside ends just above its lower edge:
    // fully open, the mouth reaches fy + 52.4 and the pink fy + 50.
    double h = 4 + 12 * p.mouthOpen;
    ellipsePath(cr, fx, fy + 30 + h * 0.4, 7 + 4 * p.mouthOpen, h);
    fillOutlined(cr, kMouth, 2);
    ellipsePath(cr, fx, fy + 30 + h * 0.9, 5 + 2 * p.mouthOpen, h * 0.35);
    setColor(cr, kPink);
    cairo_fill(cr);
  } else {
    setColor(cr, kOutline);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, fx - 12, fy + 28);
    cairo_curve_to(cr, fx - 8, fy + 34, fx - 2, fy + 34, fx, fy + 26);
    cairo_curve_to(cr, fx + 2, fy + 34, fx + 8, fy + 34, fx + 12, fy + 28);
    cairo_stroke(cr);
  }
  // This tongue doesn't depend on `mouthOpen`, so it can also stick out of a closed mouth.
  if (p.tongue > 0.05) {
    ellipsePath(cr, fx + 4, fy + 33 + 4 * p.tongue, 6, 3 + 5 * p.tongue);
    fillOutlined(cr, kPink, 2);
  }
  cairo_move_to(cr, fx - 6, fy + 13);
  cairo_line_to(cr, fx + 6, fy + 13);
  cairo_line_to(cr, fx, fy + 20);
  cairo_close_path(cr);
  fillOutlined(cr, kPink, 2);

  // Whiskers.
  setColor(cr, kOutline, 0.8);
  cairo_set_line_width(cr, 1.8);
  // Whiskers start 5 pixels apart and end 9 apart, so they fan out; `side` mirrors them.
  for (int side = -1; side <= 1; side += 2) {
    for (int i = -1; i <= 1; ++i) {
      cairo_move_to(cr, fx + side * 26, fy + 22 + i * 5);
      cairo_line_to(cr, fx + side * 62, fy + 18 + i * 9);
    }
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

void drawPaw(cairo_t* cr, int side, double raise, double lie, double bodyTop) {
  double restX = 144 + side * lerp(22, 26, lie);
  double restY = kGround - 8;
  // A raised paw needs an arm, while a resting one is just the foot with two toe lines. Sitting,
  // the right paw goes from (166, 292) at rest to (176, 228) fully raised.
  if (raise > 0.01) {
    double x = restX + side * 10 * raise;
    double y = restY - 64 * raise;
    // The shoulder is kept inside the body: sitting, bodyTop is about 162 and the fixed 230 is
    // used; lying, bodyTop is about 214 and the arm starts at 244.
    cairo_move_to(cr, 144 + side * 24, std::max(bodyTop + 30, kGround - 70));
    cairo_line_to(cr, x, y);
    limb(cr, 20);
    ellipse(cr, x, y, 14, 11, kCream);
    return;
  }
  ellipse(cr, restX, restY, lerp(15, 18, lie), lerp(10, 8, lie), kCream);
  setColor(cr, kOutline);
  cairo_set_line_width(cr, 1.8);
  cairo_move_to(cr, restX - 4, restY - 6);
  cairo_line_to(cr, restX - 4, restY);
  cairo_move_to(cr, restX + 4, restY - 6);
  cairo_line_to(cr, restX + 4, restY);
  cairo_stroke(cr);
}

void drawBeckoningPaw(cairo_t* cr, const Pose& p) {
  // Starts from the sitting head height and follows only `headY`, not `lie`, so the pose is meant
  // for a sitting cat. With no offset the elbow is at y = 222 and the paw at 146.
  double hy = 126 + p.headY;
  double elbowX = 196, elbowY = hy + 96;
  double pawX = 214 + 4 * p.beckonBend, pawY = hy + 20 + 10 * p.beckonBend;
  cairo_move_to(cr, 176, hy + 130);
  cairo_line_to(cr, elbowX, elbowY);
  cairo_line_to(cr, pawX, pawY + 12);
  limb(cr, 22);
  // The palm faces the viewer and bends forward with the wave.
  ellipse(cr, pawX, pawY, 17, 19 - 5 * std::max(0.0, p.beckonBend), kCream);
  setColor(cr, kPink);
  cairo_arc(cr, pawX, pawY + 4, 6, 0, 2 * kPi);
  cairo_fill(cr);
  for (int i = -1; i <= 1; ++i) {
    cairo_arc(cr, pawX + i * 7, pawY - 8, 3, 0, 2 * kPi);
    cairo_fill(cr);
  }
}

}  // namespace

void drawFrame(cairo_t* cr, const Pose& p, const Props& props) {
  cairo_save(cr);
  // The surface is reused from frame to frame, so the old picture must be wiped to full
  // transparency; the restore brings back normal painting.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);

  // Soft ground shadow.
  ellipsePath(cr, 144, kGround, lerp(90, 118, p.lie), 9);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
  cairo_fill(cr);

  if (props.bed) drawBed(cr, false);
  // Height decides the layer: in the lower part of the frame the butterfly passes behind the cat,
  // and at 150 or above it is painted in front near the end. Exactly one of the two checks holds.
  if (props.butterfly && props.butterflyY > 150) drawButterfly(cr, props);
  drawTail(cr, p);

  double rx = lerp(56, 102, p.lie) * (1 + 0.015 * p.breath);
  double ry = lerp(70, 44, p.lie) * (1 + 0.03 * p.breath);
  // The bottom of the body is pinned at y = 302, so breathing moves only the top: sitting, a
  // breath of 1 raises it from 162 to about 158.
  double cy = kGround + 2 - ry;
  double haunchX = lerp(50, 72, p.lie);
  ellipse(cr, 144 - haunchX, kGround - lerp(30, 22, p.lie), lerp(30, 26, p.lie), lerp(34, 22, p.lie), kFur);
  ellipse(cr, 144 + haunchX, kGround - lerp(30, 22, p.lie), lerp(30, 26, p.lie), lerp(34, 22, p.lie), kFur);
  ellipse(cr, 144, cy, rx, ry, kFur);
  // Back stripes seen at the flanks.
  setColor(cr, kStripe);
  cairo_set_line_width(cr, 5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int side = -1; side <= 1; side += 2) {
    for (int i = 0; i < 2; ++i) {
      // Placed from `rx`, so the stripes stay near the body's edge as it breathes or lies down.
      double sx = 144 + side * (rx - 10);
      double sy = cy - ry * 0.2 + i * 18;
      cairo_move_to(cr, sx, sy);
      cairo_line_to(cr, sx - side * 12, sy + 4);
    }
  }
  cairo_stroke(cr);
  ellipsePath(cr, 144, cy + ry * 0.1, lerp(30, 40, p.lie), ry * 0.62);
  setColor(cr, kCream);
  cairo_fill(cr);

  // Coin and laptop come before the head and paws, which may therefore overlap them; resting paws
  // cover part of the laptop's base.
  if (props.lucky) {
    drawCoin(cr, props);
  }
  if (props.laptop) drawLaptop(cr, props);

  drawHead(cr, p, props);
  if (props.lucky) {
    // Painted after the head so that the collar lies over the chin. It follows `lie` and `headY`
    // but not the sideways offset or the tilt.
    double hy = lerp(126, 200, p.lie) + p.headY;
    cairo_move_to(cr, 104, hy + 50);
    cairo_curve_to(cr, 124, hy + 64, 164, hy + 64, 184, hy + 50);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColor(cr, {0.85, 0.15, 0.15});
    cairo_set_line_width(cr, 8);
    cairo_stroke(cr);
    ellipse(cr, 144, hy + 66, 9, 9, {0.98, 0.82, 0.20});
  }

  double bodyTop = cy - ry;
  drawPaw(cr, -1, p.pawLeft, p.lie, bodyTop);
  // The beckoning arm takes the place of the right paw, and `pawRight` then has no effect.
  if (p.beckon) {
    drawBeckoningPaw(cr, p);
  } else {
    drawPaw(cr, 1, p.pawRight, p.lie, bodyTop);
  }
  // Bowl, bed rim and yarn follow the paws so that they stand in front of the cat.
  if (props.bowl) drawBowl(cr, props);
  if (props.bed) drawBed(cr, true);
  if (props.yarn) drawYarn(cr, props);
  if (props.butterfly && props.butterflyY <= 150) drawButterfly(cr, props);
  if (props.zPhase >= 0) drawSleepLetters(cr, props.zPhase, props.zLetters);
}

}  // namespace frameart
