// The similarity search of the speed change: the overlap at which a new frame
// best continues the output built so far.
//
// For every overlap l of the range, the mean product of the frame's first l
// samples with the output's last l samples; these are smoothed over five
// overlaps (OverlapSmoother), and of the peaks above three quarters of the
// largest value the one nearest to half a frame wins.
//
// The products of all overlaps form one correlation, computed through FFTW in
// double precision and rounded back to the integer sums. The sums stay below
// 2^42 and the transforms' rounding errors below a thousandth even at full
// scale, so they are exactly those of multiplying sample by sample, at a
// small part of the cost.
#pragma once

#include <memory>
#include <vector>

#include "audio/OverlapSmoother.h"

struct fftw_plan_s;

// The overlaps a speed change searches, in samples.
struct OverlapRange {
  int half = 0;  // the preferred overlap: half a frame
  int lo = 0;    // the overlaps searched: lo (at least 1) to hi
  int hi = 0;

  bool operator==(const OverlapRange&) const = default;
};

class OverlapSearch {
 public:
  // The largest overlap ever searched, whatever the range.
  static constexpr int kLagCap = 2045;

  // Allocates the transform buffers and plans the transforms; throws
  // std::bad_alloc.
  explicit OverlapSearch(const OverlapRange& range);
  ~OverlapSearch();
  OverlapSearch(const OverlapSearch&) = delete;
  OverlapSearch& operator=(const OverlapSearch&) = delete;

  const OverlapRange& Range() const { return m_range; }

  // The overlap d at which frame f of H samples continues output a, whose
  // last sample is a[D - 1]: the frame goes to D - d. Only a[D - hi, D) is
  // read. Without a peak, H / 2 (or 0 while D < H / 2).
  int Find(const short* f, int H, const short* a, int D);

 private:
  struct FftwFree {
    void operator()(double* p) const;
  };
  struct FftwDestroyPlan {
    void operator()(fftw_plan_s* p) const;
  };
  using FftwBuffer = std::unique_ptr<double[], FftwFree>;
  using FftwPlan = std::unique_ptr<fftw_plan_s, FftwDestroyPlan>;

  // c[l] = the mean product at overlap l, for l from lo to m, of the frame's
  // first m samples f and the output's last m samples tail.
  void Correlate(const short* f, const short* tail, int m, float* c);

  OverlapRange m_range;
  int m_size = 0;                 // transform length
  int m_zeroFrom = 0;             // m_signal is all zero from here on
  FftwBuffer m_signal;            // the reversed tail + i the frame's head
  FftwBuffer m_spectrum;          // its transform, re/im interleaved
  FftwBuffer m_folded;            // the product of the two sides' spectra, folded to half length
  FftwBuffer m_convolution;       // its inverse: the sums of every overlap
  FftwBuffer m_twiddles;          // e^(2 pi i k / size), k < size / 2, re/im interleaved
  FftwPlan m_forward;             // complex, signal to spectrum
  FftwPlan m_backward;            // complex, half length: folded to convolution
  std::vector<float> m_products;  // mean product per overlap
  std::vector<float> m_smoothed;  // smoothed, per overlap
  std::vector<unsigned char> m_peaks;  // whether an overlap is a peak above the threshold
  OverlapSmoother m_smoother;
};
