/*
 * Draws icon figures through a Dear ImGui draw list, turning points on a 20 by 20 design grid into
 * pixels. Each primitive first records its request when a trace is attached, then checks whether
 * it can paint, so tracing works with no painter at all. Path shapes are rounded or sampled in
 * design units and then share one stroking routine, while fills, dots and plain rectangles go to
 * the draw list directly. The pen owns two fixed point buffers that path calls overwrite, so their
 * contents last for one primitive only.
 */
#include "icons/pen.hpp"

#include <cmath>
#include <numbers>

#include <imgui_internal.h>

#include "base/num.hpp"
#include "kit/icons.hpp"

namespace kit::icons::detail {
namespace {

float clamp_unit(float v) { return base::fmax(-1.0f, base::fmin(v, 1.0f)); }

}  // namespace

// The stroke width is scaled to pixels and the colour packed once here, so later primitives use
// both without converting again.
Pen::Pen(ImDrawList* painter, ImVec2 origin, float unit, Colour colour, std::vector<Traced>* trace)
    : painter_(painter), origin_(origin), unit_(unit), stroke_(unit * kStroke), colour_(colour),
      col_(colour.imu32()), trace_(trace) {}

// Stores the request in design units with the segment count as asked, before a primitive raises it
// to its minimum, so a trace shows what the figure wanted rather than what was drawn.
void Pen::record(Prim prim, std::span<const P> points, std::initializer_list<float> values, int segments) {
  if (trace_ == nullptr) return;
  trace_->push_back({prim, std::vector<P>(points.begin(), points.end()), std::vector<float>(values), segments});
}

// Fills a capsule instead of stroking a line, which gives round ends in one convex shape with no
// overlap, even for translucent colours.
void Pen::line(P a, P b, float width) {
  const P pts[] = {a, b};
  record(Prim::Line, pts, {width});
  if (painter_ == nullptr) return;
  const ImVec2 pa = place(a), pb = place(b);
  // Half the width in pixels, kept at 0.45 or more so that thin lines stay visible at small sizes:
  // width 1.42 at unit 0.5 gives 0.355 and is raised to 0.45.
  const float r = base::fmax(width * unit_ * 0.5f, 0.45f);
  const float dx = pb.x - pa.x, dy = pb.y - pa.y;
  // Such a short line has no usable direction, so it becomes a dot.
  if (std::sqrt(dx * dx + dy * dy) < 0.001f) {
    painter_->AddCircleFilled(pa, r, col_);
    return;
  }
  const float theta = std::atan2(dy, dx);
  // Seven points go half way round b, from a quarter turn before the line's direction to a quarter
  // turn after it. The next loop continues with the other half turn round a, which keeps the
  // outline convex as PathFillConvex needs.
  for (int k = 0; k <= 6; ++k) {
    const float a = theta - kPi / 2.0f + static_cast<float>(k) * kPi / 6.0f;
    painter_->PathLineTo({pb.x + r * std::cos(a), pb.y + r * std::sin(a)});
  }
  for (int k = 0; k <= 6; ++k) {
    const float a = theta + kPi / 2.0f + static_cast<float>(k) * kPi / 6.0f;
    painter_->PathLineTo({pa.x + r * std::cos(a), pa.y + r * std::sin(a)});
  }
  painter_->PathFillConvex(col_);
}

std::size_t round_corners(std::span<const P> points, float radius, bool closed, P* out) {
  const std::size_t n = points.size();
  // With fewer than three points there is no corner to round, and a tiny radius would not show, so
  // the points are copied as they are.
  if (n < 3 || radius <= 0.02f) {
    std::size_t m = 0;
    for (const P& p : points)
      if (m < kMaxPoints) out[m++] = p;
    return m;
  }
  std::size_t m = 0;
  auto push = [&](P p) {
    if (m < kMaxPoints) out[m++] = p;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const P p = points[i];
    // The ends of an open path have a neighbour on one side only and stay exact.
    if (!closed && (i == 0 || i + 1 == n)) {
      push(p);
      continue;
    }
    const P a = points[(i + n - 1) % n], b = points[(i + 1) % n];
    const float ax = a.x - p.x, ay = a.y - p.y, bx = b.x - p.x, by = b.y - p.y;
    const float la = std::sqrt(ax * ax + ay * ay), lb = std::sqrt(bx * bx + by * by);
    if (la < 0.0001f || lb < 0.0001f) {
      push(p);
      continue;
    }
    const float ux = ax / la, uy = ay / la, vx = bx / lb, vy = by / lb;
    const float c = clamp_unit(ux * vx + uy * vy);
    // The cosine is near -1 on an almost straight run and near 1 where the path folds back on
    // itself. Within about 5 degrees of either, the tangent distance or the arc degenerates, so
    // the point stays sharp.
    if (std::fabs(c) > 0.996f) {
      push(p);
      continue;
    }
    const float h = std::acos(c) / 2.0f;
    const float tan_h = std::tan(h), sin_h = std::sin(h);
    if (std::fabs(tan_h) < 0.0001f || std::fabs(sin_h) < 0.0001f) {
      push(p);
      continue;
    }
    // Distance from the corner to where the arc touches each edge. The 0.45 cap lets the corners
    // at both ends of an edge use at most 0.9 of it, so their arcs never meet. For a right angle
    // with radius 2 and edges of 3, the distance 2 is cut to 1.35, and the radius below shrinks to
    // 1.35 with it.
    const float d = base::fmin(radius / tan_h, base::fmin(0.45f * la, 0.45f * lb));
    const float rr = tan_h * d;
    if (rr < 0.03f) {
      push(p);
      continue;
    }
    const float wx = ux + vx, wy = uy + vy;
    const float lw = std::sqrt(wx * wx + wy * wy);
    if (lw < 0.0001f) {
      push(p);
      continue;
    }
    // The arc's centre lies on the bisector, at this distance from the corner.
    const float k = rr / sin_h;
    const P centre{p.x + wx / lw * k, p.y + wy / lw * k};
    const P t0{p.x + ux * d, p.y + uy * d}, t1{p.x + vx * d, p.y + vy * d};
    const float s = std::atan2(t0.y - centre.y, t0.x - centre.x);
    // Both angles come from atan2, so their difference may go the long way round. From 170 to -170
    // degrees it is -340, which the loops below turn into 20.
    float delta = std::atan2(t1.y - centre.y, t1.x - centre.x) - s;
    while (delta > kPi) delta -= 2.0f * kPi;
    while (delta < -kPi) delta += 2.0f * kPi;
    for (int j = 0; j <= 5; ++j) {
      const float ang = s + static_cast<float>(j) / 5.0f * delta;
      push({centre.x + rr * std::cos(ang), centre.y + rr * std::sin(ang)});
    }
  }
  return m;
}

// Expects one to kMaxPoints points in design units. They may lie in buf_, because the pixel
// positions go to placed_.
void Pen::stroke_path(std::span<const P> points, bool closed) {
  if (!stroke_visible()) return;
  const int n = static_cast<int>(points.size());
  for (int i = 0; i < n; ++i) placed_[i] = place(points[i]);
  painter_->AddPolyline(placed_, n, col_, closed ? ImDrawFlags_Closed : ImDrawFlags_None, stroke_);
  // Round caps are added for opaque colours only: a translucent cap would blend a second time over
  // the end of the line and show as a darker spot.
  if (!closed && colour_.a == 255) {
    painter_->AddCircleFilled(placed_[0], stroke_ * 0.5f, col_);
    painter_->AddCircleFilled(placed_[n - 1], stroke_ * 0.5f, col_);
  }
}

void Pen::polyline(std::span<const P> points, float radius) {
  record(Prim::Polyline, points, {radius});
  const std::size_t m = round_corners(points, radius, false, buf_);
  if (m < 2) return;
  stroke_path(std::span<const P>(buf_, m), false);
}

void Pen::polygon(std::span<const P> points, float radius) {
  record(Prim::Polygon, points, {radius});
  const std::size_t m = round_corners(points, radius, true, buf_);
  if (m < 3) return;
  stroke_path(std::span<const P>(buf_, m), true);
}

void Pen::filled_polygon(std::span<const P> points, float radius) {
  record(Prim::FilledPolygon, points, {radius});
  const std::size_t m = round_corners(points, radius, true, buf_);
  // Asks only for a painter, since a fill does not depend on the stroke width that
  // stroke_visible() tests.
  if (m < 3 || painter_ == nullptr) return;
  for (std::size_t i = 0; i < m; ++i) placed_[i] = place(buf_[i]);
  painter_->AddConvexPolyFilled(placed_, static_cast<int>(m), col_);
}

namespace {
// Corner radii are whole pixels: 1.5 at unit 1.7 is 2.55 and becomes 3.
float rect_radius(float radius, float unit) {
  const float r = std::round(radius * unit);
  return base::fclamp(r, 0.0f, 127.0f);
}
}  // namespace

void Pen::filled_rect(P min, P max, float radius) {
  const P pts[] = {min, max};
  record(Prim::FilledRect, pts, {radius});
  if (painter_ == nullptr) return;
  painter_->AddRectFilled(place(min), place(max), col_, rect_radius(radius, unit_));
}

void Pen::rect_outline(P min, P max, float radius) {
  const P pts[] = {min, max};
  record(Prim::RectOutline, pts, {radius});
  if (!stroke_visible()) return;
  // The path runs half a stroke inside the rectangle, so the stroke's outer edge lies on the
  // rectangle itself. The radius shrinks by the same amount to keep the outer corner's curve.
  const float h = stroke_ * 0.5f;
  const ImVec2 a = place(min), b = place(max);
  painter_->PathRect({a.x + h, a.y + h}, {b.x - h, b.y - h}, base::fmax(rect_radius(radius, unit_) - h, 0.0f));
  painter_->PathStroke(col_, ImDrawFlags_Closed, stroke_);
}

void Pen::rect_outline_centred(P min, P max, float radius) {
  const P pts[] = {min, max};
  record(Prim::RectOutlineCentred, pts, {radius});
  if (!stroke_visible()) return;
  // Here the path is the rectangle itself, so half the stroke falls outside it.
  painter_->PathRect(place(min), place(max), rect_radius(radius, unit_));
  painter_->PathStroke(col_, ImDrawFlags_Closed, stroke_);
}

void Pen::arc(P centre, float radius, float a0, float a1, int segments) {
  const P pts[] = {centre};
  record(Prim::Arc, pts, {radius, a0, a1}, segments);
  const int n = segments < 4 ? 4 : segments;
  P samples[kMaxPoints];
  // One sample more than there are segments, so that both end angles are included, limited to the
  // size of the buffer.
  const int count = n + 1 < static_cast<int>(kMaxPoints) ? n + 1 : static_cast<int>(kMaxPoints);
  for (int i = 0; i < count; ++i) {
    const float a = a0 + static_cast<float>(i) / static_cast<float>(n) * (a1 - a0);
    samples[i] = {centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)};
  }
  stroke_path(std::span<const P>(samples, count), false);
}

