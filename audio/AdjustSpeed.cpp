#include "audio/AdjustSpeed.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio/OverlapSearch.h"
#include "audio/VectorLoops.h"
#include "audio/Wave.h"

namespace {

constexpr double kPi = 3.141592653589;
constexpr double kTwoPi = 6.283185307178;
constexpr double kFrameSeconds = 0.032;  // N: the frame
constexpr double kHopSeconds = 0.016;    // output advance per frame
constexpr double kSearchSeconds = 0.01;  // overlap search around half a frame
constexpr size_t kWorkFrames = 10;       // work buffers hold L = 10 N
constexpr size_t kResultSlack = 500;

// Frame sizes for one sample rate.
struct Geometry {
  int N = 0;     // frame length
  int half = 0;  // N / 2: the start segment and the preferred overlap
  OverlapRange search;
  size_t L = 0;  // work buffer length

  explicit Geometry(unsigned rate)
      : N(static_cast<int>(rate * kFrameSeconds)),
        half(N / 2),
        search{half, std::max({static_cast<int>(half - kSearchSeconds * rate), N / 16, 1}),
               std::min(static_cast<int>(half + kSearchSeconds * rate), 15 * N / 16)},
        L(kWorkFrames * N) {}
};

// The process-wide work buffers, kept from call to call.
struct SpeedWork {
  std::mutex lock;
  size_t length = 0;  // 0 before the first call and after a failed allocation
  std::vector<short> frame;
  std::vector<short> accum;       // normalised output not yet handed out
  std::vector<float> windowed;
  std::vector<float> window;      // Hann window of the current frame length
  std::vector<float> values;      // running sums of windowed samples
  std::vector<float> weights;     // running sums of window weights
  int windowLength = -1;
  std::unique_ptr<OverlapSearch> search;

  bool Reserve(const Geometry& g) {
    if (length == g.L && search && search->Range() == g.search) return true;
    try {
      if (length != g.L) {
        length = 0;
        for (auto* v : {&frame, &accum}) v->assign(g.L, 0);
        for (auto* v : {&windowed, &window, &values, &weights}) v->assign(g.L, 0.0f);
      }
      search.reset();
      search = std::make_unique<OverlapSearch>(g.search);
    } catch (const std::bad_alloc&) {
      length = 0;
      return false;
    }
    length = g.L;
    windowLength = -1;
    return true;
  }
};

SpeedWork& Work() {
  static SpeedWork work;
  return work;
}

// A large result is written once from end to end. Its pages are mapped in
// one call, as huge pages where the system has them, instead of one fault
// per page as the samples arrive; a page fault costs far more than zeroing
// the page, above all on virtual machines. Only whole pages inside the block
// are advised, so nothing else of the heap is affected.
void Prefault(void* block, size_t bytes) {
  constexpr size_t kLarge = size_t{1} << 20;
  if (bytes < kLarge) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + bytes) & ~(page - 1);
  if (last <= first) return;
  void* from = reinterpret_cast<void*>(first);
  // Failures only leave the pages to be faulted in one by one.
  madvise(from, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  madvise(from, last - first, MADV_POPULATE_WRITE);
#endif
}

// The result array (new short[]), grown as samples are appended.
class Result {
 public:
  bool Init(size_t room) {
    m_data = new (std::nothrow) short[room];
    m_room = m_data ? room : 0;
    if (m_data) Prefault(m_data, room * sizeof(short));
    return m_data != nullptr;
  }
  ~Result() { delete[] m_data; }

  bool Append(const short* from, size_t k, size_t minGrow) {
    if (m_count + k > m_room) {
      const size_t room = m_room + std::max(m_count + k - m_room, minGrow);
      short* grown = new (std::nothrow) short[room];
      if (!grown) return false;
      std::copy(m_data, m_data + m_count, grown);
      delete[] m_data;
      m_data = grown;
      m_room = room;
    }
    std::copy(from, from + k, m_data + m_count);
    m_count += k;
    return true;
  }

  short* Release(size_t& count) {
    count = m_count;
    short* data = m_data;
    m_data = nullptr;
    return data;
  }

 private:
  short* m_data = nullptr;
  size_t m_count = 0;
  size_t m_room = 0;
};

// Output sample = weighted mean of what the frames put there. Rounded, not
// truncated: a single-precision quotient falls just short of a whole number
// so often that truncation would take one unit off most samples. The mean is
// taken in single precision and rounded half away from zero, as std::lround
// does: its whole part and the fraction left, both exact in single
// precision, give the rounding without a wider type, so that the loop works
// on as many values at a time as it can. A position without weight has no
// value either and becomes 0.
inline void Normalise(const float* __restrict values, const float* __restrict weights, short* __restrict accum,
                      size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float weight = weights[k] > 0.0f ? weights[k] : 1.0f;
    const float mean = values[k] / weight;
    const int whole = static_cast<int>(mean);
    const float fraction = mean - static_cast<float>(whole);
    accum[k] = static_cast<short>(whole + (fraction >= 0.5f) - (fraction <= -0.5f));
  }
}

void Normalise(SpeedWork& w, size_t from, size_t to) {
  Normalise(w.values.data() + from, w.weights.data() + from, w.accum.data() + from, to - from);
}

// Adds the frame's samples windowed into the sums of n output positions and
// normalises those positions.
inline void AddFrame(const short* __restrict frame, const float* __restrict window, float* __restrict windowed,
                     float* __restrict values, float* __restrict weights, short* __restrict accum, int n) {
  for (int i = 0; i < n; ++i) {
    windowed[i] = frame[i] * window[i];
    values[i] += windowed[i];
    weights[i] += window[i];
  }
  Normalise(values, weights, accum, n);
}

