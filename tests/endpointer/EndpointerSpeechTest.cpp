// The detector on real speech: espeak-ng speaks a sentence (22050 Hz mono),
// sox pads it with silence and mixes in a faint noise floor, and the windows
// are fed as the recorder feeds them: 352 samples every 220.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "endpointer/endpointer.h"
#include "platform/base/SampleRate.h"
#include "tests/endpointer/EndpointerFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = pemu::kSampleRate, kWindow = 352, kStep = 220;
constexpr double kLeadSeconds = 0.5, kTailSeconds = 2.5;

uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Le16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Samples of a 16-bit mono PCM WAV file at 22050 Hz; nothing when the file is
// anything else.
std::optional<std::vector<short>> ReadWav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  bool pcm16 = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const std::string id = bytes.substr(pos, 4);
    const size_t size = std::min<size_t>(Le32(&bytes[pos + 4]), bytes.size() - pos - 8);
    const char* body = &bytes[pos + 8];
    if (id == "fmt " && size >= 16) {
      pcm16 = Le16(body) == 1 && Le16(body + 2) == 1 && Le32(body + 4) == kRate &&
              Le16(body + 14) == 16;
    } else if (id == "data" && pcm16) {
      std::vector<short> samples(size / 2);
      std::memcpy(samples.data(), body, samples.size() * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

double Rms(const short* s, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / n);
}

// Level below which `percent` of the step-long frames lie, as the recorder's
// calibration takes its signal (95) and noise (15) levels.
double FrameLevel(const std::vector<short>& s, double percent) {
  std::vector<double> levels;
  for (size_t i = 0; i + kStep <= s.size(); i += kStep) levels.push_back(Rms(&s[i], kStep));
  std::sort(levels.begin(), levels.end());
  return levels[static_cast<size_t>(levels.size() * percent / 100)];
}

struct Take {
  std::vector<short> clean;       // padded speech alone
  std::vector<short> mixed;       // what the microphone would give
  std::vector<size_t> textStart;  // first sample of each text in the take
};

class EndpointerSpeech : public testing::Test {
 protected:
  // Speaks each text, trimmed of espeak-ng's own silence, with `gap` seconds
  // of silence between them, half a second before and 2.5 s after.
  Take Speak(const std::vector<std::string>& texts, double gap) {
    Take take;
    std::vector<std::string> concat = {"sox"};
    size_t at = static_cast<size_t>(kLeadSeconds * kRate);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string raw = Path("raw.wav"), part = Path("part" + std::to_string(i) + ".wav");
      EXPECT_TRUE(RunProgram({"espeak-ng", "-v", "en", "-w", raw, texts[i]}));
      EXPECT_TRUE(RunProgram({"sox", raw, part, "silence", "1", "0.005", "0.5%", "reverse",
                              "silence", "1", "0.005", "0.5%", "reverse"}));
      if (i > 0) {
        const std::string silence = Path("gap.wav");
        EXPECT_TRUE(RunProgram({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim",
                                "0", std::to_string(gap)}));
        concat.push_back(silence);
        at += static_cast<size_t>(std::lround(gap * kRate));
      }
      concat.push_back(part);
      take.textStart.push_back(at);
      at += ReadWav(part).value_or(std::vector<short>{}).size();
    }
    const std::string speech = Path("speech.wav"), clean = Path("clean.wav");
    const std::string noise = Path("noise.wav"), mixed = Path("mixed.wav");
    concat.push_back(speech);
    EXPECT_TRUE(RunProgram(concat));
    EXPECT_TRUE(RunProgram(
        {"sox", speech, clean, "pad", std::to_string(kLeadSeconds), std::to_string(kTailSeconds)}));
    // A faint noise floor; -R makes it the same on every run.
    EXPECT_TRUE(RunProgram({"sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", noise, "synth",
                            "60", "whitenoise", "vol", "0.005"}));
    EXPECT_TRUE(RunProgram({"sox", "-R", "-m", "-v", "1", clean, "-v", "1", noise, mixed}));
    take.clean = ReadWav(clean).value_or(std::vector<short>{});
    take.mixed = ReadWav(mixed).value_or(std::vector<short>{});
    take.mixed.resize(take.clean.size());  // the noise file is longer
    EXPECT_EQ(take.clean.size(), at + static_cast<size_t>(kTailSeconds * kRate));
    return take;
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  ScratchFolder folder_;
};

// Seconds from the start of the take to the start of window w.
double WindowStart(size_t w) { return static_cast<double>(w * kStep) / kRate; }

// Where the detector should find the utterance in the clean take: its first
// audible sample, and the last audible one before text `endsBefore` begins.
struct Truth {
  double onset = -1, end = -1;
};

Truth FindSpeech(const Take& take, size_t endsBefore) {
  constexpr int kAudible = 300;  // about 1 % of full scale
  const size_t stop =
      endsBefore < take.textStart.size() ? take.textStart[endsBefore] : take.clean.size();
  Truth t;
  for (size_t i = 0; i < stop; ++i) {
    if (std::abs(take.clean[i]) <= kAudible) continue;
    if (t.onset < 0) t.onset = static_cast<double>(i) / kRate;
    t.end = static_cast<double>(i) / kRate;
  }
  return t;
}

struct SpeechCase {
  const char* what;
  std::vector<std::string> texts;
  double gap;  // seconds of silence between the texts
  long maxPauseMs;
  size_t textsHeard;  // texts spoken before the utterance ends
};

}  // namespace

