/*
 * Paints the kit's surfaces on a Dear ImGui draw list: rounded fills, soft shadows, a highlight
 * line and vertical gradients, with helpers for mixing colours. Fills and shadows share one
 * rounded outline, whose radii are first limited to fit the rectangle. The gradient builds its own
 * triangles when its two colours differ. Stored colours carry premultiplied channels and are
 * converted when handed to the draw list.
 */
#include "kit/paint.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/num.hpp"

namespace kit::paint {
namespace {

std::uint8_t round_byte(float v) {
  v = std::round(v);
  // Catches NaN as well as zero and below, since casting those to a byte would not be defined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Rebuilds a colour from interpolated channels the way the kit's colours are
// made from unmultiplied values.
Colour from_channels(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return Colour::transparent();
  if (a == 255) return Colour::rgb(r, g, b);
  return Colour::from_unmultiplied(r, g, b, a);
}

// Clockwise outline of a rectangle with four corner radii.
void path_rounded_rect(ImDrawList* dl, const ImRect& r, float nw, float ne, float sw, float se) {
  const float half_pi = std::numbers::pi_v<float> * 0.5f;
  auto corner = [&](ImVec2 p, float radius, ImVec2 centre, float a0) {
    if (radius <= 0.0f) dl->PathLineTo(p);
    else dl->PathArcTo(centre, radius, a0, a0 + half_pi);
  };
  // With y pointing down, angles grow clockwise. This corner sweeps from pointing left to pointing
  // up, and each following one starts where the last ended. The parameters list sw before se, but
  // the outline has to visit se first to stay convex.
  corner(r.Min, nw, {r.Min.x + nw, r.Min.y + nw}, 2.0f * half_pi);
  corner({r.Max.x, r.Min.y}, ne, {r.Max.x - ne, r.Min.y + ne}, 3.0f * half_pi);
  corner(r.Max, se, {r.Max.x - se, r.Max.y - se}, 0.0f);
  corner({r.Min.x, r.Max.y}, sw, {r.Min.x + sw, r.Max.y - sw}, half_pi);
}

struct Radii {
  float nw, ne, sw, se;
};

Radii limited(const ImRect& r, CornerRadius radius) {
  // Half the shorter side is the most two neighbouring corners can share: in a 40 by 12 rectangle
  // a radius of 10 becomes 6. An inverted rectangle gives 0.
  const float limit = base::fmax(0.0f, base::fmin(r.GetWidth(), r.GetHeight()) * 0.5f);
  auto lim = [limit](std::uint8_t v) { return base::fmin(static_cast<float>(v), limit); };
  return {lim(radius.nw), lim(radius.ne), lim(radius.sw), lim(radius.se)};
}

void fill_radii(ImDrawList* dl, const ImRect& rect, Radii k, ImU32 col) {
  path_rounded_rect(dl, rect, k.nw, k.ne, k.sw, k.se);
  dl->PathFillConvex(col);
}

}  // namespace

Colour lerp_colour(Colour a, Colour b, float t) {
  t = base::fclamp(t, 0.0f, 1.0f);
  // A NaN that comes through the clamp counts as 0, which takes the first colour's channels.
  if (t != t) t = 0.0f;
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return round_byte(y * t + x * (1.0f - t)); };
  return from_channels(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a));
}

Colour shade(Colour c, bool towards_black, float amount) {
  const float target = towards_black ? 0.0f : 255.0f;
  // With amount 0.25, a channel of 200 goes to 150 towards black and to 214 towards white.
  auto one = [&](std::uint8_t v) { return round_byte(v * (1.0f - amount) + target * amount); };
  return from_channels(one(c.r), one(c.g), one(c.b), c.a);
}

void fill_rect(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour colour) {
  if (colour.a == 0) return;
  fill_radii(dl, rect, limited(rect, radius), colour.imu32());
}

