// The figures of the icon set, group by group, in design units.
#include <cmath>
#include <numbers>

#include "icons/pen.hpp"

namespace kit::icons::detail {
namespace {

// Angles are in radians and grow from +x towards +y: 0 gives (c.x + r, c.y) and kPi / 2 gives
// (c.x, c.y + r). The figures treat smaller y as up, so -kPi / 2 points to the top. Several cases
// use this to find where an arc begins or ends.
P polar(P c, float r, float a) { return {c.x + r * std::cos(a), c.y + r * std::sin(a)}; }

// The page outline and its folded corner, shared by the document icons.
void page(Pen& p) {
  // The upper right corner is cut by a diagonal running 3.7 units across and 3.7 down. Marks added
  // by the callers have to stay within x 4.5 to 15.5 and y 2.8 to 17.2 to remain on the sheet.
  p.polygon({{4.5f, 2.8f}, {11.8f, 2.8f}, {15.5f, 6.5f}, {15.5f, 17.2f}, {4.5f, 17.2f}}, 1.3f);
  // The fold runs 0.2 units inside the cut corner, from (11.6, 3.0) to (15.3, 6.7), so moving the
  // corner means moving these points as well.
  p.polyline({{11.6f, 3.0f}, {11.6f, 6.7f}, {15.3f, 6.7f}}, 0.8f);
}

void folder(Pen& p) {
  // The tab is the higher part of the top edge, at y 4.4 up to x 7.6; it then slopes down 1.8
  // units to the body's edge at y 6.2.
  p.polygon({{2.6f, 4.4f}, {7.6f, 4.4f}, {9.4f, 6.2f}, {17.4f, 6.2f}, {17.4f, 15.8f}, {2.6f, 15.8f}}, 1.3f);
}

// Centred on (10, 10). Callers that divide it end their lines on these same edges, x 3 and 17 or y
// 4 and 16, so a change of size here has to be repeated in them.
void frame(Pen& p) { p.rect_outline_centred({3.0f, 4.0f}, {17.0f, 16.0f}, 1.8f); }

// Reaches from 2.8 to 17.2 on both axes. Figures that place marks inside rely on that span, and
// some end lines exactly on the edge.
void ring(Pen& p) { p.circle_outline({10.0f, 10.0f}, 7.2f); }

void magnifier(Pen& p) {
  p.circle_outline({8.8f, 8.8f}, 5.2f);
  // On the diagonal the circle's edge lies at 8.8 + 5.2 * 0.707, about 12.48, so the handle
  // starting at 12.6 begins just outside it.
  p.line({12.6f, 12.6f}, {16.5f, 16.5f}, 1.6f);
}

// Passes through the centre (10, 10). Callers draw their base figure first and add this stroke
// last.
void slash(Pen& p) { p.line({3.5f, 3.5f}, {16.5f, 16.5f}); }

// A chevron head whose tip points along `angle`.
void head(Pen& p, P tip, float angle, float size) {
  // 0.8 * kPi is 144 degrees, which leaves each arm 36 degrees away from the line straight back.
  // For a tip heading along angle 0 with size 2.6, the arms end about 2.10 units behind it and
  // 1.53 to either side.
  const float spread = 0.8f * kPi;
  p.polyline({polar(tip, size, angle + spread), tip, polar(tip, size, angle - spread)}, 0.38f);
}

void clipboard(Pen& p) {
  // The board's outline is left open at the top between x 7 and 13, which is exactly the width of
  // the clip drawn next. Its two ends meet the clip's sides at half their height, y 4.5.
  p.polyline({{7.0f, 4.5f}, {5.0f, 4.5f}, {5.0f, 17.0f}, {15.0f, 17.0f}, {15.0f, 4.5f}, {13.0f, 4.5f}}, 1.2f);
  p.rect_outline_centred({7.0f, 3.0f}, {13.0f, 6.0f}, 1.0f);
}

void link_halves(Pen& p) {
  p.polyline({{9.0f, 6.2f}, {11.0f, 4.2f}, {13.5f, 4.2f}, {15.8f, 6.5f}, {15.8f, 9.0f}, {13.8f, 11.0f}}, 1.5f);
  // This is the first half turned by 180 degrees about (10, 10), each point (x, y) becoming (20 -
  // x, 20 - y): (9.0, 6.2) turns into (11.0, 13.8). Edit both halves together to keep them
  // matched.
  p.polyline({{11.0f, 13.8f}, {9.0f, 15.8f}, {6.5f, 15.8f}, {4.2f, 13.5f}, {4.2f, 11.0f}, {6.2f, 9.0f}}, 1.5f);
}

void copy_pages(Pen& p) {
  p.rect_outline_centred({7.0f, 7.0f}, {17.0f, 17.0f}, 1.5f);
  // Only the part of the rear sheet that shows past the front one is drawn. Its ends stop at 4.5,
  // leaving 2.5 units before the front sheet's edge at 7, so no line shows through.
  p.polyline({{4.5f, 13.0f}, {3.0f, 13.0f}, {3.0f, 3.0f}, {13.0f, 3.0f}, {13.0f, 4.5f}}, 1.2f);
}

void repeat_loop(Pen& p) {
  p.polyline({{4.0f, 9.5f}, {4.0f, 7.0f}, {5.5f, 5.5f}, {15.5f, 5.5f}}, 1.5f);
  // The tip repeats the last point of the stroke above, so the two must move together.
  p.polyline({{13.0f, 3.0f}, {15.5f, 5.5f}, {13.0f, 8.0f}}, 0.38f);
  // The lower half is the upper one turned by 180 degrees about (10, 10), arrowhead included,
  // which makes the arrows run in opposite directions.
  p.polyline({{16.0f, 10.5f}, {16.0f, 13.0f}, {14.5f, 14.5f}, {4.5f, 14.5f}}, 1.5f);
  p.polyline({{7.0f, 12.0f}, {4.5f, 14.5f}, {7.0f, 17.0f}}, 0.38f);
}

void speaker_cone(Pen& p) {
  // Symmetric about y 10, with its wide edge at x 10. Callers place their extra marks to the right
  // of that edge.
  p.polygon({{3.0f, 7.5f}, {6.0f, 7.5f}, {10.0f, 4.0f}, {10.0f, 16.0f}, {6.0f, 12.5f}, {3.0f, 12.5f}}, 0.6f);
}

void microphone(Pen& p) {
  p.rect_outline_centred({7.5f, 2.8f}, {12.5f, 12.0f}, 2.5f);
  // Going from 0 to kPi passes through larger y, so the cradle opens upwards. Its lowest point is
  // (10, 9.5 + 5.0), which is where the stem below starts.
  p.arc({10.0f, 9.5f}, 5.0f, 0.0f, kPi, 12);
  p.line({10.0f, 14.5f}, {10.0f, 17.0f});
  p.line({7.0f, 17.0f}, {13.0f, 17.0f});
}

void eye(Pen& p) {
  // The two lids share their end points, and their control points lie 5.5 above and below y 10.
  // The upper curve peaks at (10 + 3 * 4.5 + 3 * 4.5 + 10) / 8 = 5.875, so the circle of radius
  // 2.6, whose top is at 7.4, fits between them.
  p.bezier({2.5f, 10.0f}, {5.5f, 4.5f}, {14.5f, 4.5f}, {17.5f, 10.0f}, 12);
  p.bezier({2.5f, 10.0f}, {5.5f, 15.5f}, {14.5f, 15.5f}, {17.5f, 10.0f}, 12);
  p.circle_outline({10.0f, 10.0f}, 2.6f);
}

void shield(Pen& p) {
  // Mirrored about x 10, with 16.5 facing 3.5 and 16.0 facing 4.0. Marks added by callers go in
  // the wide part above y 14.
  p.polygon({{10.0f, 2.5f}, {16.5f, 5.0f}, {16.0f, 11.0f}, {10.0f, 17.5f}, {4.0f, 11.0f}, {3.5f, 5.0f}}, 1.2f);
}

void wifi_arcs(Pen& p) {
  const P c{10.0f, 16.0f};
  // The arcs share the dot's centre and open 0.78 radians, about 45 degrees, to either side of
  // straight up. The largest reaches y 5.8 and about 7.2 units to each side, so the figure stays
  // within the width of the others.
  for (float r : {3.4f, 6.8f, 10.2f}) p.arc(c, r, -kPi / 2.0f - 0.78f, -kPi / 2.0f + 0.78f, 10);
  p.disc(c, 1.0f);
}

void bell(Pen& p) {
  // The dome is the upper half circle, ending at (5.5, 8.5) and (14.5, 8.5). The two side strokes
  // finish on those points, so radius and sides have to change together.
  p.arc({10.0f, 8.5f}, 4.5f, kPi, 2.0f * kPi, 12);
  p.polyline({{3.8f, 14.5f}, {5.5f, 12.5f}, {5.5f, 8.5f}}, 0.8f);
  p.polyline({{16.2f, 14.5f}, {14.5f, 12.5f}, {14.5f, 8.5f}}, 0.8f);
  p.line({3.8f, 14.5f}, {16.2f, 14.5f});
  // Stopping 0.2 radians short at both ends keeps this small arc clear of the rim line at y 14.5;
  // its lowest point is at y 17.5.
  p.arc({10.0f, 15.6f}, 1.9f, 0.2f, kPi - 0.2f, 8);
}

void cloud(Pen& p, bool closed, float b) {
  // The three lobes give 12 + 14 + 11 = 37 points and the open form adds two, 39 in all. Raising a
  // loop count needs a larger array.
  P pts[40];
  int n = 0;
  // The open form starts here and ends at x 13.4 on the same height, leaving a gap from 6.6 to
  // 13.4 in the base through which the callers run an arrow.
  if (!closed) pts[n++] = {6.6f, b + 3.2f};
  // The left lobe starts at its lowest point, (5.8, b + 3.2), and turns clockwise on screen over
  // its top to about (6.04, b - 3.19), where it meets the middle lobe.
  for (int j = 0; j <= 11; ++j)
    pts[n++] = polar({5.8f, b}, 3.2f, kPi / 2.0f + static_cast<float>(j) / 11.0f * 3.2170033f);
  // Counting starts at 1 because step 0 would repeat the joint with the lobe before it. The angles
  // are chosen so that the circles meet: this lobe's step 0 would also be about (6.04, b - 3.19).
  for (int k = 1; k <= 14; ++k)
    pts[n++] = polar({10.3f, b - 2.6f}, 4.3f, 3.2795f + static_cast<float>(k) / 14.0f * 3.0036855f);
  // Step 0 is skipped here too, since it falls on the previous lobe's end near (14.6, b - 2.6).
  // The last step lands at (14.5, b + 3.2), level with the first point, so closing the polygon
  // gives a flat base.
  for (int l = 1; l <= 11; ++l)
    pts[n++] = polar({14.5f, b + 0.3f}, 2.9f, -1.5363f + static_cast<float>(l) / 11.0f * 3.1070962f);
  if (!closed) pts[n++] = {13.4f, b + 3.2f};
  if (closed) p.polygon(std::span<const P>(pts, n), 0.35f);
  else p.polyline(std::span<const P>(pts, n), 0.35f);
}

void person(Pen& p, P head_centre, float head_r, P body_centre, float body_r) {
  p.circle_outline(head_centre, head_r);
  // Only the upper half circle is drawn, as shoulders open at the bottom. The caller must keep
  // body_centre.y - body_r below the head: with head 6.8 + 3.3 = 10.1 and body 17.5 - 6.5 = 11.0
  // the gap is 0.9.
  p.arc(body_centre, body_r, kPi, 2.0f * kPi, 14);
}

// Draws the figure for codes 0 to 29. Like the other group functions it returns true after drawing
// and false, with nothing drawn, for a code it does not hold. That lets figure() try the groups in
// turn without leaving stray strokes.
bool navigation(Pen& p, int code) {
  switch (code) {
    case 0:  // Home
      p.polyline({{3.0f, 9.5f}, {10.0f, 3.5f}, {17.0f, 9.5f}}, 0.38f);
      // The walls start at y 8.0, just under the roof line, which passes x 5 at about y 7.79, so
      // the eaves stick out past the walls.
      p.polyline({{5.0f, 8.0f}, {5.0f, 16.5f}, {15.0f, 16.5f}, {15.0f, 8.0f}}, 0.8f);
      // The door is left open at the bottom because the floor line at y 16.5 already closes it.
      p.polyline({{8.5f, 16.5f}, {8.5f, 12.0f}, {11.5f, 12.0f}, {11.5f, 16.5f}}, 0.45f);
      return true;
    case 1: magnifier(p); return true;
    case 2: p.polyline({{12.0f, 4.5f}, {7.0f, 10.0f}, {12.0f, 15.5f}}, 0.38f); return true;
    // The mirror image of the previous case about x 10: 12 becomes 8 and 7 becomes 13. The next
    // two cases mirror each other in the same way about y 10.
    case 3: p.polyline({{8.0f, 4.5f}, {13.0f, 10.0f}, {8.0f, 15.5f}}, 0.38f); return true;
    case 4: p.polyline({{4.5f, 12.5f}, {10.0f, 7.0f}, {15.5f, 12.5f}}, 0.38f); return true;
    case 5: p.polyline({{4.5f, 7.5f}, {10.0f, 13.0f}, {15.5f, 7.5f}}, 0.38f); return true;
    case 6:
      p.polyline({{10.0f, 5.0f}, {5.0f, 10.0f}, {10.0f, 15.0f}}, 0.38f);
      // The same chevron moved 5 units to the right, so both keep one shape and an even distance.
      // The next case uses the same offset.
      p.polyline({{15.0f, 5.0f}, {10.0f, 10.0f}, {15.0f, 15.0f}}, 0.38f);
      return true;
    case 7:
      p.polyline({{5.0f, 5.0f}, {10.0f, 10.0f}, {5.0f, 15.0f}}, 0.38f);
      p.polyline({{10.0f, 5.0f}, {15.0f, 10.0f}, {10.0f, 15.0f}}, 0.38f);
      return true;
    case 8:
      p.polyline({{6.5f, 7.5f}, {10.0f, 4.0f}, {13.5f, 7.5f}}, 0.38f);
      // The upper chevron mirrored about y 10, so the pair points apart.
      p.polyline({{6.5f, 12.5f}, {10.0f, 16.0f}, {13.5f, 12.5f}}, 0.38f);
      return true;
    case 9:
      p.line({4.0f, 10.0f}, {16.0f, 10.0f});
      // The middle point is the end of the shaft, and the arms run back 5 units along both axes.
      // The other three straight arrows use the same measure, so all four look equally heavy.
      p.polyline({{9.0f, 5.0f}, {4.0f, 10.0f}, {9.0f, 15.0f}}, 0.38f);
      return true;
    case 10:
      p.line({4.0f, 10.0f}, {16.0f, 10.0f});
      p.polyline({{11.0f, 5.0f}, {16.0f, 10.0f}, {11.0f, 15.0f}}, 0.38f);
      return true;
    case 11:
      p.line({10.0f, 4.0f}, {10.0f, 16.0f});
      p.polyline({{5.0f, 9.0f}, {10.0f, 4.0f}, {15.0f, 9.0f}}, 0.38f);
      return true;
    case 12:
      p.line({10.0f, 4.0f}, {10.0f, 16.0f});
      p.polyline({{5.0f, 11.0f}, {10.0f, 16.0f}, {15.0f, 11.0f}}, 0.38f);
      return true;
    case 13:
      p.line({5.0f, 15.0f}, {15.0f, 5.0f});
      // The shaft is diagonal, so the arms lie along the axes, each 7.5 units long, and sit at 45
      // degrees to it. The opposite arrow in the next case keeps the same lengths.
      p.polyline({{7.5f, 5.0f}, {15.0f, 5.0f}, {15.0f, 12.5f}}, 0.38f);
      return true;
    case 14:
      p.line({15.0f, 5.0f}, {5.0f, 15.0f});
      p.polyline({{5.0f, 7.5f}, {5.0f, 15.0f}, {12.5f, 15.0f}}, 0.38f);
      return true;
    case 15:
      p.polyline({{4.5f, 4.0f}, {4.5f, 13.0f}, {15.5f, 13.0f}}, 1.8f);
      p.polyline({{12.0f, 9.5f}, {15.5f, 13.0f}, {12.0f, 16.5f}}, 0.38f);
      return true;
    case 16:
      // The previous elbow arrow turned by 180 degrees about (10, 10): its start (4.5, 4.0)
      // becomes (15.5, 16.0) and its tip (15.5, 13.0) becomes (4.5, 7.0).
      p.polyline({{15.5f, 16.0f}, {15.5f, 7.0f}, {4.5f, 7.0f}}, 1.8f);
      p.polyline({{8.0f, 3.5f}, {4.5f, 7.0f}, {8.0f, 10.5f}}, 0.38f);
      return true;
    case 17:
      // The box is open at the upper right, between (9.0, 4.5) and (15.5, 11.0), so the arrow can
      // leave through the gap without crossing an edge.
      p.polyline({{9.0f, 4.5f}, {4.5f, 4.5f}, {4.5f, 15.5f}, {15.5f, 15.5f}, {15.5f, 11.0f}}, 1.2f);
      p.line({10.0f, 10.0f}, {16.0f, 4.0f});
      p.polyline({{11.5f, 4.0f}, {16.0f, 4.0f}, {16.0f, 8.5f}}, 0.38f);
      return true;
    case 18:
      for (float x : {5.0f, 10.0f, 15.0f}) p.disc({x, 10.0f}, 1.25f);
      return true;
    case 19:
      for (float y : {5.0f, 10.0f, 15.0f}) p.disc({10.0f, y}, 1.25f);
      return true;
    case 20:
      p.line({10.0f, 3.0f}, {10.0f, 17.0f});
      p.line({3.0f, 10.0f}, {17.0f, 10.0f});
      p.polyline({{8.0f, 5.0f}, {10.0f, 3.0f}, {12.0f, 5.0f}}, 0.38f);
      p.polyline({{8.0f, 15.0f}, {10.0f, 17.0f}, {12.0f, 15.0f}}, 0.38f);
      p.polyline({{5.0f, 8.0f}, {3.0f, 10.0f}, {5.0f, 12.0f}}, 0.38f);
      p.polyline({{15.0f, 8.0f}, {17.0f, 10.0f}, {15.0f, 12.0f}}, 0.38f);
      return true;
    case 21:
      // Two columns of three dots. The next case swaps the roles of x and y and gives two rows of
      // three.
      for (float x : {7.5f, 12.5f})
        for (float y : {5.0f, 10.0f, 15.0f}) p.disc({x, y}, 1.1f);
      return true;
    case 22:
      for (float y : {7.5f, 12.5f})
        for (float x : {5.0f, 10.0f, 15.0f}) p.disc({x, y}, 1.1f);
      return true;
    case 23:
      p.line({4.0f, 4.0f}, {8.5f, 8.5f});
      p.line({16.0f, 16.0f}, {11.5f, 11.5f});
      // The heads sit on the outer ends of the shafts, so the arrows point away from the centre.
      // The next case keeps the same shafts and moves the heads to the inner ends, (8.5, 8.5) and
      // (11.5, 11.5).
      p.polyline({{4.0f, 8.5f}, {4.0f, 4.0f}, {8.5f, 4.0f}}, 0.38f);
      p.polyline({{11.5f, 16.0f}, {16.0f, 16.0f}, {16.0f, 11.5f}}, 0.38f);
      return true;
    case 24:
      p.line({4.0f, 4.0f}, {8.5f, 8.5f});
      p.line({16.0f, 16.0f}, {11.5f, 11.5f});
      p.polyline({{4.5f, 8.5f}, {8.5f, 8.5f}, {8.5f, 4.5f}}, 0.38f);
      p.polyline({{15.5f, 11.5f}, {11.5f, 11.5f}, {11.5f, 15.5f}}, 0.38f);
      return true;
    case 25:
      // Four separate corners of the square from 3.5 to 16.5. Each arm is 4 units long, which
      // leaves a gap of 5 in the middle of every side.
      p.polyline({{3.5f, 7.5f}, {3.5f, 3.5f}, {7.5f, 3.5f}}, 0.8f);
      p.polyline({{12.5f, 3.5f}, {16.5f, 3.5f}, {16.5f, 7.5f}}, 0.8f);
      p.polyline({{16.5f, 12.5f}, {16.5f, 16.5f}, {12.5f, 16.5f}}, 0.8f);
      p.polyline({{7.5f, 16.5f}, {3.5f, 16.5f}, {3.5f, 12.5f}}, 0.8f);
      return true;
    case 26:
      p.rect_outline_centred({4.0f, 7.0f}, {13.0f, 16.0f}, 1.2f);
      // The rear square has the front one's 9 by 9 size, moved 3 right and 3 up. Its line starts
      // on the front square's top edge at (7, 7) and stops on its right edge at (13, 13), so the
      // covered corner is not drawn.
      p.polyline({{7.0f, 7.0f}, {7.0f, 4.0f}, {16.0f, 4.0f}, {16.0f, 13.0f}, {13.0f, 13.0f}}, 1.2f);
      return true;
    case 27:
      // The bracket is open on the left and the arrow enters it, with its tip at x 12. In the next
      // case the bracket is open on the right and the arrow leaves it, ending at x 16.5.
      p.polyline({{11.0f, 4.0f}, {15.5f, 4.0f}, {15.5f, 16.0f}, {11.0f, 16.0f}}, 1.2f);
      p.line({3.5f, 10.0f}, {11.5f, 10.0f});
      p.polyline({{8.5f, 6.5f}, {12.0f, 10.0f}, {8.5f, 13.5f}}, 0.38f);
      return true;
    case 28:
      p.polyline({{9.0f, 4.0f}, {4.5f, 4.0f}, {4.5f, 16.0f}, {9.0f, 16.0f}}, 1.2f);
      p.line({8.0f, 10.0f}, {16.5f, 10.0f});
      p.polyline({{13.0f, 6.5f}, {16.5f, 10.0f}, {13.0f, 13.5f}}, 0.38f);
      return true;
    case 29:
      ring(p);
      // A thin four-sided needle through the centre. Opposite corners add up to (20, 20), so it
      // looks balanced inside the ring.
      p.polygon({{12.8f, 7.2f}, {11.2f, 11.2f}, {7.2f, 12.8f}, {8.8f, 8.8f}}, 0.38f);
      return true;
    default: return false;
  }
}

// Draws codes 30 to 49 under the same rule as the other groups: true after drawing, false with
// nothing drawn.
bool layout(Pen& p, int code) {
  switch (code) {
    case 30:
      for (float x : {3.5f, 11.5f})
        for (float y : {3.5f, 11.5f}) p.rect_outline_centred({x, y}, {x + 5.0f, y + 5.0f}, 1.0f);
      return true;
    // The divider ends on the frame's edges, y 4 and 16. At x 8 it leaves a pane of 5 units and
    // one of 9; the next case mirrors it to x 12.
    case 31: frame(p); p.line({8.0f, 4.0f}, {8.0f, 16.0f}); return true;
    case 32: frame(p); p.line({12.0f, 4.0f}, {12.0f, 16.0f}); return true;
    case 33: frame(p); p.line({3.0f, 8.0f}, {17.0f, 8.0f}); return true;
    case 34: frame(p); p.line({3.0f, 12.0f}, {17.0f, 12.0f}); return true;
    case 35: frame(p); p.line({10.0f, 4.0f}, {10.0f, 16.0f}); return true;
    case 36: frame(p); p.line({3.0f, 10.0f}, {17.0f, 10.0f}); return true;
    case 37:
      p.rect_outline_centred({3.5f, 4.0f}, {8.5f, 16.0f}, 1.2f);
      p.rect_outline_centred({11.5f, 4.0f}, {16.5f, 16.0f}, 1.2f);
      return true;
    case 38:
      p.rect_outline_centred({4.0f, 3.5f}, {16.0f, 8.5f}, 1.2f);
      p.rect_outline_centred({4.0f, 11.5f}, {16.0f, 16.5f}, 1.2f);
      return true;
    case 39:
      for (float y : {5.5f, 10.0f, 14.5f}) {
        p.disc({4.5f, y}, 1.0f);
        p.line({8.0f, y}, {16.0f, y});
      }
      return true;
    case 40:
      p.disc({5.0f, 4.5f}, 1.1f);
      p.polyline({{5.0f, 6.0f}, {5.0f, 14.5f}, {9.0f, 14.5f}}, 1.0f);
      // The branch leaves the trunk at x 5 and stops at 9, 2.5 units before the row's own line
      // begins at 11.5. The bottom branch is the bend that ends the trunk, so it needs no stroke
      // of its own.
      p.line({5.0f, 10.0f}, {9.0f, 10.0f});
      p.line({8.0f, 4.5f}, {16.0f, 4.5f});
      p.line({11.5f, 10.0f}, {16.0f, 10.0f});
      p.line({11.5f, 14.5f}, {16.0f, 14.5f});
      return true;
    case 41:
      p.rect_outline_centred({3.0f, 3.5f}, {17.0f, 16.5f}, 1.8f);
      p.line({7.0f, 6.5f}, {7.0f, 11.0f});
      p.line({10.0f, 6.5f}, {10.0f, 13.5f});
      p.line({13.0f, 6.5f}, {13.0f, 9.0f});
      return true;
    case 42:
      p.rect_outline_centred({3.0f, 4.0f}, {17.0f, 16.0f}, 1.5f);
      p.line({3.0f, 8.5f}, {17.0f, 8.5f});
      p.line({3.0f, 12.5f}, {17.0f, 12.5f});
      // Starts at the first rule, y 8.5, and not at the top edge, which keeps the header row in
      // one piece.
      p.line({8.5f, 8.5f}, {8.5f, 16.0f});
      return true;
    case 43:
      p.polygon({{10.0f, 3.5f}, {17.0f, 7.0f}, {10.0f, 10.5f}, {3.0f, 7.0f}}, 0.45f);
      // The lower sheets show only their front edges. They repeat the bottom two sides of the top
      // diamond, moved down by 3.5 here and 6.5 in the next line.
      p.polyline({{3.0f, 10.5f}, {10.0f, 14.0f}, {17.0f, 10.5f}}, 0.38f);
      p.polyline({{3.0f, 13.5f}, {10.0f, 17.0f}, {17.0f, 13.5f}}, 0.38f);
      return true;
    case 44:
      magnifier(p);
      // The marks are centred on the lens at 8.8, not on the design centre at 10: (6.5 + 11.1) / 2
      // = 8.8.
      p.line({6.5f, 8.8f}, {11.1f, 8.8f});
      p.line({8.8f, 6.5f}, {8.8f, 11.1f});
      return true;
    case 45: magnifier(p); p.line({6.5f, 8.8f}, {11.1f, 8.8f}); return true;
    case 46:
      p.circle_outline({10.0f, 10.0f}, 6.0f);
      // The circle's edge is at y 4, so each tick from 2.5 to 6 crosses it, with 1.5 units outside
      // and 2 inside.
      p.line({10.0f, 2.5f}, {10.0f, 6.0f});
      p.line({10.0f, 14.0f}, {10.0f, 17.5f});
      p.line({2.5f, 10.0f}, {6.0f, 10.0f});
      p.line({14.0f, 10.0f}, {17.5f, 10.0f});
      p.disc({10.0f, 10.0f}, 0.9f);
      return true;
    case 47:
    // Both codes share the drawing; only 48 adds the stroke through it, so edits to the shape keep
    // the pair alike.
    case 48:
      p.polygon({{7.0f, 3.5f}, {13.0f, 3.5f}, {12.0f, 8.5f}, {14.5f, 11.5f}, {5.5f, 11.5f}, {8.0f, 8.5f}}, 0.45f);
      p.line({10.0f, 11.5f}, {10.0f, 17.0f});
      if (code == 48) slash(p);
      return true;
    case 49:
      p.rect_outline_centred({2.5f, 3.5f}, {17.5f, 16.5f}, 1.8f);
      p.line({2.5f, 7.5f}, {17.5f, 7.5f});
      p.disc({5.0f, 5.5f}, 0.6f);
      p.disc({7.2f, 5.5f}, 0.6f);
      return true;
    default: return false;
  }
}

bool files(Pen& p, int code) {
  switch (code) {
    case 50: folder(p); return true;
    case 51:
      // The back is left open on the right and stops at y 8.6, just above the front flap's top
      // edge at 8.8. Both parts share the lower left corner (2.6, 15.8).
      p.polyline({{2.6f, 15.8f}, {2.6f, 4.4f}, {7.6f, 4.4f}, {9.4f, 6.2f}, {15.8f, 6.2f}, {15.8f, 8.6f}}, 1.3f);
      p.polygon({{2.6f, 15.8f}, {5.0f, 8.8f}, {17.6f, 8.8f}, {15.2f, 15.8f}}, 1.2f);
      return true;
    case 52:
      folder(p);
      p.line({10.0f, 8.5f}, {10.0f, 13.5f});
      p.line({7.5f, 11.0f}, {12.5f, 11.0f});
      return true;
    case 53: page(p); return true;
    case 54:
      page(p);
      p.line({7.2f, 9.4f}, {12.8f, 9.4f});
      p.line({7.2f, 12.0f}, {12.8f, 12.0f});
      p.line({7.2f, 14.6f}, {10.8f, 14.6f});
      return true;
    case 55:
      page(p);
      p.line({10.0f, 9.2f}, {10.0f, 14.4f});
      p.line({7.4f, 11.8f}, {12.6f, 11.8f});
      return true;
    case 56:
      page(p);
      p.polyline({{8.2f, 9.5f}, {6.5f, 11.8f}, {8.2f, 14.1f}}, 0.38f);
      p.polyline({{11.8f, 9.5f}, {13.5f, 11.8f}, {11.8f, 14.1f}}, 0.38f);
      return true;
    case 57:
      page(p);
      // The ellipse's right edge is at 9.4 + 1.7 = 11.1, which is where the stem stands. Changing
      // the centre or the radius means moving the stem.
      p.ellipse({9.4f, 14.0f}, 1.7f, 1.3f, 18);
      p.line({11.1f, 14.0f}, {11.1f, 9.0f});
      p.line({11.1f, 9.0f}, {13.0f, 10.0f});
      return true;
    case 58:
      page(p);
      p.circle_outline({8.0f, 9.5f}, 1.2f);
      // The line starts and ends 0.2 units inside the sheet's edges at x 4.5 and 15.5, so it spans
      // the page without crossing the outline.
      p.polyline({{4.7f, 15.5f}, {8.5f, 12.0f}, {10.5f, 13.8f}, {12.5f, 12.0f}, {15.3f, 14.5f}}, 0.45f);
      return true;
    case 59:
      page(p);
      p.line({9.2f, 4.6f}, {9.2f, 5.4f});
      p.line({9.2f, 6.8f}, {9.2f, 7.6f});
      p.line({9.2f, 9.0f}, {9.2f, 9.8f});
      p.rect_outline_centred({7.6f, 11.2f}, {10.8f, 14.6f}, 0.5f);
      return true;
    case 60: page(p); p.polyline({{7.2f, 12.0f}, {9.2f, 14.0f}, {12.8f, 10.2f}}, 0.38f); return true;
    case 61:
      p.line({10.0f, 3.5f}, {10.0f, 12.5f});
      p.polyline({{6.0f, 8.5f}, {10.0f, 12.5f}, {14.0f, 8.5f}}, 0.38f);
      p.polyline({{3.5f, 13.0f}, {3.5f, 16.5f}, {16.5f, 16.5f}, {16.5f, 13.0f}}, 1.2f);
      return true;
    case 62:
      // Shares the tray of the previous case with the arrow reversed: the tip is now at y 4
      // instead of 12.5.
      p.line({10.0f, 4.0f}, {10.0f, 13.0f});
      p.polyline({{6.0f, 8.0f}, {10.0f, 4.0f}, {14.0f, 8.0f}}, 0.38f);
      p.polyline({{3.5f, 13.0f}, {3.5f, 16.5f}, {16.5f, 16.5f}, {16.5f, 13.0f}}, 1.2f);
      return true;
    case 63:
      // The outline is open on the left from y 7.0 to 14.4. The arrow enters at y 10.7, the middle
      // of that gap.
      p.polyline({{6.6f, 7.0f}, {6.6f, 2.8f}, {13.0f, 2.8f}, {16.4f, 6.2f}, {16.4f, 17.2f}, {6.6f, 17.2f}, {6.6f, 14.4f}}, 1.3f);
      p.polyline({{12.9f, 3.0f}, {12.9f, 6.3f}, {16.2f, 6.3f}}, 0.8f);
      p.line({2.4f, 10.7f}, {11.4f, 10.7f});
      p.polyline({{8.6f, 8.0f}, {11.4f, 10.7f}, {8.6f, 13.4f}}, 0.38f);
      return true;
    case 64:
      // Here the gap is on the right side at the same heights, and the arrow starts inside the
      // sheet and ends at x 17.6, beyond the edge at 13.4.
      p.polyline({{13.4f, 14.4f}, {13.4f, 17.2f}, {3.6f, 17.2f}, {3.6f, 2.8f}, {10.0f, 2.8f}, {13.4f, 6.2f}, {13.4f, 7.0f}}, 1.3f);
      p.polyline({{9.9f, 3.0f}, {9.9f, 6.3f}, {13.2f, 6.3f}}, 0.8f);
      p.line({8.0f, 10.7f}, {17.6f, 10.7f});
      p.polyline({{14.8f, 8.0f}, {17.6f, 10.7f}, {14.8f, 13.4f}}, 0.38f);
      return true;
    case 65:
      p.polygon({{3.2f, 3.2f}, {14.0f, 3.2f}, {16.8f, 6.0f}, {16.8f, 16.8f}, {3.2f, 16.8f}}, 0.45f);
      p.rect_outline_centred({6.2f, 3.2f}, {12.8f, 7.8f}, 0.5f);
      p.rect_outline_centred({5.8f, 11.8f}, {14.2f, 16.8f}, 0.5f);
      return true;
    case 66:
      p.rect_outline_centred({2.8f, 3.5f}, {17.2f, 7.5f}, 1.0f);
      p.polyline({{4.0f, 7.5f}, {4.0f, 16.5f}, {16.0f, 16.5f}, {16.0f, 7.5f}}, 1.2f);
      p.line({8.0f, 11.0f}, {12.0f, 11.0f});
      return true;
    case 67:
      p.polygon({{2.8f, 11.0f}, {5.5f, 4.0f}, {14.5f, 4.0f}, {17.2f, 11.0f}, {17.2f, 16.0f}, {2.8f, 16.0f}}, 1.2f);
      // Both ends lie on the corners at y 11 where the outline's sides turn inwards, so the inner
      // rim joins it without a gap.
      p.polyline({{2.8f, 11.0f}, {7.0f, 11.0f}, {8.0f, 13.0f}, {12.0f, 13.0f}, {13.0f, 11.0f}, {17.2f, 11.0f}}, 0.45f);
      return true;
    case 68: clipboard(p); return true;
    case 69: clipboard(p); p.polyline({{7.5f, 11.5f}, {9.3f, 13.3f}, {12.7f, 9.8f}}, 0.38f); return true;
    case 70:
      p.polyline({{12.8f, 6.8f}, {7.2f, 12.4f}, {7.2f, 14.2f}, {8.8f, 15.6f}, {10.4f, 15.6f}, {16.0f, 10.0f},
                  {16.0f, 6.6f}, {13.4f, 4.0f}, {10.0f, 4.0f}, {4.4f, 9.6f}},
                 1.4f);
      return true;
    // The stroke runs through (10, 10) and joins the two halves. The next case leaves the middle
    // empty and puts short ticks at two opposite corners instead.
    case 71: link_halves(p); p.line({7.8f, 12.2f}, {12.2f, 7.8f}); return true;
    case 72:
      link_halves(p);
      p.line({3.0f, 3.0f}, {5.0f, 5.0f});
      p.line({15.0f, 15.0f}, {17.0f, 17.0f});
      return true;
    case 73: p.polygon({{5.0f, 3.0f}, {15.0f, 3.0f}, {15.0f, 17.0f}, {10.0f, 13.0f}, {5.0f, 17.0f}}, 1.0f); return true;
    default: return false;
  }
}

// Draws codes 74 to 99 under the same contract as the other groups.
bool editing(Pen& p, int code) {
  switch (code) {
    case 74: p.line({10.0f, 4.0f}, {10.0f, 16.0f}); p.line({4.0f, 10.0f}, {16.0f, 10.0f}); return true;
    case 75: p.line({4.0f, 10.0f}, {16.0f, 10.0f}); return true;
    case 76: p.line({5.0f, 5.0f}, {15.0f, 15.0f}); p.line({15.0f, 5.0f}, {5.0f, 15.0f}); return true;
    case 77:
      p.polyline({{7.0f, 4.2f}, {3.2f, 8.0f}, {7.0f, 11.8f}}, 0.38f);
      p.line({3.2f, 8.0f}, {12.0f, 8.0f});
      // The half circle runs from (12, 8) through (16, 12) to (12, 16), joining the end of the
      // shaft above to the foot below.
      p.arc({12.0f, 12.0f}, 4.0f, -kPi / 2.0f, kPi / 2.0f, 10);
      p.line({8.5f, 16.0f}, {12.0f, 16.0f});
      return true;
    case 78:
      p.polyline({{13.0f, 4.2f}, {16.8f, 8.0f}, {13.0f, 11.8f}}, 0.38f);
      p.line({16.8f, 8.0f}, {8.0f, 8.0f});
      // The mirrored turn has to pass through the left side, so the angle falls from -kPi / 2
      // through -kPi to -3 * kPi / 2. Ending at kPi / 2 would reach the same point along the right
      // side.
      p.arc({8.0f, 12.0f}, 4.0f, -kPi / 2.0f, -3.0f * kPi / 2.0f, 10);
      p.line({8.0f, 16.0f}, {11.5f, 16.0f});
      return true;
    case 79: copy_pages(p); return true;
    case 80:
      copy_pages(p);
      p.line({12.0f, 9.5f}, {12.0f, 14.5f});
      p.line({9.5f, 12.0f}, {14.5f, 12.0f});
      return true;
    case 81:
      p.line({3.5f, 5.5f}, {16.5f, 5.5f});
      p.polyline({{7.5f, 5.5f}, {7.5f, 3.3f}, {12.5f, 3.3f}, {12.5f, 5.5f}}, 0.6f);
      // The sides begin on the lid line at y 5.5 and each lean in by 1 unit on the way down.
      p.polyline({{5.0f, 5.5f}, {6.0f, 16.8f}, {14.0f, 16.8f}, {15.0f, 5.5f}}, 1.2f);
      p.line({8.5f, 8.5f}, {8.5f, 13.8f});
      p.line({11.5f, 8.5f}, {11.5f, 13.8f});
      return true;
    case 82:
      p.polygon({{13.5f, 3.5f}, {16.5f, 6.5f}, {7.0f, 16.0f}, {3.5f, 16.5f}, {4.0f, 13.0f}}, 0.45f);
      p.line({11.5f, 5.5f}, {14.5f, 8.5f});
      return true;
    case 83:
      p.circle_outline({6.0f, 14.5f}, 2.3f);
      p.circle_outline({14.0f, 14.5f}, 2.3f);
      // Each blade starts at the edge of one ring, about 2.33 units from its centre for a radius
      // of 2.3, and ends on the opposite side. They cross at x 10, near y 9.3.
      p.line({7.6f, 12.8f}, {14.0f, 3.5f});
      p.line({12.4f, 12.8f}, {6.0f, 3.5f});
      return true;
    case 84:
      p.polygon({{11.5f, 3.5f}, {17.0f, 9.0f}, {10.0f, 16.0f}, {6.0f, 16.0f}, {3.0f, 13.0f}}, 0.8f);
      p.line({8.0f, 8.5f}, {13.5f, 14.0f});
      p.line({10.0f, 16.0f}, {17.0f, 16.0f});
      return true;
    case 85:
      p.line({3.5f, 16.5f}, {12.5f, 7.5f}, 1.6f);
      p.line({15.0f, 2.5f}, {15.0f, 5.5f});
      p.line({13.5f, 4.0f}, {16.5f, 4.0f});
      p.line({8.0f, 2.5f}, {8.0f, 4.5f});
      p.line({7.0f, 3.5f}, {9.0f, 3.5f});
      p.line({16.5f, 10.0f}, {16.5f, 12.0f});
      p.line({15.5f, 11.0f}, {17.5f, 11.0f});
      return true;
    case 86:
      p.rect_outline_centred({3.5f, 3.5f}, {16.5f, 16.5f}, 2.2f);
      // The points need the explicit type P, because a range-for cannot deduce an element type
      // from nested plain braces.
      for (P d : {P{7.0f, 7.0f}, P{13.0f, 7.0f}, P{10.0f, 10.0f}, P{7.0f, 13.0f}, P{13.0f, 13.0f}}) p.disc(d, 1.0f);
      return true;
    case 87:
      frame(p);
      // Three dashes replace a full divider, placed evenly about y 10 and kept clear of the
      // frame's edges at 4 and 16.
      p.line({10.0f, 5.5f}, {10.0f, 7.0f});
      p.line({10.0f, 9.2f}, {10.0f, 10.8f});
      p.line({10.0f, 13.0f}, {10.0f, 14.5f});
      return true;
    case 88:
      frame(p);
      p.polyline({{6.0f, 8.0f}, {8.5f, 10.0f}, {6.0f, 12.0f}}, 0.38f);
      p.polyline({{14.0f, 8.0f}, {11.5f, 10.0f}, {14.0f, 12.0f}}, 0.38f);
      return true;
    case 89:
      p.rect_outline_centred({3.0f, 4.0f}, {11.0f, 16.0f}, 1.5f);
      p.line({14.5f, 7.5f}, {14.5f, 12.5f});
      p.line({12.0f, 10.0f}, {17.0f, 10.0f});
      return true;
    case 90:
      p.rect_outline_centred({3.0f, 4.0f}, {11.0f, 16.0f}, 1.5f);
      p.line({12.5f, 10.0f}, {17.0f, 10.0f});
      return true;
    case 91:
      p.polygon({{3.0f, 4.0f}, {17.0f, 4.0f}, {11.5f, 10.5f}, {11.5f, 16.0f}, {8.5f, 14.5f}, {8.5f, 10.5f}}, 0.8f);
      return true;
    case 92:
      p.line({6.5f, 4.0f}, {6.5f, 16.0f});
      p.polyline({{3.5f, 7.0f}, {6.5f, 4.0f}, {9.5f, 7.0f}}, 0.38f);
      p.line({13.5f, 4.0f}, {13.5f, 16.0f});
      p.polyline({{10.5f, 13.0f}, {13.5f, 16.0f}, {16.5f, 13.0f}}, 0.38f);
      return true;
    case 93: {
      const P c{10.0f, 10.0f};
      // The sweep is 3.9 + 1.9 = 5.8 radians, leaving a gap of about 0.48, or 28 degrees, between
      // the arrowhead and the start of the arc.
      const float a0 = -1.9f, a1 = 3.9f;
      p.arc(c, 6.0f, a0, a1, 18);
      // The head sits on the arc's end point, about (5.64, 5.87). Adding kPi / 2 to the radius
      // angle gives the tangent in the direction of growing angles, so the arrow follows the
      // curve.
      head(p, polar(c, 6.0f, a1), a1 + kPi / 2.0f, 2.6f);
      return true;
    }
    case 94:
      p.line({3.5f, 5.0f}, {16.5f, 5.0f});
      // Only the second and fourth rows are short. Here they start at the left edge, 3.5; the next
      // case centres them from 6 to 14, and the one after ends them at the right edge, 16.5.
      p.line({3.5f, 8.3f}, {12.0f, 8.3f});
      p.line({3.5f, 11.7f}, {16.5f, 11.7f});
      p.line({3.5f, 15.0f}, {12.0f, 15.0f});
      return true;
    case 95:
      p.line({3.5f, 5.0f}, {16.5f, 5.0f});
      p.line({6.0f, 8.3f}, {14.0f, 8.3f});
      p.line({3.5f, 11.7f}, {16.5f, 11.7f});
      p.line({6.0f, 15.0f}, {14.0f, 15.0f});
      return true;
    case 96:
      p.line({3.5f, 5.0f}, {16.5f, 5.0f});
      p.line({8.0f, 8.3f}, {16.5f, 8.3f});
      p.line({3.5f, 11.7f}, {16.5f, 11.7f});
      p.line({8.0f, 15.0f}, {16.5f, 15.0f});
      return true;
    case 97:
      p.polyline({{4.0f, 6.0f}, {4.0f, 4.0f}, {16.0f, 4.0f}, {16.0f, 6.0f}}, 0.45f);
      p.line({10.0f, 4.0f}, {10.0f, 16.0f});
      p.line({7.5f, 16.0f}, {12.5f, 16.0f});
      return true;
    case 98:
      ring(p);
      p.disc({6.8f, 8.2f}, 1.1f);
      p.disc({10.0f, 5.8f}, 1.1f);
      p.disc({13.4f, 7.6f}, 1.1f);
      p.circle_outline({12.6f, 12.8f}, 1.6f);
      return true;
    case 99: {
      const P c{10.0f, 12.4f}, tip{10.0f, 2.8f};
      // The round part passes through the bottom at y 17.6 and goes 0.35 radians past the
      // horizontal on both sides. The straight sides start from polar with the same angles, about
      // (14.88, 10.62) and (5.12, 10.62), so the outline closes without a gap.
      p.arc(c, 5.2f, -0.35f, kPi + 0.35f, 16);
      p.line(polar(c, 5.2f, -0.35f), tip);
      p.line(polar(c, 5.2f, kPi + 0.35f), tip);
      return true;
    }
    default: return false;
  }
}

// Draws codes 100 to 130 under the same contract as the other groups.
bool media(Pen& p, int code) {
  switch (code) {
    case 100:
      for (float x : {5.0f, 10.0f, 15.0f}) p.line({x, 3.5f}, {x, 16.5f});
      p.line({3.0f, 12.0f}, {7.0f, 12.0f}, 1.8f);
      p.line({8.0f, 7.0f}, {12.0f, 7.0f}, 1.8f);
      p.line({13.0f, 13.5f}, {17.0f, 13.5f}, 1.8f);
      return true;
    case 101:
      // The previous case with x and y exchanged: a handle at (3 to 7, 12) becomes one at (12, 3
      // to 7). Moving a handle in one case calls for the same move in the other.
      for (float y : {5.0f, 10.0f, 15.0f}) p.line({3.5f, y}, {16.5f, y});
      p.line({12.0f, 3.0f}, {12.0f, 7.0f}, 1.8f);
      p.line({7.0f, 8.0f}, {7.0f, 12.0f}, 1.8f);
      p.line({13.5f, 13.0f}, {13.5f, 17.0f}, 1.8f);
      return true;
    case 102: {
      // The two arrays are read in step and must both hold six values, matching the loop. Each bar
      // extends by hs to both sides of y 10, so the third one, at x 8.7, runs from 4 to 16.
      const float xs[] = {3.5f, 6.1f, 8.7f, 11.3f, 13.9f, 16.5f};
      const float hs[] = {1.5f, 4.0f, 6.0f, 3.0f, 5.0f, 2.0f};
      for (int i = 0; i < 6; ++i) p.line({xs[i], 10.0f - hs[i]}, {xs[i], 10.0f + hs[i]});
      return true;
    }
    case 103:
      // All four bars stand on y 16 and differ only in how far up they reach.
      p.line({4.5f, 16.0f}, {4.5f, 11.0f}, 1.8f);
      p.line({8.2f, 16.0f}, {8.2f, 6.0f}, 1.8f);
      p.line({11.8f, 16.0f}, {11.8f, 9.0f}, 1.8f);
      p.line({15.5f, 16.0f}, {15.5f, 4.0f}, 1.8f);
      return true;
    case 104: p.filled_polygon({{6.5f, 4.0f}, {15.5f, 10.0f}, {6.5f, 16.0f}}, 1.0f); return true;
    case 105:
      p.filled_rect({5.5f, 4.0f}, {8.5f, 16.0f}, 1.0f);
      p.filled_rect({11.5f, 4.0f}, {14.5f, 16.0f}, 1.0f);
      return true;
    case 106: p.filled_rect({5.0f, 5.0f}, {15.0f, 15.0f}, 1.5f); return true;
    case 107: p.disc({10.0f, 10.0f}, 5.5f); return true;
    case 108:
      // The next case mirrors this one about x 10: the triangle's tip moves from 7 to 13 and the
      // bar from 5 to 15.
      p.filled_polygon({{15.0f, 4.5f}, {15.0f, 15.5f}, {7.0f, 10.0f}}, 0.8f);
      p.line({5.0f, 4.5f}, {5.0f, 15.5f}, 1.8f);
      return true;
    case 109:
      p.filled_polygon({{5.0f, 4.5f}, {13.0f, 10.0f}, {5.0f, 15.5f}}, 0.8f);
      p.line({15.0f, 4.5f}, {15.0f, 15.5f}, 1.8f);
      return true;
    case 110:
      // The two triangles touch at x 10, where the tip of the right one meets the straight edge of
      // the left one. The following case reverses the direction.
      p.filled_polygon({{10.0f, 5.0f}, {10.0f, 15.0f}, {2.5f, 10.0f}}, 0.6f);
      p.filled_polygon({{17.5f, 5.0f}, {17.5f, 15.0f}, {10.0f, 10.0f}}, 0.6f);
      return true;
    case 111:
      p.filled_polygon({{2.5f, 5.0f}, {10.0f, 10.0f}, {2.5f, 15.0f}}, 0.6f);
      p.filled_polygon({{10.0f, 5.0f}, {17.5f, 10.0f}, {10.0f, 15.0f}}, 0.6f);
      return true;
    case 112: repeat_loop(p); return true;
    case 113:
      repeat_loop(p);
      // The small mark stays between y 8.2 and 11.8, clear of the loop's strokes at 5.5 and 14.5.
      p.line({10.0f, 8.2f}, {10.0f, 11.8f});
      p.line({9.0f, 9.0f}, {10.0f, 8.2f});
      return true;
    case 114:
      p.polyline({{3.0f, 6.0f}, {6.5f, 6.0f}, {13.5f, 14.0f}, {16.5f, 14.0f}}, 1.2f);
      // The first path mirrored about y 10, so the two cross in the centre and each ends at its
      // own arrowhead.
      p.polyline({{3.0f, 14.0f}, {6.5f, 14.0f}, {13.5f, 6.0f}, {16.5f, 6.0f}}, 1.2f);
      p.polyline({{14.5f, 4.0f}, {16.5f, 6.0f}, {14.5f, 8.0f}}, 0.38f);
      p.polyline({{14.5f, 12.0f}, {16.5f, 14.0f}, {14.5f, 16.0f}}, 0.38f);
      return true;
    case 115:
      p.polyline({{7.6f, 14.5f}, {7.6f, 4.5f}, {16.0f, 3.0f}, {16.0f, 13.0f}}, 0.45f);
      // The right edge of this ellipse is at 5.8 + 1.9 = 7.7, just over the stem at 7.6. The
      // second one, 8.4 to the right and 1.5 higher, meets the other stem at x 16 in the same way.
      p.ellipse({5.8f, 14.6f}, 1.9f, 1.5f, 18);
      p.ellipse({14.2f, 13.1f}, 1.9f, 1.5f, 18);
      return true;
    case 116:
      speaker_cone(p);
      // Both waves share the centre (10, 10) and open about 0.9 radians to either side of +x. The
      // next case draws this inner one alone.
      p.arc({10.0f, 10.0f}, 3.2f, -0.9f, 0.9f, 8);
      p.arc({10.0f, 10.0f}, 6.0f, -0.95f, 0.95f, 12);
      return true;
    case 117: speaker_cone(p); p.arc({10.0f, 10.0f}, 3.2f, -0.9f, 0.9f, 8); return true;
    case 118:
      speaker_cone(p);
      p.line({12.5f, 7.5f}, {17.0f, 12.0f});
      p.line({17.0f, 7.5f}, {12.5f, 12.0f});
      return true;
    case 119: microphone(p); return true;
    case 120: microphone(p); slash(p); return true;
    case 121:
      // The band ends at (3.5, 11) and (16.5, 11), level with the tops of the two cups and in line
      // with their outer sides.
      p.arc({10.0f, 11.0f}, 6.5f, kPi, 2.0f * kPi, 14);
      p.rect_outline_centred({3.5f, 11.0f}, {6.5f, 16.5f}, 1.2f);
      p.rect_outline_centred({13.5f, 11.0f}, {16.5f, 16.5f}, 1.2f);
      return true;
    case 122:
      p.rect_outline_centred({4.5f, 2.8f}, {15.5f, 17.2f}, 1.8f);
      p.circle_outline({10.0f, 12.0f}, 3.0f);
      p.disc({10.0f, 6.2f}, 0.9f);
      return true;
    case 123:
      p.rect_outline_centred({3.0f, 4.0f}, {17.0f, 16.0f}, 1.5f);
      // The dividers start at y 10.5, where the filled keys end, and lie under their middles: (6.6
      // + 8.8) / 2 = 7.7 and (11.2 + 13.4) / 2 = 12.3.
      p.line({7.7f, 10.5f}, {7.7f, 16.0f});
      p.line({12.3f, 10.5f}, {12.3f, 16.0f});
      p.filled_rect({6.6f, 4.0f}, {8.8f, 10.5f}, 0.5f);
      p.filled_rect({11.2f, 4.0f}, {13.4f, 10.5f}, 0.5f);
      return true;
    case 124:
      p.polygon({{7.5f, 3.0f}, {12.5f, 3.0f}, {16.0f, 17.0f}, {4.0f, 17.0f}}, 1.0f);
      p.line({10.0f, 13.5f}, {14.5f, 5.5f});
      p.line({5.2f, 13.0f}, {14.8f, 13.0f});
      return true;
    case 125:
      p.polyline({{4.0f, 11.0f}, {4.0f, 7.0f}, {5.5f, 5.5f}, {15.5f, 5.5f}}, 1.5f);
      p.polyline({{13.0f, 3.0f}, {15.5f, 5.5f}, {13.0f, 8.0f}}, 0.38f);
      // A variant of repeat_loop: the lower stroke stops at x 10.5 to leave room for the plus
      // centred at (5.5, 14.5), close to where that loop has its second arrowhead.
      p.polyline({{16.0f, 10.0f}, {16.0f, 13.0f}, {14.5f, 14.5f}, {10.5f, 14.5f}}, 1.5f);
      p.line({5.5f, 12.0f}, {5.5f, 17.0f});
      p.line({3.0f, 14.5f}, {8.0f, 14.5f});
      return true;
    case 126:
      p.polyline({{7.0f, 3.0f}, {7.0f, 9.0f}, {10.0f, 12.0f}, {13.0f, 9.0f}, {13.0f, 3.0f}}, 1.8f);
      p.line({10.0f, 12.0f}, {10.0f, 17.5f});
      return true;
    case 127:
      ring(p);
      for (P d : {P{6.0f, 10.0f}, P{14.0f, 10.0f}, P{7.2f, 6.8f}, P{12.8f, 6.8f}, P{10.0f, 5.6f}}) p.disc(d, 0.9f);
      p.line({8.6f, 15.3f}, {11.4f, 15.3f});
      return true;
    case 128:
      p.line({10.0f, 2.5f}, {10.0f, 6.0f}, 1.6f);
      p.rect_outline_centred({7.0f, 6.0f}, {13.0f, 11.0f}, 1.0f);
      p.polyline({{8.5f, 11.0f}, {8.5f, 14.0f}, {11.5f, 14.0f}, {11.5f, 11.0f}}, 0.45f);
      p.line({10.0f, 14.0f}, {10.0f, 17.5f});
      return true;
    case 129:
      p.rect_outline_centred({2.5f, 5.5f}, {13.0f, 14.5f}, 1.8f);
      p.polygon({{13.0f, 9.0f}, {17.5f, 6.5f}, {17.5f, 13.5f}, {13.0f, 11.0f}}, 0.6f);
      return true;
    case 130:
      p.polygon({{2.5f, 6.5f}, {6.5f, 6.5f}, {8.0f, 4.5f}, {12.0f, 4.5f}, {13.5f, 6.5f}, {17.5f, 6.5f}, {17.5f, 16.0f},
                 {2.5f, 16.0f}},
                1.2f);
      p.circle_outline({10.0f, 11.0f}, 2.8f);
      return true;
    default: return false;
  }
}

// Draws codes 131 to 152 under the same contract as the other groups.
bool status(Pen& p, int code) {
  switch (code) {
    case 131: p.polyline({{4.0f, 10.2f}, {8.0f, 14.2f}, {16.0f, 6.0f}}, 0.38f); return true;
    case 132:
      ring(p);
      // The dot is above the stroke here. The figure two cases on has the same ring with the dot
      // below, so the order of the two marks is what tells them apart.
      p.disc({10.0f, 6.6f}, 0.9f);
      p.line({10.0f, 9.4f}, {10.0f, 14.0f});
      return true;
    case 133:
      p.polygon({{10.0f, 2.9f}, {17.5f, 16.3f}, {2.5f, 16.3f}}, 1.45f);
      p.line({10.0f, 8.2f}, {10.0f, 12.1f});
      p.disc({10.0f, 14.3f}, 0.85f);
      return true;
    case 134:
      ring(p);
      p.line({10.0f, 6.2f}, {10.0f, 11.2f});
      p.disc({10.0f, 13.8f}, 0.9f);
      return true;
    case 135: eye(p); return true;
    case 136: eye(p); slash(p); return true;
    case 137:
      p.rect_outline_centred({4.0f, 9.0f}, {16.0f, 17.0f}, 1.8f);
      // The arch ends at y 7, and two short legs carry it down to the body's top edge at y 9. In
      // the next case it is raised to y 6.2 and only the left leg is drawn, leaving the right side
      // open.
      p.arc({10.0f, 7.0f}, 3.4f, kPi, 2.0f * kPi, 10);
      p.line({6.6f, 7.0f}, {6.6f, 9.0f});
      p.line({13.4f, 7.0f}, {13.4f, 9.0f});
      p.disc({10.0f, 13.0f}, 1.0f);
      return true;
    case 138:
      p.rect_outline_centred({4.0f, 9.0f}, {16.0f, 17.0f}, 1.8f);
      p.arc({10.0f, 6.2f}, 3.4f, kPi, 2.0f * kPi, 10);
      p.line({6.6f, 6.2f}, {6.6f, 9.0f});
      p.disc({10.0f, 13.0f}, 1.0f);
      return true;
    case 139: ring(p); p.polyline({{6.6f, 10.2f}, {9.0f, 12.6f}, {13.4f, 7.8f}}, 0.38f); return true;
    case 140:
      ring(p);
      p.line({7.4f, 7.4f}, {12.6f, 12.6f});
      p.line({12.6f, 7.4f}, {7.4f, 12.6f});
      return true;
    case 141: {
      ring(p);
      const P c{10.0f, 8.0f};
      p.arc(c, 2.4f, kPi, 2.0f * kPi + 0.6f, 10);
      // The arc ends at 2 * kPi + 0.6, the same direction as 0.6, so the stroke carries on from
      // its end point at about (11.98, 9.36).
      p.line(polar(c, 2.4f, 0.6f), {10.0f, 10.9f});
      p.line({10.0f, 10.9f}, {10.0f, 11.6f});
      p.disc({10.0f, 14.0f}, 0.9f);
      return true;
    }
    case 142: ring(p); p.line({6.5f, 10.0f}, {13.5f, 10.0f}); return true;
    case 143:
      ring(p);
      p.line({6.5f, 10.0f}, {13.5f, 10.0f});
      p.line({10.0f, 6.5f}, {10.0f, 13.5f});
      return true;
    // At 45 degrees the ring's edge lies at 10 - 7.2 * 0.707, about 4.91, and at 15.09, so the bar
    // ends on the ring.
    case 144: ring(p); p.line({4.9f, 4.9f}, {15.1f, 15.1f}); return true;
    case 145: shield(p); return true;
    case 146: shield(p); p.polyline({{7.0f, 10.0f}, {9.2f, 12.2f}, {13.0f, 8.2f}}, 0.38f); return true;
    case 147:
      shield(p);
      p.line({10.0f, 6.5f}, {10.0f, 10.5f});
      p.disc({10.0f, 13.2f}, 0.85f);
      return true;
    case 148:
      p.circle_outline({6.5f, 13.5f}, 3.2f);
      // The shaft leaves the circle on its diagonal edge, near (8.76, 11.24). The two teeth start
      // on the shaft, where x + y is 20, and stand at right angles to it.
      p.line({8.8f, 11.2f}, {16.0f, 4.0f});
      p.line({13.5f, 6.5f}, {15.5f, 8.5f});
      p.line({11.5f, 8.5f}, {13.0f, 10.0f});
      return true;
    case 149: {
      const P c{10.0f, 11.0f};
      for (float r : {2.2f, 4.4f, 6.6f}) p.arc(c, r, kPi, 2.0f * kPi, 12);
      p.line({10.0f, 11.0f}, {10.0f, 17.0f});
      // The vertical lines continue the two inner arcs, whose ends lie at 10 plus or minus 2.2 and
      // 4.4 on y 11. Their lengths differ on purpose of the shape, while the outer arc stays
      // without any.
      p.line({7.8f, 11.0f}, {7.8f, 15.0f});
      p.line({12.2f, 11.0f}, {12.2f, 14.0f});
      p.line({5.6f, 11.0f}, {5.6f, 13.0f});
      p.line({14.4f, 11.0f}, {14.4f, 16.0f});
      return true;
    }
    case 150: {
      P pts[16];
      for (int k = 0; k < 16; ++k) {
        const bool outer = k % 2 == 0;
        // Even points lie on radius 7.2 and odd ones on 5.8, in steps of 22.5 degrees, which makes
        // eight blunt points. Point 0 is (17.2, 10) and point 1 about (15.36, 12.22). The loop
        // fills the array exactly.
        pts[k] = polar({10.0f, 10.0f}, outer ? 7.2f : 5.8f, static_cast<float>(k) * kPi / 8.0f);
      }
      p.polygon(pts, 0.45f);
      p.polyline({{7.0f, 10.0f}, {9.2f, 12.2f}, {13.0f, 8.0f}}, 0.38f);
      return true;
    }
    case 151:
      for (int k = 0; k < 8; ++k) {
        const float a = static_cast<float>(k) * kPi / 4.0f;
        // Eight spokes, 45 degrees apart, running from radius 4.0 to 7.2 so that the middle stays
        // empty.
        p.line(polar({10.0f, 10.0f}, 4.0f, a), polar({10.0f, 10.0f}, 7.2f, a));
      }
      return true;
    case 152:
      p.line({4.5f, 3.0f}, {15.5f, 3.0f});
      p.line({4.5f, 17.0f}, {15.5f, 17.0f});
      p.polyline({{6.0f, 3.0f}, {6.0f, 6.0f}, {10.0f, 10.0f}, {6.0f, 14.0f}, {6.0f, 17.0f}}, 0.8f);
      // The mirror image of the left side about x 10. The two touch at (10, 10), which forms the
      // neck.
      p.polyline({{14.0f, 3.0f}, {14.0f, 6.0f}, {10.0f, 10.0f}, {14.0f, 14.0f}, {14.0f, 17.0f}}, 0.8f);
      return true;
    default: return false;
  }
}

// Draws codes 153 to 176 under the same contract as the other groups.
bool technology(Pen& p, int code) {
  switch (code) {
    case 153:
      // Each corner loop covers three quarters of a circle and leaves out the quarter facing the
      // middle. This one runs from (5.5, 7.5) round to (7.5, 5.5), and the straight lines start at
      // those two points.
      p.arc({5.5f, 5.5f}, 2.0f, kPi / 2.0f, 2.0f * kPi, 10);
      p.arc({14.5f, 5.5f}, 2.0f, kPi, kPi / 2.0f + 2.0f * kPi, 10);
      p.arc({5.5f, 14.5f}, 2.0f, 0.0f, 1.5f * kPi, 10);
      p.arc({14.5f, 14.5f}, 2.0f, -kPi / 2.0f, kPi, 10);
      p.line({7.5f, 5.5f}, {7.5f, 14.5f});
      p.line({12.5f, 5.5f}, {12.5f, 14.5f});
      p.line({5.5f, 7.5f}, {14.5f, 7.5f});
      p.line({5.5f, 12.5f}, {14.5f, 12.5f});
      return true;
    case 154:
      p.rect_outline_centred({2.5f, 3.5f}, {17.5f, 16.5f}, 1.8f);
      p.polyline({{6.0f, 8.0f}, {8.5f, 10.3f}, {6.0f, 12.6f}}, 0.38f);
      p.line({10.5f, 12.8f}, {14.0f, 12.8f});
      return true;
    case 155:
      p.polyline({{7.0f, 5.5f}, {2.8f, 10.0f}, {7.0f, 14.5f}}, 0.38f);
      p.polyline({{13.0f, 5.5f}, {17.2f, 10.0f}, {13.0f, 14.5f}}, 0.38f);
      return true;
    case 156:
      p.polyline({{8.0f, 3.5f}, {6.5f, 3.5f}, {5.5f, 4.5f}, {5.5f, 8.5f}, {4.0f, 10.0f}, {5.5f, 11.5f}, {5.5f, 15.5f},
                  {6.5f, 16.5f}, {8.0f, 16.5f}},
                 0.8f);
      // The left brace mirrored about x 10, with 8 becoming 12 and the tip moving from 4 to 16.
      // The brackets of the next case are paired in the same way.
      p.polyline({{12.0f, 3.5f}, {13.5f, 3.5f}, {14.5f, 4.5f}, {14.5f, 8.5f}, {16.0f, 10.0f}, {14.5f, 11.5f},
                  {14.5f, 15.5f}, {13.5f, 16.5f}, {12.0f, 16.5f}},
                 0.8f);
      return true;
    case 157:
      p.polyline({{7.5f, 3.5f}, {4.5f, 3.5f}, {4.5f, 16.5f}, {7.5f, 16.5f}}, 0.6f);
      p.polyline({{12.5f, 3.5f}, {15.5f, 3.5f}, {15.5f, 16.5f}, {12.5f, 16.5f}}, 0.6f);
      return true;
    case 158:
      p.ellipse({10.0f, 11.5f}, 4.0f, 5.2f, 18);
      p.arc({10.0f, 6.4f}, 2.2f, kPi, 2.0f * kPi, 8);
      p.line({10.0f, 8.5f}, {10.0f, 16.5f});
      p.line({6.0f, 9.0f}, {3.2f, 7.8f});
      p.line({6.0f, 12.0f}, {3.0f, 12.0f});
      p.line({6.3f, 15.0f}, {3.5f, 16.5f});
      // The three legs on this side mirror the left ones about x 10, so 3.2 becomes 16.8 and 6.3
      // becomes 13.7.
      p.line({14.0f, 9.0f}, {16.8f, 7.8f});
      p.line({14.0f, 12.0f}, {17.0f, 12.0f});
      p.line({13.7f, 15.0f}, {16.5f, 16.5f});
      return true;
    case 159:
      p.rect_outline_centred({5.0f, 5.0f}, {15.0f, 15.0f}, 1.5f);
      p.rect_outline_centred({8.0f, 8.0f}, {12.0f, 12.0f}, 0.6f);
      // v serves as x for the pins above and below and as y for those at the sides, giving eight
      // pins from two values. Each runs outwards from the outer square's edge at 5 or 15.
      for (float v : {8.0f, 12.0f}) {
        p.line({v, 2.5f}, {v, 5.0f});
        p.line({v, 15.0f}, {v, 17.5f});
        p.line({2.5f, v}, {5.0f, v});
        p.line({15.0f, v}, {17.5f, v});
      }
      return true;
    case 160:
      p.rect_outline_centred({2.5f, 5.5f}, {17.5f, 12.5f}, 1.2f);
      for (float x : {5.5f, 8.5f, 11.5f, 14.5f}) p.line({x, 12.5f}, {x, 15.0f});
      for (float x : {6.2f, 10.0f, 13.8f}) p.line({x, 8.0f}, {x, 10.0f}, 1.8f);
      return true;
    case 161:
      p.rect_outline_centred({2.5f, 11.0f}, {17.5f, 16.5f}, 1.5f);
      p.polyline({{2.5f, 11.5f}, {5.0f, 4.5f}, {15.0f, 4.5f}, {17.5f, 11.5f}}, 1.0f);
      p.disc({13.8f, 13.8f}, 0.9f);
      p.line({5.5f, 13.8f}, {9.0f, 13.8f});
      return true;
    case 162:
      p.ellipse({10.0f, 5.0f}, 6.5f, 2.3f, 18);
      // Only the front half of the lower rims is drawn, from 0 to kPi through larger y, because
      // the body would hide the back half. The sides stand at 10 plus or minus 6.5, the ellipse's
      // radius.
      p.ellipse_arc({10.0f, 10.0f}, 6.5f, 2.3f, 0.0f, kPi, 10);
      p.ellipse_arc({10.0f, 15.0f}, 6.5f, 2.3f, 0.0f, kPi, 10);
      p.line({3.5f, 5.0f}, {3.5f, 15.0f});
      p.line({16.5f, 5.0f}, {16.5f, 15.0f});
      return true;
    case 163:
      p.rect_outline_centred({3.0f, 3.5f}, {17.0f, 9.0f}, 1.5f);
      p.rect_outline_centred({3.0f, 11.0f}, {17.0f, 16.5f}, 1.5f);
      p.disc({6.0f, 6.25f}, 0.9f);
      p.disc({6.0f, 13.75f}, 0.9f);
      p.line({9.5f, 6.25f}, {14.0f, 6.25f});
      p.line({9.5f, 13.75f}, {14.0f, 13.75f});
      return true;
    case 164:
      p.line({10.0f, 2.5f}, {10.0f, 14.6f});
      p.disc({10.0f, 16.0f}, 1.6f);
      // Leaves the trunk at y 12 and ends in the middle of the square's lower edge, (14, 6.5). The
      // left branch starts 2 units higher and ends at y 5.7, the bottom of its circle at 4.6 +
      // 1.1.
      p.polyline({{10.0f, 12.0f}, {14.0f, 9.5f}, {14.0f, 6.5f}}, 0.8f);
      p.filled_rect({13.0f, 4.5f}, {15.0f, 6.5f}, 0.0f);
      p.polyline({{10.0f, 10.0f}, {6.0f, 7.5f}, {6.0f, 5.7f}}, 0.8f);
      p.circle_outline({6.0f, 4.6f}, 1.1f);
      return true;
    case 165:
      p.polygon({{5.0f, 7.0f}, {15.0f, 7.0f}, {15.0f, 10.0f}, {12.0f, 13.5f}, {8.0f, 13.5f}, {5.0f, 10.0f}}, 1.2f);
      p.line({7.5f, 3.0f}, {7.5f, 7.0f});
      p.line({12.5f, 3.0f}, {12.5f, 7.0f});
      p.line({10.0f, 13.5f}, {10.0f, 17.5f});
      return true;
    case 166:
      // The curve begins and ends at the middle of the two blocks' facing edges, (4, 15.5) and
      // (16, 4.5), so the blocks look attached to it.
      p.bezier({4.0f, 15.5f}, {4.0f, 9.0f}, {16.0f, 11.0f}, {16.0f, 4.5f}, 14);
      p.filled_rect({14.8f, 2.0f}, {17.2f, 4.5f}, 0.5f);
      p.filled_rect({2.8f, 15.5f}, {5.2f, 18.0f}, 0.5f);
      return true;
    case 167: wifi_arcs(p); return true;
    case 168: wifi_arcs(p); slash(p); return true;
    case 169:
      p.disc({10.0f, 10.0f}, 1.5f);
      for (float r : {4.0f, 7.0f}) {
        p.arc({10.0f, 10.0f}, r, -0.8f, 0.8f, 8);
        // These arcs are centred on kPi and open to the left, mirroring the pair above. Nothing is
        // drawn over or under the dot.
        p.arc({10.0f, 10.0f}, r, kPi - 0.8f, kPi + 0.8f, 8);
      }
      return true;
    case 170:
      p.rect_outline_centred({7.5f, 2.5f}, {12.5f, 6.5f}, 1.0f);
      p.rect_outline_centred({2.5f, 13.5f}, {7.5f, 17.5f}, 1.0f);
      p.rect_outline_centred({12.5f, 13.5f}, {17.5f, 17.5f}, 1.0f);
      p.line({10.0f, 6.5f}, {10.0f, 10.0f});
      // The side boxes hang from one line at y 10, which drops to the middle of their top edges at
      // x 5 and 15.
      p.polyline({{5.0f, 13.5f}, {5.0f, 10.0f}, {15.0f, 10.0f}, {15.0f, 13.5f}}, 0.8f);
      return true;
    case 171:
      p.circle_outline({6.0f, 15.0f}, 2.0f);
      p.circle_outline({6.0f, 5.0f}, 2.0f);
      p.circle_outline({14.0f, 6.5f}, 2.0f);
      p.line({6.0f, 7.0f}, {6.0f, 13.0f});
      // Starts at the right circle's lower edge, 6.5 + 2.0, and joins the vertical line at (6,
      // 13), the top of the lower circle.
      p.bezier({14.0f, 8.5f}, {14.0f, 12.0f}, {6.0f, 10.0f}, {6.0f, 13.0f}, 10);
      return true;
    case 172:
      p.circle_outline({10.0f, 10.0f}, 3.0f);
      p.line({2.5f, 10.0f}, {7.0f, 10.0f});
      p.line({13.0f, 10.0f}, {17.5f, 10.0f});
      return true;
    case 173:
      p.circle_outline({6.0f, 4.5f}, 2.0f);
      p.circle_outline({6.0f, 15.5f}, 2.0f);
      p.circle_outline({14.0f, 10.0f}, 2.0f);
      p.line({6.0f, 6.5f}, {6.0f, 13.5f});
      // This curve starts where the vertical line does, at (6, 6.5), and ends on the left edge of
      // the right circle, 14 - 2 = 12.
      p.bezier({6.0f, 6.5f}, {6.0f, 10.0f}, {9.0f, 10.0f}, {12.0f, 10.0f}, 10);
      return true;
    case 174:
      p.rect_outline_centred({3.5f, 3.5f}, {7.0f, 9.0f}, 1.5f);
      p.line({13.0f, 3.5f}, {13.0f, 9.0f});
      p.line({11.5f, 4.8f}, {13.0f, 3.5f});
      p.line({7.0f, 11.0f}, {7.0f, 16.5f});
      p.line({5.5f, 12.3f}, {7.0f, 11.0f});
      p.rect_outline_centred({11.5f, 11.0f}, {15.0f, 16.5f}, 1.5f);
      return true;
    case 175:
      p.rect_outline_centred({3.0f, 3.0f}, {8.5f, 8.5f}, 1.0f);
      p.rect_outline_centred({11.5f, 3.0f}, {17.0f, 8.5f}, 1.0f);
      p.rect_outline_centred({3.0f, 11.5f}, {8.5f, 17.0f}, 1.0f);
      p.filled_rect({5.0f, 5.0f}, {6.5f, 6.5f}, 0.2f);
      p.filled_rect({13.5f, 5.0f}, {15.0f, 6.5f}, 0.2f);
      p.filled_rect({5.0f, 13.5f}, {6.5f, 15.0f}, 0.2f);
      // The fourth corner has no outlined square; these four blocks of uneven size fill it
      // instead. The three fills above are centred in their outlines, for example at 5.75.
      p.filled_rect({11.5f, 11.5f}, {13.5f, 13.5f}, 0.2f);
      p.filled_rect({15.0f, 15.0f}, {17.0f, 17.0f}, 0.2f);
      p.filled_rect({15.0f, 11.5f}, {17.0f, 13.0f}, 0.2f);
      p.filled_rect({11.5f, 15.0f}, {13.0f, 17.0f}, 0.2f);
      return true;
    case 176:
      p.circle_outline({10.0f, 5.0f}, 2.2f);
      p.circle_outline({5.0f, 15.0f}, 2.2f);
      p.circle_outline({15.0f, 15.0f}, 2.2f);
      p.line({9.0f, 7.0f}, {6.1f, 13.1f});
      p.line({7.2f, 15.0f}, {12.8f, 15.0f});
      p.line({11.0f, 7.0f}, {13.9f, 13.1f});
      return true;
    default: return false;
  }
}

// Draws codes 177 to 194 under the same contract as the other groups.
bool data(Pen& p, int code) {
  switch (code) {
    case 177:
      p.polyline({{2.5f, 10.0f}, {6.0f, 10.0f}, {8.5f, 4.0f}, {11.5f, 16.0f}, {14.0f, 10.0f}, {17.5f, 10.0f}}, 0.45f);
      return true;
    case 178:
      p.polyline({{2.5f, 14.5f}, {7.5f, 9.5f}, {10.5f, 12.5f}, {17.0f, 6.0f}}, 0.45f);
      // The last stretch of the line climbs at 45 degrees, so the arms of its head lie along the
      // axes, 4.5 units each. The next case is this one mirrored about y 10.
      p.polyline({{12.5f, 6.0f}, {17.0f, 6.0f}, {17.0f, 10.5f}}, 0.38f);
      return true;
    case 179:
      p.polyline({{2.5f, 5.5f}, {7.5f, 10.5f}, {10.5f, 7.5f}, {17.0f, 14.0f}}, 0.45f);
      p.polyline({{12.5f, 14.0f}, {17.0f, 14.0f}, {17.0f, 9.5f}}, 0.38f);
      return true;
    case 180:
      p.line({5.0f, 15.0f}, {5.0f, 10.0f}, 1.8f);
      p.line({10.0f, 15.0f}, {10.0f, 4.0f}, 1.8f);
      p.line({15.0f, 15.0f}, {15.0f, 7.5f}, 1.8f);
      p.line({2.8f, 17.2f}, {17.2f, 17.2f});
      return true;
    case 181:
      p.polyline({{3.0f, 3.0f}, {3.0f, 17.0f}, {17.0f, 17.0f}}, 1.0f);
      p.polyline({{6.0f, 13.0f}, {9.5f, 8.5f}, {12.0f, 11.0f}, {16.0f, 5.5f}}, 0.45f);
      return true;
    case 182:
      // Three quarters of the circle, with the upper right quarter missing. The two lines after it
      // close the cut by running from the centre to (10, 2.8) and (17.2, 10).
      p.arc({10.0f, 10.0f}, 7.2f, 0.0f, 1.5f * kPi, 16);
      p.line({10.0f, 10.0f}, {10.0f, 2.8f});
      p.line({10.0f, 10.0f}, {17.2f, 10.0f});
      // The missing quarter is redrawn as a slice about (11.5, 8.5), moved 1.5 units out along
      // both axes. With radius 5.5 it reaches x 17 and y 3, about as far as the main circle.
      p.arc({11.5f, 8.5f}, 5.5f, -kPi / 2.0f, 0.0f, 8);
      p.line({11.5f, 8.5f}, {11.5f, 3.0f});
      p.line({11.5f, 8.5f}, {17.0f, 8.5f});
      return true;
    case 183:
      // The dial passes over the top and goes 0.35 radians below the horizontal at both ends. The
      // needle is about 5.7 units long, short of the radius of 7.
      p.arc({10.0f, 12.0f}, 7.0f, kPi - 0.35f, 2.0f * kPi + 0.35f, 16);
      p.line({10.0f, 12.0f}, {13.5f, 7.5f});
      p.disc({10.0f, 12.0f}, 1.2f);
      return true;
    case 184:
      p.line({15.0f, 5.0f}, {5.0f, 15.0f});
      p.circle_outline({6.0f, 6.0f}, 2.0f);
      p.circle_outline({14.0f, 14.0f}, 2.0f);
      return true;
    case 185:
      p.line({10.0f, 2.5f}, {10.0f, 17.5f});
      p.bezier({14.0f, 6.0f}, {12.0f, 3.8f}, {5.5f, 4.2f}, {6.0f, 7.5f}, 10);
      // The three curves form one path: this one starts where the first ends, at (6, 7.5), and
      // stops at (14, 12.5), where the third begins.
      p.bezier({6.0f, 7.5f}, {6.5f, 10.0f}, {13.5f, 9.5f}, {14.0f, 12.5f}, 10);
      p.bezier({14.0f, 12.5f}, {14.5f, 16.0f}, {7.5f, 16.2f}, {5.8f, 14.0f}, 10);
      return true;
    case 186:
      p.ellipse({8.0f, 5.5f}, 5.0f, 2.2f, 18);
      p.ellipse_arc({8.0f, 9.0f}, 5.0f, 2.2f, 0.0f, kPi / 2.0f + 0.4f, 8);
      p.line({3.0f, 5.5f}, {3.0f, 9.0f});
      p.ellipse({12.0f, 12.0f}, 5.0f, 2.2f, 18);
      p.ellipse_arc({12.0f, 15.5f}, 5.0f, 2.2f, 0.0f, kPi, 10);
      p.line({7.0f, 12.0f}, {7.0f, 15.5f});
      p.line({17.0f, 12.0f}, {17.0f, 15.5f});
      return true;
    case 187:
      p.rect_outline_centred({2.5f, 4.5f}, {17.5f, 15.5f}, 1.8f);
      p.line({2.5f, 8.0f}, {17.5f, 8.0f}, 1.8f);
      p.line({5.5f, 12.5f}, {8.5f, 12.5f});
      return true;
    case 188:
      p.polyline({{4.5f, 17.0f}, {4.5f, 2.8f}, {15.5f, 2.8f}, {15.5f, 17.0f}}, 1.0f);
      // The torn edge starts and ends at the feet of the two sides, (4.5, 17) and (15.5, 17), and
      // rises to 15.8 three times in between.
      p.polyline({{4.5f, 17.0f}, {6.3f, 15.8f}, {8.1f, 17.0f}, {10.0f, 15.8f}, {11.9f, 17.0f}, {13.7f, 15.8f}, {15.5f, 17.0f}},
                 0.38f);
      p.line({7.5f, 7.0f}, {12.5f, 7.0f});
      p.line({7.5f, 10.0f}, {12.5f, 10.0f});
      p.line({7.5f, 13.0f}, {10.5f, 13.0f});
      return true;
    case 189:
      p.rect_outline_centred({2.5f, 5.5f}, {17.5f, 16.5f}, 2.0f);
      p.polyline({{3.5f, 5.5f}, {13.5f, 3.0f}, {14.5f, 5.5f}}, 0.6f);
      p.rect_outline_centred({11.5f, 9.0f}, {17.5f, 13.0f}, 1.0f);
      p.disc({14.0f, 11.0f}, 0.8f);
      return true;
    case 190:
      p.rect_outline_centred({4.0f, 2.5f}, {16.0f, 17.5f}, 1.8f);
      p.rect_outline_centred({6.5f, 5.0f}, {13.5f, 8.0f}, 0.6f);
      for (float y : {11.0f, 14.3f})
        for (float x : {7.0f, 10.0f, 13.0f}) p.disc({x, y}, 0.85f);
      return true;
    case 191:
      p.line({10.0f, 3.0f}, {10.0f, 16.5f});
      p.line({5.0f, 16.5f}, {15.0f, 16.5f});
      p.line({3.5f, 5.5f}, {16.5f, 5.5f});
      p.polyline({{1.8f, 11.0f}, {3.5f, 5.5f}, {5.2f, 11.0f}}, 0.38f);
      // The pan's half circle spans 3.5 plus or minus 1.7, so it ends at x 1.8 and 5.2, exactly
      // under the two strings. The right pan repeats this about x 16.5.
      p.arc({3.5f, 11.0f}, 1.7f, 0.0f, kPi, 8);
      p.polyline({{14.8f, 11.0f}, {16.5f, 5.5f}, {18.2f, 11.0f}}, 0.38f);
      p.arc({16.5f, 11.0f}, 1.7f, 0.0f, kPi, 8);
      return true;
    case 192:
      p.rect_outline_centred({2.5f, 6.5f}, {17.5f, 16.5f}, 1.8f);
      p.polyline({{7.0f, 6.5f}, {7.0f, 3.8f}, {13.0f, 3.8f}, {13.0f, 6.5f}}, 0.8f);
      p.line({2.5f, 11.0f}, {17.5f, 11.0f});
      return true;
    case 193:
      p.polygon({{10.0f, 2.5f}, {17.0f, 6.0f}, {17.0f, 14.0f}, {10.0f, 17.5f}, {3.0f, 14.0f}, {3.0f, 6.0f}}, 0.8f);
      p.polyline({{3.0f, 6.0f}, {10.0f, 9.5f}, {17.0f, 6.0f}}, 0.38f);
      p.line({10.0f, 9.5f}, {10.0f, 17.5f});
      // Runs between the middles of two opposite edges of the top face, near (6.5, 4.25) and
      // (13.5, 7.75), so it follows the slope of the lid.
      p.line({6.5f, 4.2f}, {13.5f, 7.8f});
      return true;
    case 194:
      p.polygon({{4.5f, 6.0f}, {15.5f, 6.0f}, {16.5f, 17.0f}, {3.5f, 17.0f}}, 1.0f);
      p.arc({10.0f, 8.5f}, 2.8f, kPi, 2.0f * kPi, 10);
      return true;
    default: return false;
  }
}

// Draws codes 195 to 212 under the same contract as the other groups.
bool system(Pen& p, int code) {
  switch (code) {
    case 195: {
      P pts[32];
      for (int m = 0; m < 8; ++m) {
        const float a = static_cast<float>(m) * kPi / 4.0f;
        const P c{10.0f, 10.0f};
        // Four points per tooth, going up one flank, across the crown and down the other; eight
        // teeth fill the 32 entries. The half angle is wider at the foot, 0.215, than at the
        // crown, 0.145, so teeth taper from about 2.33 units to 2.12. The straight edge from one
        // tooth's last point to the next one's first forms the valley.
        pts[4 * m + 0] = polar(c, 5.45f, a - 0.215f);
        pts[4 * m + 1] = polar(c, 7.35f, a - 0.145f);
        pts[4 * m + 2] = polar(c, 7.35f, a + 0.145f);
        pts[4 * m + 3] = polar(c, 5.45f, a + 0.215f);
      }
      p.polygon(pts, 0.42f);
      p.circle_outline({10.0f, 10.0f}, 2.4f);
      return true;
    }
    case 196:
      ring(p);
      // The tall radius equals the ring's 7.2, so the ellipse touches it at the top and bottom,
      // and the line below spans it from 2.8 to 17.2.
      p.ellipse({10.0f, 10.0f}, 3.2f, 7.2f, 18);
      p.line({2.8f, 10.0f}, {17.2f, 10.0f});
      return true;
    case 197: ring(p); p.polyline({{10.0f, 5.8f}, {10.0f, 10.0f}, {13.0f, 12.0f}}, 0.45f); return true;
    case 198:
      p.circle_outline({10.0f, 11.0f}, 6.3f);
      p.line({8.0f, 2.5f}, {12.0f, 2.5f});
      p.line({10.0f, 11.0f}, {10.0f, 7.5f});
      p.line({15.0f, 5.0f}, {16.3f, 3.7f});
      return true;
    case 199:
      p.rect_outline_centred({3.0f, 4.5f}, {17.0f, 17.0f}, 1.8f);
      p.line({3.0f, 8.5f}, {17.0f, 8.5f});
      p.line({7.0f, 2.8f}, {7.0f, 6.0f});
      p.line({13.0f, 2.8f}, {13.0f, 6.0f});
      for (P d : {P{7.0f, 12.0f}, P{10.0f, 12.0f}, P{13.0f, 12.0f}, P{7.0f, 14.5f}, P{10.0f, 14.5f}}) p.disc(d, 0.75f);
      return true;
    case 200:
      p.circle_outline({10.0f, 10.0f}, 3.6f);
      for (int k = 0; k < 8; ++k) {
        const float a = static_cast<float>(k) * kPi / 4.0f;
        // The rays start at radius 5.4, leaving 1.8 units clear around the circle of radius 3.6.
        p.line(polar({10.0f, 10.0f}, 5.4f, a), polar({10.0f, 10.0f}, 7.4f, a));
      }
      return true;
    case 201:
      p.arc({10.0f, 10.0f}, 6.8f, 0.05f, 4.85f, 20);
      // The inner edge comes from a second circle whose end angles are matched to the first arc.
      // Both start near (16.79, 10.34) and end near (10.93, 3.26), so changing any one centre,
      // radius or angle opens the tips.
      p.arc({16.18f, 4.88f}, 5.5f, 1.459f, 3.441f, 12);
      return true;
    case 202:
      p.rect_outline_centred({2.5f, 3.5f}, {17.5f, 13.5f}, 1.8f);
      p.line({10.0f, 13.5f}, {10.0f, 16.5f});
      p.line({6.5f, 16.5f}, {13.5f, 16.5f});
      return true;
    case 203:
      p.rect_outline_centred({4.0f, 4.0f}, {16.0f, 13.0f}, 1.5f);
      p.line({2.2f, 16.0f}, {17.8f, 16.0f});
      return true;
    case 204:
      p.rect_outline_centred({5.5f, 2.5f}, {14.5f, 17.5f}, 2.0f);
      p.line({9.0f, 15.0f}, {11.0f, 15.0f});
      return true;
    case 205:
      p.rect_outline_centred({2.0f, 5.0f}, {18.0f, 15.0f}, 1.8f);
      // Each key is a square of 1.6 units around its x. With centres 2.9 apart, 1.3 units stay
      // free between neighbours.
      for (float x : {5.2f, 8.1f, 11.0f, 13.9f}) p.filled_rect({x - 0.8f, 7.5f}, {x + 0.8f, 9.1f}, 0.3f);
      p.line({7.0f, 12.0f}, {13.0f, 12.0f});
      return true;
    case 206:
      p.polyline({{6.0f, 7.0f}, {6.0f, 3.0f}, {14.0f, 3.0f}, {14.0f, 7.0f}}, 0.6f);
      p.rect_outline_centred({2.5f, 7.0f}, {17.5f, 14.0f}, 1.5f);
      p.rect_outline_centred({6.0f, 11.5f}, {14.0f, 17.0f}, 0.6f);
      return true;
    case 207: cloud(p, true, 12.0f); return true;
    case 208:
      // With b at 11 the base lies at y 14.2, and the shaft at x 10 passes through the open part
      // between 6.6 and 13.4. The next case differs only in having the arrowhead at the lower end.
      cloud(p, false, 11.0f);
      p.line({10.0f, 10.5f}, {10.0f, 17.5f});
      p.polyline({{7.5f, 13.0f}, {10.0f, 10.5f}, {12.5f, 13.0f}}, 0.38f);
      return true;
    case 209:
      cloud(p, false, 11.0f);
      p.line({10.0f, 10.5f}, {10.0f, 17.5f});
      p.polyline({{7.5f, 15.0f}, {10.0f, 17.5f}, {12.5f, 15.0f}}, 0.38f);
      return true;
    case 210:
      p.polygon({{11.0f, 2.5f}, {4.5f, 11.0f}, {9.5f, 11.0f}, {8.5f, 17.5f}, {15.5f, 8.5f}, {10.5f, 8.5f}}, 0.6f);
      return true;
    case 211:
      // Leaves out 0.7 radians on each side of the top, 1.4 in all. The vertical line runs through
      // this gap, from y 3, above the circle's top at 4.2, to near its centre.
      p.arc({10.0f, 10.5f}, 6.3f, -kPi / 2.0f + 0.7f, 1.5f * kPi - 0.7f, 16);
      p.line({10.0f, 3.0f}, {10.0f, 10.0f});
      return true;
    case 212:
      p.rect_outline_centred({2.5f, 6.0f}, {15.5f, 14.0f}, 1.5f);
      p.line({17.0f, 8.5f}, {17.0f, 11.5f}, 1.6f);
      p.filled_rect({4.5f, 8.0f}, {10.5f, 12.0f}, 0.5f);
      return true;
    default: return false;
  }
}

// Draws codes 213 to 229 under the same contract as the other groups.
bool social(Pen& p, int code) {
  switch (code) {
    case 213: bell(p); return true;
    case 214: bell(p); slash(p); return true;
    case 215:
      p.polygon({{3.0f, 3.0f}, {10.0f, 3.0f}, {17.0f, 10.0f}, {10.0f, 17.0f}, {3.0f, 10.0f}}, 1.2f);
      p.disc({6.8f, 6.8f}, 1.0f);
      return true;
    case 216:
      p.line({8.0f, 3.0f}, {6.5f, 17.0f});
      p.line({13.5f, 3.0f}, {12.0f, 17.0f});
      p.line({3.5f, 7.5f}, {17.0f, 7.5f});
      p.line({3.0f, 12.5f}, {16.5f, 12.5f});
      return true;
    case 217:
      // Four long points lie 6.5 units from (9, 9), and the corners between them only 1.6 away
      // along each axis, which gives the narrow waist. The small plus is centred at (15.5, 15).
      p.polygon({{9.0f, 2.5f}, {10.6f, 7.4f}, {15.5f, 9.0f}, {10.6f, 10.6f}, {9.0f, 15.5f}, {7.4f, 10.6f}, {2.5f, 9.0f},
                 {7.4f, 7.4f}},
                0.45f);
      p.line({15.5f, 13.0f}, {15.5f, 17.0f});
      p.line({13.5f, 15.0f}, {17.5f, 15.0f});
      return true;
    case 218: {
      P pts[10];
      for (int k = 0; k < 10; ++k)
        pts[k] = polar({10.0f, 10.6f}, k % 2 == 0 ? 7.4f : 3.2f, -kPi / 2.0f + static_cast<float>(k) * kPi / 5.0f);
      p.polygon(pts, 0.45f);
      return true;
    }
    case 219: {
      P pts[24];
      for (int i = 0; i < 24; ++i) {
        // Dividing by 24 and not 23 keeps the last point from repeating the first; the polygon
        // closes the curve itself.
        const float t = static_cast<float>(i) / 24.0f * 2.0f * kPi;
        const float s = std::sin(t);
        const float x = 16.0f * s * s * s;
        const float y = 13.0f * std::cos(t) - 5.0f * std::cos(2.0f * t) - 2.0f * std::cos(3.0f * t) - std::cos(4.0f * t);
        // The curve's y grows upwards, so it is subtracted. At t = 0 its y is 13 - 5 - 2 - 1 = 5,
        // which puts the notch at y 7.4; at t = kPi it is -17, which puts the lower tip at about
        // 17.1. The width is 16 * 0.44, about 7 units to each side.
        pts[i] = {10.0f + x * 0.44f, 9.6f - y * 0.44f};
      }
      p.polygon(pts, 0.45f);
      return true;
    }
    case 220: person(p, {10.0f, 6.8f}, 3.3f, {10.0f, 17.5f}, 6.5f); return true;
    case 221:
      person(p, {7.5f, 7.0f}, 2.8f, {7.5f, 16.5f}, 5.0f);
      p.circle_outline({13.8f, 6.5f}, 2.3f);
      // Only the right shoulder of the second figure is drawn. The arc starts 0.3 radians before
      // the top, near (12.26, 11.49), so most of the part behind the first figure is left out.
      p.arc({13.5f, 15.5f}, 4.2f, 1.5f * kPi - 0.3f, 2.0f * kPi, 10);
      return true;
    case 222:
      person(p, {8.0f, 6.8f}, 3.2f, {8.0f, 17.5f}, 6.0f);
      p.line({15.5f, 6.0f}, {15.5f, 11.0f});
      p.line({13.0f, 8.5f}, {18.0f, 8.5f});
      return true;
    case 223:
      p.rect_outline_centred({2.5f, 4.5f}, {17.5f, 15.5f}, 1.8f);
      p.polyline({{3.0f, 5.5f}, {10.0f, 11.0f}, {17.0f, 5.5f}}, 0.45f);
      return true;
    case 224:
      p.polygon({{17.5f, 2.5f}, {11.0f, 17.5f}, {8.5f, 11.5f}, {2.5f, 9.0f}}, 0.6f);
      p.line({8.5f, 11.5f}, {17.5f, 2.5f});
      return true;
    case 225:
      // The tail belongs to the outline: the lower edge leaves y 14 at x 9, goes to the tip at (5,
      // 17) and returns to (5, 14).
      p.polygon({{3.0f, 4.0f}, {17.0f, 4.0f}, {17.0f, 14.0f}, {9.0f, 14.0f}, {5.0f, 17.0f}, {5.0f, 14.0f}, {3.0f, 14.0f}},
                1.5f);
      return true;
    case 226:
      p.line({4.5f, 2.5f}, {4.5f, 17.5f});
      p.polygon({{4.5f, 3.5f}, {15.5f, 3.5f}, {13.0f, 7.5f}, {15.5f, 11.5f}, {4.5f, 11.5f}}, 0.6f);
      return true;
    case 227:
      p.circle_outline({10.0f, 7.5f}, 5.0f);
      // At x 7 and 13 the circle's lower edge is at 7.5 + 4 = 11.5, so the ribbons starting at
      // 11.8 begin just below it.
      p.polyline({{7.0f, 11.8f}, {5.8f, 17.5f}, {10.0f, 15.5f}, {14.2f, 17.5f}, {13.0f, 11.8f}}, 0.45f);
      return true;
    case 228:
      p.polygon({{10.0f, 2.5f}, {14.5f, 8.5f}, {15.0f, 12.5f}, {13.0f, 16.2f}, {10.0f, 17.2f}, {7.0f, 16.2f}, {5.0f, 12.5f},
                 {6.0f, 9.0f}, {8.0f, 10.5f}},
                1.5f);
      return true;
    case 229: {
      const P c{10.0f, 8.0f};
      p.arc(c, 5.2f, 2.4f, 2.0f * kPi + 0.74f, 18);
      p.line(polar(c, 5.2f, 2.4f), {7.5f, 14.0f});
      // The arc ends at 2 * kPi + 0.74, the same direction as 0.74, so this side starts on its end
      // point near (13.84, 11.51). The left side starts at the same height near (6.17, 11.51),
      // since 2.4 is almost kPi - 0.74.
      p.line(polar(c, 5.2f, 0.74f), {12.5f, 14.0f});
      p.line({7.5f, 14.0f}, {12.5f, 14.0f});
      p.line({8.0f, 16.8f}, {12.0f, 16.8f});
      return true;
    }
    default: return false;
  }
}

}  // namespace

bool figure(Pen& pen, int code) {
  using Group = bool (*)(Pen&, int);
  // The groups cover 0 to 229 without gaps or overlap, so their order affects only how many are
  // tried. A new group has to be listed here, and a code used in two groups would be drawn by the
  // earlier one.
  static constexpr Group kGroups[] = {navigation, layout, files, editing, media, status, technology, data, system, social};
  for (Group g : kGroups)
    if (g(pen, code)) return true;
  // Reached for codes outside every group, such as -1 or 230; nothing has been drawn by then.
  return false;
}

}  // namespace kit::icons::detail
