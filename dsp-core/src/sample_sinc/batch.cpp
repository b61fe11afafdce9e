/*
 * Reads four or eight stereo positions at once through a SincReader. Positions too large for a
 * 64-bit index are first brought into range, then each position is turned into a kernel row and a
 * window start, a pair of sample pointers is chosen per lane, and the reader's kernel runs over
 * all lanes in one call. Rows, starts, windows and buffers are local arrays with one entry per
 * lane, so the lane order of the requests is also the order of the output.
 */
#include "dsp/sample_sinc/batch.hpp"

#include <cmath>

namespace dsp::sample_sinc {
namespace {

template <std::size_t N>
bool needs_reduction(const std::array<SincReadRequest, N>& requests) noexcept {
  for (const SincReadRequest& r : requests) {
    // The finiteness test also ends the recursion in the batch readers. reduce_request hands
    // infinities back unchanged, so counting them here would make read_batch call itself without
    // end.
    if (std::isfinite(r.position) && std::fabs(r.position) >= kTwo63) return true;
  }
  return false;
}

template <std::size_t N>
std::array<SincReadRequest, N> reduce(const std::array<SincReadRequest, N>& requests, bool looping) noexcept {
  std::array<SincReadRequest, N> out = requests;
  for (SincReadRequest& r : out) r.position = reduce_request(r.position, r.len_a, looping);
  return out;
}

// Windows of every lane: in place where possible, else a filled buffer.
template <std::size_t N>
void choose_windows(const std::array<SincReadRequest, N>& requests, const std::int64_t* starts, bool looping,
                    std::array<WindowBuffer, N>& buffers, std::array<SincWindowPair, N>& windows) noexcept {
  // direct_window fills windows[i] itself when it succeeds. Otherwise the window points into
  // buffers[i], channel a first and channel b kTaps floats later, so the buffers must outlive the
  // kernel call that reads the windows.
  for (std::size_t i = 0; i < N; ++i) {
    if (direct_window(requests[i], starts[i], windows[i])) continue;
    fill_window(buffers[i], requests[i], starts[i], looping);
    windows[i] = {buffers[i].data(), buffers[i].data() + kTaps};
  }
}

}  // namespace

Batch4 reduce_batch4(const Batch4& requests, bool looping) noexcept { return reduce(requests, looping); }
Batch8 reduce_batch8(const Batch8& requests, bool looping) noexcept { return reduce(requests, looping); }

bool direct_window4(const SincReadRequest& request, std::int64_t start, SincWindowPair& out) noexcept {
  return direct_window(request, start, out);
}
bool direct_window8(const SincReadRequest& request, std::int64_t start, SincWindowPair& out) noexcept {
  return direct_window(request, start, out);
}

void read_batch(std::array<SincPair, 4>& output, const SincReader& reader, const Batch4& requests,
                bool looping) noexcept {
  // One large position sends the whole batch through reduction. The other lanes lose nothing by
  // it, since reduce_request returns positions below 2^63 in magnitude as they are.
  if (needs_reduction(requests)) {
    read_batch(output, reader, reduce_batch4(requests, looping), looping);
    return;
  }
  std::array<SincKernelRow, 4> rows;
  std::array<std::int64_t, 4> starts;
  for (std::size_t i = 0; i < 4; ++i) {
    const Addressed at = address(*reader.table, requests[i].position, requests[i].ratio);
    rows[i] = at.row;
    starts[i] = at.start;
  }
  std::array<WindowBuffer, 4> buffers;
  std::array<SincWindowPair, 4> windows;
  choose_windows(requests, starts.data(), looping, buffers, windows);
  reader.read4(output.data(), rows.data(), windows.data());
}

void read_batch_interleaved(std::array<SincPair, 8>& output, const SincReader& reader, const Batch8& requests,
                            bool looping) noexcept {
  if (needs_reduction(requests)) {
    read_batch_interleaved(output, reader, reduce_batch8(requests, looping), looping);
    return;
  }
  std::array<SincKernelRow, 8> rows;
  std::array<std::int64_t, 8> starts;
  // address8 is optional and may decline a batch by returning false. The loop then rewrites all
  // eight rows and starts, so nothing it may have stored before declining is used.
  if (reader.address8 == nullptr || !reader.address8(*reader.table, requests.data(), rows.data(), starts.data())) {
    for (std::size_t i = 0; i < 8; ++i) {
      const Addressed at = address(*reader.table, requests[i].position, requests[i].ratio);
      rows[i] = at.row;
      starts[i] = at.start;
    }
  }
  std::array<WindowBuffer, 8> buffers;
  std::array<SincWindowPair, 8> windows;
  choose_windows(requests, starts.data(), looping, buffers, windows);
  reader.read8(output.data(), rows.data(), windows.data());
}

}  // namespace dsp::sample_sinc