#ifdef PEMU_X86_VECTORS
PEMU_AVX2 void AddFrameAvx2(const short* frame, const float* window, float* windowed, float* values, float* weights,
                            short* accum, int n) {
  AddFrame(frame, window, windowed, values, weights, accum, n);
}
#else
constexpr auto AddFrameAvx2 = AddFrame;
#endif

// Adds frame samples [0, H) Hann-windowed at output positions [I, I + H) and
// normalises them.
void OverlapAdd(SpeedWork& w, int H, size_t I) {
  if (w.windowLength != H) {
    for (int i = 1; i <= H; ++i) {
      w.window[i - 1] = static_cast<float>(0.5 - 0.5 * std::cos(i * kTwoPi / (H + 1)));
    }
    w.windowLength = H;
  }
  (HasAvx2() ? AddFrameAvx2 : AddFrame)(w.frame.data(), w.window.data(), w.windowed.data(), w.values.data() + I,
                                       w.weights.data() + I, w.accum.data() + I, H);
}

short* Stretch(const short* x, size_t n, unsigned rate, double speed, size_t& outCount, SpeedWork& w) {
  const Geometry g(rate);
  const long hop = static_cast<long>(rate * (speed * kHopSeconds));
  if (!w.Reserve(g)) return nullptr;
  Result out;
  if (!out.Init(static_cast<size_t>(n / speed + 0.5) + kResultSlack)) return nullptr;
  std::fill(w.accum.begin(), w.accum.end(), 0);
  std::fill(w.values.begin(), w.values.end(), 0.0f);
  std::fill(w.weights.begin(), w.weights.end(), 0.0f);

  // The start segment fades out under the first frame; alone it is the input.
  for (int i = 1; i <= g.half; ++i) {
    const float weight = static_cast<float>(0.5 + 0.5 * std::cos(i * kPi / (g.half + 1)));
    w.values[i - 1] = x[i - 1] * weight;
    w.weights[i - 1] = weight;
  }
  Normalise(w, 0, g.half);

  const double target = static_cast<double>(n) / rate / speed;  // seconds of output wanted
  double produced = kHopSeconds;
  size_t D = g.half;  // output end
  while (target > produced) {
    const double frames = produced * speed / (speed * kHopSeconds) - 1;
    size_t p = static_cast<size_t>(std::max(0L, static_cast<long>(frames * hop)));
    // Near the end the frame is the last whole frame of the input: a frame
    // cut short would make the search pick the end of its own range and the
    // tail would stutter.
    if (n >= static_cast<size_t>(g.N)) p = std::min(p, n - g.N);
    const int H = p >= n ? 0 : static_cast<int>(std::min<size_t>(g.N, n - p));
    if (H > 0) std::copy(x + p, x + p + H, w.frame.begin());
    const int d = w.search->Find(w.frame.data(), H, w.accum.data(), static_cast<int>(D));
    const size_t I = D - d;
    OverlapAdd(w, H, I);
    const size_t end = I + H;
    if (end <= D) {  // no output this time: move on in time all the same
      produced += 1.0 / rate;
      continue;
    }
    produced += static_cast<double>(end - D) / rate;
    D = end;
    if (D >= g.L - g.N) {
      const size_t shift = g.L / 2;
      if (!out.Append(w.accum.data(), shift, kResultSlack)) return nullptr;
      for (auto* v : {&w.accum}) {
        std::copy(v->begin() + shift, v->end(), v->begin());
        std::fill(v->end() - shift, v->end(), 0);
      }
      for (auto* v : {&w.values, &w.weights}) {
        std::copy(v->begin() + shift, v->end(), v->begin());
        std::fill(v->end() - shift, v->end(), 0.0f);
      }
      D -= shift;
    }
  }
  if (!out.Append(w.accum.data(), D, D)) return nullptr;
  return out.Release(outCount);
}

short* Copy(const short* samples, size_t n, size_t& outCount) {
  short* copy = new (std::nothrow) short[n];
  if (!copy) return nullptr;
  std::copy(samples, samples + n, copy);
  outCount = n;
  return copy;
}

}  // namespace

short* AdjustSpeed(const short* samples, size_t n, unsigned rate, double speed, size_t& outCount) {
  outCount = 0;
  if (!samples || n == 0 || rate == 0 || !(speed > 0.0)) return nullptr;
  const Geometry g(rate);
  if (g.half < 1) return nullptr;  // no frame at such a rate
  if (speed == 1.0 || n < static_cast<size_t>(g.half)) return Copy(samples, n, outCount);
  SpeedWork& work = Work();
  std::lock_guard lock(work.lock);
  short* result = Stretch(samples, n, rate, speed, outCount, work);
  if (!result) outCount = 0;
  return result;
}

bool AdjustSpeed(CWave& in, double speed, CWave& out) {
  if (!(speed > 0.0)) return false;
  if (speed == 1.0) {
    out = in;
    return true;
  }
  const WAVEFORMATEX format = in.GetFormat();
  if (format.nChannels > 1 || format.nBlockAlign != sizeof(short)) return false;
  std::vector<short> samples(in.GetNumOfSamples() / format.nBlockAlign);
  if (!samples.empty()) std::memcpy(samples.data(), in.GetBuffer(), samples.size() * sizeof(short));
  size_t count = 0;
  short* result = AdjustSpeed(samples.data(), samples.size(), format.nSamplesPerSec, speed, count);
  if (!result) return false;
  try {
    out.SetBuffer(reinterpret_cast<BYTE*>(result), count * format.nBlockAlign, true);
  } catch (...) {
    delete[] result;
    throw;
  }
  delete[] result;
  return true;
}
