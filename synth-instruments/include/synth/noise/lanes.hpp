#pragma once
// Transposes of binary64 records between section-major and lane-major order,
// used by the noise coefficient kernels. Pure data movement.
namespace synth::noise_lanes {

// 4x4: out[c][r] = in[r][c]. `in` and `out` must not overlap.
void transpose4(const double (&in)[4][4], double (&out)[4][4]) noexcept;
// 8x8: out[c][r] = in[r][c]. `in` and `out` must not overlap.
void transpose8(const double (&in)[8][8], double (&out)[8][8]) noexcept;

// The portable forms, always available; the above pick a vector form when the
// processor has one.
void transpose4_scalar(const double (&in)[4][4], double (&out)[4][4]) noexcept;
void transpose8_scalar(const double (&in)[8][8], double (&out)[8][8]) noexcept;

}  // namespace synth::noise_lanes
