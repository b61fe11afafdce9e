#pragma once
// The icon pen: the painting primitives of the icon set in design units of
// the 20 by 20 grid. A pen may also record every primitive it is given (the
// icon tests compare figures with their design), and paints nothing when it
// has no painter.
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <span>
#include <vector>

#include <imgui.h>

#include "kit/colour.hpp"

namespace kit::icons::detail {

// π in binary32, for the figures' arcs.
inline constexpr float kPi = std::numbers::pi_v<float>;

struct P {
  float x = 0.0f, y = 0.0f;
};

enum class Prim : std::uint8_t {
  Line, Polyline, Polygon, FilledPolygon, FilledRect, RectOutline, RectOutlineCentred, Arc, EllipseArc, Ellipse,
  Bezier, Disc, CircleOutline,
};

// One primitive as the figure asked for it, in design units. `values` holds
// the primitive's numbers after its points: a line's width, a corner radius,
// a circle's radius, an arc's radius, start and end angle, and so on.
struct Traced {
  Prim prim;
  std::vector<P> points;
  std::vector<float> values;
  int segments = 0;
};

inline constexpr float kStroke = 1.42f;
inline constexpr std::size_t kMaxPoints = 512;

class Pen {
public:
  Pen(ImDrawList* painter, ImVec2 origin, float unit, Colour colour, std::vector<Traced>* trace = nullptr);

  void line(P a, P b, float width = kStroke);
  void polyline(std::initializer_list<P> points, float radius) { polyline(std::span(points.begin(), points.size()), radius); }
  void polyline(std::span<const P> points, float radius);
  void polygon(std::initializer_list<P> points, float radius) { polygon(std::span(points.begin(), points.size()), radius); }
  void polygon(std::span<const P> points, float radius);
  void filled_polygon(std::initializer_list<P> points, float radius) {
    filled_polygon(std::span(points.begin(), points.size()), radius);
  }
  void filled_polygon(std::span<const P> points, float radius);
  void filled_rect(P min, P max, float radius);
  void rect_outline(P min, P max, float radius);
  void rect_outline_centred(P min, P max, float radius);
  void arc(P centre, float radius, float a0, float a1, int segments);
  void ellipse_arc(P centre, float rx, float ry, float a0, float a1, int segments);
  void ellipse(P centre, float rx, float ry, int segments);
  void bezier(P p0, P p1, P p2, P p3, int segments);
  void disc(P centre, float radius);
  void circle_outline(P centre, float radius);

  float stroke_width() const { return stroke_; }

private:
  ImVec2 place(P p) const { return {origin_.x + p.x * unit_, origin_.y + p.y * unit_}; }
  void record(Prim prim, std::span<const P> points, std::initializer_list<float> values, int segments = 0);
  void stroke_path(std::span<const P> points, bool closed);
  bool stroke_visible() const { return painter_ != nullptr && stroke_ > 0.0f && colour_.a != 0; }

  ImDrawList* painter_;
  ImVec2 origin_;
  float unit_;
  float stroke_;
  Colour colour_;
  ImU32 col_;
  std::vector<Traced>* trace_;
  P buf_[kMaxPoints];
  ImVec2 placed_[kMaxPoints];
};

// The corner rounding of the path primitives, in design units: writes the
// rounded points to `out` (at most kMaxPoints) and returns their number.
std::size_t round_corners(std::span<const P> points, float radius, bool closed, P* out);

// Adds the figure of `code`; false when no group owns the code.
bool figure(Pen& pen, int code);

// The primitives of one icon as its figure lists them.
std::vector<Traced> trace(int code);

}  // namespace kit::icons::detail
