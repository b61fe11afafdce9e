#pragma once
// Painting helpers shared by the kit's components: colour interpolation and
// shading, soft shadows, the light line along the top inner edge of raised
// surfaces, and vertical gradients with rounded corners. All draw into a
// Dear ImGui draw list and keep no state.
#include "kit/colour.hpp"

struct ImRect;

struct ImDrawList;

namespace kit::paint {

// Interpolates all four channels, t clamped to 0..1.
Colour lerp_colour(Colour a, Colour b, float t);
// Moves the colour channels towards black or white by `amount`; alpha kept.
Colour shade(Colour c, bool towards_black, float amount);

// A filled rectangle with four corner radii (a plain rectangle when all are 0).
void fill_rect(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour colour);
// The blurred shadow of a rectangle.
void shadow(ImDrawList* dl, const ImRect& rect, CornerRadius radius, const Shadow& shadow);
// A 1-point line along the top inside edge, between the top corners.
void inset_border(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour colour);
// A top-to-bottom gradient (smooth-step), clipped to the corner radii.
void vertical_gradient(ImDrawList* dl, const ImRect& rect, CornerRadius radius, Colour top, Colour bottom);

}  // namespace kit::paint