void shadow(ImDrawList* dl, const ImRect& rect, CornerRadius radius, const Shadow& s) {
  if (rect.GetWidth() <= 1.0f || rect.GetHeight() <= 1.0f || s.colour.a == 0) return;
  // Added as int and capped before narrowing, because 250 + 10 would wrap to 4 in a byte.
  auto grow = [&](std::uint8_t r) { return static_cast<std::uint8_t>(std::min(255, r + s.spread)); };
  ImRect shape(rect.Min.x + s.offset_x - s.spread, rect.Min.y + s.offset_y - s.spread,
               rect.Max.x + s.offset_x + s.spread, rect.Max.y + s.offset_y + s.spread);
  Radii k = limited(shape, {grow(radius.nw), grow(radius.ne), grow(radius.sw), grow(radius.se)});
  // The blur is the fill's anti-aliasing fringe widened to the blur width: the
  // outline moves out by half the blur so that the opaque core keeps the
  // shape's size and the fade runs over the blur width outside it.
  const float blur = base::fmin(static_cast<float>(s.blur), base::fmin(shape.GetWidth(), shape.GetHeight()));
  if (blur <= 0.0f) {
    fill_radii(dl, shape, k, s.colour.imu32());
    return;
  }
  const float h = blur * 0.5f;
  shape.Expand(h);
  // The radii grow with the outline, which keeps the corners concentric with the original shape.
  k = {k.nw + h, k.ne + h, k.sw + h, k.se + h};
  const ImDrawListFlags flags = dl->Flags;
  const float fringe = dl->_FringeScale;
  // Without this flag the fill has no fringe to widen. Both settings belong to the whole draw list
  // and are put back below, or everything drawn later would be blurred too.
  dl->Flags |= ImDrawListFlags_AntiAliasedFill;
  dl->_FringeScale = blur;
  fill_radii(dl, shape, k, s.colour.imu32());
  dl->_FringeScale = fringe;
  dl->Flags = flags;
}

void inset_border(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour colour) {
  if (colour.a == 0 || rect.GetWidth() <= 4.0f || rect.GetHeight() <= 3.0f) return;
  // The line starts beyond the corner's curve, and at least 2 pixels in, so it never sticks out of
  // a rounded corner.
  const float left = rect.Min.x + base::fmax(static_cast<float>(radius.nw), 2.0f);
  const float right = rect.Max.x - base::fmax(static_cast<float>(radius.ne), 2.0f);
  if (right - left <= 2.0f) return;
  // from_unmultiplied multiplies by alpha again, so the channels are divided by the old alpha
  // first.
  Colour c = colour.a < 255 ? colour.unmultiplied() : colour;
  std::uint8_t alpha = round_byte(colour.a * 0.55f);
  // Keeps a very faint border from rounding away to nothing.
  if (alpha == 0) alpha = 1;
  Colour line = Colour::from_unmultiplied(c.r, c.g, c.b, alpha);
  dl->PathLineTo({left, rect.Min.y + 1.0f});
  dl->PathLineTo({right, rect.Min.y + 1.0f});
  dl->PathStroke(line.imu32(), 0, 1.0f);
}