void Pen::ellipse_arc(P centre, float rx, float ry, float a0, float a1, int segments) {
  const P pts[] = {centre};
  record(Prim::EllipseArc, pts, {rx, ry, a0, a1}, segments);
  const int n = segments < 6 ? 6 : segments;
  P samples[kMaxPoints];
  const int count = n + 1 < static_cast<int>(kMaxPoints) ? n + 1 : static_cast<int>(kMaxPoints);
  for (int i = 0; i < count; ++i) {
    const float a = a0 + static_cast<float>(i) / static_cast<float>(n) * (a1 - a0);
    samples[i] = {centre.x + rx * std::cos(a), centre.y + ry * std::sin(a)};
  }
  stroke_path(std::span<const P>(samples, count), false);
}

void Pen::ellipse(P centre, float rx, float ry, int segments) {
  const P pts[] = {centre};
  record(Prim::Ellipse, pts, {rx, ry}, segments);
  const int n = segments < 12 ? 12 : (segments > static_cast<int>(kMaxPoints) ? static_cast<int>(kMaxPoints) : segments);
  P samples[kMaxPoints];
  // The start is not repeated as a last sample, because the closed stroke joins the ends.
  for (int i = 0; i < n; ++i) {
    const float a = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(n);
    samples[i] = {centre.x + rx * std::cos(a), centre.y + ry * std::sin(a)};
  }
  stroke_path(std::span<const P>(samples, n), true);
}