TEST_F(EndpointerSpeech, FindsStartAndEnd) {
  const SpeechCase cases[] = {
      {"one sentence, 600 ms pause", {"Many people would like one more."}, 0, 600, 1},
      {"one sentence, 1200 ms pause", {"Many people would like one more."}, 0, 1200, 1},
      {"a gap shorter than the pause",
       {"Many people would like one more.", "Thank you very much."},
       0.4,
       600,
       2},
      {"a gap longer than the pause",
       {"Many people would like one more.", "Thank you very much."},
       1.0,
       600,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Take take = Speak(c.texts, c.gap);
    ASSERT_FALSE(take.mixed.empty());
    const Truth truth = FindSpeech(take, c.textsHeard);

    // Levels as the recorder's calibration takes them from what it hears.
    auto ep = eptest::Make();
    ep->initendpoint();
    ep->SetMaxiPause(c.maxPauseMs);
    ASSERT_FALSE(ep->SetSignalAndNoise(FrameLevel(take.mixed, 95), FrameLevel(take.mixed, 15)));

    std::vector<EPTAG> tags;
    for (size_t w = 0; w * kStep + kWindow <= take.mixed.size(); ++w)
      tags.push_back(ep->getendpoint(&take.mixed[w * kStep]));

    const auto inutt = std::find(tags.begin(), tags.end(), INUTT);
    ASSERT_NE(inutt, tags.end());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), INUTT), 1);
    const double start = WindowStart(inutt - tags.begin());
    EXPECT_GE(start, truth.onset - 0.02);  // the window may begin just before
    EXPECT_LE(start, truth.onset + 0.12);

    const auto endofutt = std::find(tags.begin(), tags.end(), ENDOFUTT);
    ASSERT_NE(endofutt, tags.end());
    EXPECT_TRUE(std::all_of(endofutt, tags.end(), [](EPTAG t) { return t == ENDOFUTT; }));
    // Silence counts toward the pause once the speech since the last
    // resumption is half a second long.
    const auto resumed = std::find_if(std::make_reverse_iterator(endofutt), tags.rend(),
                                      [](EPTAG t) { return t == INUTT || t == NOTEND; });
    const double counted = std::max(truth.end, WindowStart(tags.rend() - resumed - 1) + 0.5);
    const double pause = WindowStart(endofutt - tags.begin()) - counted;
    EXPECT_GE(pause, c.maxPauseMs / 1000.0 - 0.05);
    EXPECT_LE(pause, c.maxPauseMs / 1000.0 + 0.1);
  }
}