void vertical_gradient(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour top_colour, Colour bottom_colour) {
  const float width = rect.GetWidth(), height = rect.GetHeight();
  if (!(width > 0.5f) || !(height > 0.5f)) return;
  Radii k = limited(rect, radius);
  if (top_colour == bottom_colour) {
    fill_radii(dl, rect, k, top_colour.imu32());
    return;
  }
  const float top = rect.Min.y, bottom = rect.Max.y;
  const float t = base::fmax(k.nw, k.ne), u = base::fmax(k.sw, k.se);
  const double pi = std::numbers::pi;

  // Room for the most rows there can be: 9 along the top corners, 31 between and 9 along the
  // bottom corners.
  float rows_buf[9 + 31 + 9];
  int n = 0;
  if (t > 0.5f) {
    // Equal angle steps along the quarter circle put rows closest together near the edge, where
    // the outline moves sideways fastest. The steps run from the top edge, at j = 0, down to the
    // end of the curve, at j = 8.
    for (int j = 0; j <= 8; ++j) rows_buf[n++] = top + static_cast<float>(1.0 - std::cos(j * pi / 16.0)) * t;
  } else {
    rows_buf[n++] = top;
  }
  const float a = base::fmin(top + t, (top + bottom) * 0.5f);
  const float b = base::fmax(a, bottom - u);
  // The straight part needs rows as well, because the colour follows a curve while the triangles
  // blend linearly between rows.
  if (b - a > 1.0f)
    for (int j = 1; j <= 31; ++j) rows_buf[n++] = a + (b - a) * static_cast<float>(j) / 32.0f;
  if (u > 0.5f) {
    for (int j = 0; j <= 8; ++j) rows_buf[n++] = bottom - static_cast<float>(1.0 - std::sin(j * pi / 16.0)) * u;
  } else {
    rows_buf[n++] = bottom;
  }
  std::sort(rows_buf, rows_buf + n);
  float rows[9 + 31 + 9];
  int m = 0;
  // Rows closer than 0.05 pixel are merged, for instance where the top and bottom curves meet, so
  // no near-empty strips are built.
  for (int i = 0; i < n; ++i)
    if (m == 0 || rows_buf[i] - rows[m - 1] > 0.05f) rows[m++] = rows_buf[i];
  if (m < 2) {
    fill_radii(dl, rect, k, top_colour.imu32());
    return;
  }

  auto inset = [](float r, float d) {
    if (!(r > 0.2f) || !(d < r)) return 0.0f;
    // How far a circle of radius r stands in from the side at distance d from the edge. For r = 10
    // it is 10 at d = 0 and 2 at d = 4, and the test above gives 0 from d = 10 on.
    return base::fmax(r - std::sqrt(base::fmax(r * r - (r - d) * (r - d), 0.0f)), 0.0f);
  };
  const float centre_x = (rect.Min.x + rect.Max.x) * 0.5f;
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  const ImDrawIdx base_idx = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  // Two vertices for each row and two triangles for each gap. The loops below must write exactly
  // these counts: 49 rows take 98 vertices and 288 indices.
  dl->PrimReserve((m - 1) * 6, m * 2);
  for (int i = 0; i < m; ++i) {
    const float y = rows[i];
    const float left_inset = base::fmax(inset(k.nw, y - top), inset(k.sw, bottom - y));
    const float right_inset = base::fmax(inset(k.ne, y - top), inset(k.se, bottom - y));
    const float s = base::fclamp((y - top) / base::fmax(height, 1.0f), 0.0f, 1.0f);
    // Smoothstep, which starts and ends with zero slope: a quarter of the way down, about 0.16 of
    // the colour change is done.
    const float e = s * s * (3.0f - 2.0f * s);
    auto ch = [e](std::uint8_t p, std::uint8_t q) { return round_byte(p + (static_cast<float>(q) - p) * e); };
    // The channels are premultiplied values; Dear ImGui wants them unmultiplied.
    Colour row{ch(top_colour.r, bottom_colour.r), ch(top_colour.g, bottom_colour.g), ch(top_colour.b, bottom_colour.b),
               ch(top_colour.a, bottom_colour.a)};
    const ImU32 col = row.imu32();
    // The left end stops at the centre and the right end never passes the left, so a row can
    // shrink to a point but not turn over.
    const float x0 = base::fmin(centre_x, rect.Min.x + left_inset);
    const float x1 = base::fmax(x0, rect.Max.x - right_inset);
    dl->PrimWriteVtx({x0, y}, uv, col);
    dl->PrimWriteVtx({x1, y}, uv, col);
  }
  for (int i = 0; i + 1 < m; ++i) {
    // Vertices k0 and k0 + 1 are the upper row's left and right ends, k0 + 2 and k0 + 3 the lower
    // row's. The two triangles share the diagonal from k0 to k0 + 3.
    const ImDrawIdx k0 = static_cast<ImDrawIdx>(base_idx + 2 * i);
    dl->PrimWriteIdx(k0);
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(k0 + 1));
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(k0 + 3));
    dl->PrimWriteIdx(k0);
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(k0 + 3));
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(k0 + 2));
  }
}

}  // namespace kit::paint