void Pen::bezier(P p0, P p1, P p2, P p3, int segments) {
  const P pts[] = {p0, p1, p2, p3};
  record(Prim::Bezier, pts, {}, segments);
  const int n = segments < 8 ? 8 : segments;
  P samples[kMaxPoints];
  const int count = n + 1 < static_cast<int>(kMaxPoints) ? n + 1 : static_cast<int>(kMaxPoints);
  for (int i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1.0f - t;
    // Cubic Bernstein weights, which add up to 1. At t = 0.5 they are 0.125, 0.375, 0.375 and
    // 0.125.
    const float w0 = u * u * u, w1 = 3.0f * u * u * t, w2 = 3.0f * u * t * t, w3 = t * t * t;
    samples[i] = {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
  }
  stroke_path(std::span<const P>(samples, count), false);
}

void Pen::disc(P centre, float radius) {
  const P pts[] = {centre};
  record(Prim::Disc, pts, {radius});
  if (painter_ == nullptr) return;
  painter_->AddCircleFilled(place(centre), base::fmax(radius * unit_, 0.75f), col_);
}

void Pen::circle_outline(P centre, float radius) {
  const P pts[] = {centre};
  record(Prim::CircleOutline, pts, {radius});
  if (!stroke_visible()) return;
  // Zero segments lets Dear ImGui choose the count from the radius.
  painter_->AddCircle(place(centre), radius * unit_, col_, 0, stroke_);
}

std::vector<Traced> trace(int code) {
  std::vector<Traced> out;
  // A unit of 1 and a null painter: the figure runs in full but leaves only its records.
  Pen pen(nullptr, {0.0f, 0.0f}, 1.0f, Colour::rgb(255, 255, 255), &out);
  figure(pen, code);
  return out;
}

}  // namespace kit::icons::detail

namespace kit::icons {

void paint(IconKind kind, ImDrawList* painter, const ImRect& rect, Colour colour) {
  const int code = static_cast<int>(kind);
  if (code >= kIconCount || painter == nullptr) return;
  const float w = rect.GetWidth(), h = rect.GetHeight();
  const float side = std::isnan(w) ? h : base::fmin(w, h);
  // Written as a negated test so that NaN is turned away together with zero and negative sizes.
  if (!(side > 0.0f) || !std::isfinite(side)) return;
  const ImVec2 centre = rect.GetCenter();
  // Fits the grid into the largest centred square. A 40 by 24 rectangle gives side 24, unit 1.2
  // and an origin 8 pixels in from the left.
  detail::Pen pen(painter, {centre.x - side / 2.0f, centre.y - side / 2.0f}, side / 20.0f, colour);
  detail::figure(pen, code);
}

}  // namespace kit::icons
