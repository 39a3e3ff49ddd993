// The training-data and diagnostic writers on alignments placed by the test,
// whose feature d of frame f is 100 f + d, and the mismatch rows of a
// synthetic grading.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/analysis/CsvRow.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/InjectedAlignment.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/engine/TestModels.h"
#include "tests/support/TestSound.h"

namespace {

constexpr int kWidth = 39;
// Three states for each of the 37 English symbols.
constexpr int kEnglishStates = 111;
// Phone-state indexes of the English set: 3 x symbol + state.
constexpr int kS = 3 * 25;      // 's'
constexpr int kI = 0;           // 'i'
constexpr int kPause = 3 * 36;  // '-'

// A feature index stays below 39, so a value identifies its origin: 1538 is feature 38 of frame
// 15. Dividing by 100 gives the frame back, which WriteFrames relies on.
float Numbered(int f, int d) { return static_cast<float>(100 * f + d); }

// A newline at the end of the text adds no empty line, so the number of lines equals the number of
// finished rows.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept, so a line with n separators gives n + 1 fields and an empty line gives
// one empty field.
std::vector<std::string> Fields(const std::string& line, const std::string& separator = ",") {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = line.find(separator, start)) != std::string::npos;
       start = at + separator.size()) {
    fields.push_back(line.substr(start, at - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The features row of the given frames, each 39 numbered features.
std::string ContextRow(const std::vector<int>& frames) {
  CsvRow row;
  // A frame may be listed more than once, as happens at the edges of a recording. Five frames give
  // 5 * 39 = 195 fields.
  for (int f : frames) {
    for (int d = 0; d < kWidth; ++d) row << Numbered(f, d);
  }
  return row.Text();
}

std::string OneHot(int places, int at) {
  CsvRow row;
  row.AddOneHot(places, at);
  return row.Text();
}

// The place of the "1" in a one-hot row.
int HotPlace(const std::string& line) {
  const std::vector<std::string> fields = Fields(line);
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] == "1") return static_cast<int>(k);
  }
  // -1 means that no field is exactly "1"; a field such as "1.0" does not count.
  return -1;
}

// "sea" on 20 frames: 's' on 0-7, 'i' on 8-19.
PlacedAlignment SeaOnTwentyFrames() {
  PlacedAlignment placed;
  placed.numFrames = 20;
  placed.words = {{L"SEA", "si"}};
  // The second number of a pair is exclusive: {0, 8} covers frames 0 to 7. The two phonemes fill
  // the recording, so there is no pause around them.
  placed.frames = {{0, 8}, {8, 20}};
  placed.feature = Numbered;
  return placed;
}

// ---- Frame rows ------------------------------------------------------------

TEST(AnalyzedAudioWriters, AdjustedFrameRowsSplitEachPhonemeIntoItsThreeStates) {
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(SeaOnTwentyFrames());
  // 's' from sample 0 to 2000: frames 0 to (2000 - 551) / 220 + 1 = 7; 'i'
  // from frame 8 to the end of the recording, frame 20.
  const int starts[] = {0, 1760};
  // A frame covers 551 samples and starts 220 after the one before, so 20 frames take 19 * 220 +
  // 551 = 4731 samples. Put through the same formula, that end gives (4731 - 551) / 220 + 1 = 20.
  const int ends[] = {2000, SeaOnTwentyFrames().NumSamples()};
  std::ostringstream features, targets;
  pemu::DiagCapture capture;
  ASSERT_EQ(audio.SaveAdjustedFrameMFCCDataToFiles(features, targets, starts, ends), 0);

  // Frame 7 is absent: the end frame of 's' is exclusive, and 'i' starts only at 1760 / 220 = 8.
  const std::vector<int> frames = {0,  1,  2,  3,  4,  5,  6,  8,  9, 10,
                                   11, 12, 13, 14, 15, 16, 17, 18, 19};
  // The cuts lie at the thirds of a phoneme, rounded down. The 7 frames of 's' are cut after 7 / 3
  // = 2 and 14 / 3 = 4, which gives 2, 2 and 3 frames; the 12 frames of 'i' give 4 to each state.
  const std::vector<int> states = {kS,     kS,     kS + 1, kS + 1, kS + 2, kS + 2, kS + 2,
                                   kI,     kI,     kI,     kI,     kI + 1, kI + 1, kI + 1,
                                   kI + 1, kI + 2, kI + 2, kI + 2, kI + 2};
  const std::vector<std::string> rows = Lines(features.str()), hot = Lines(targets.str());
  ASSERT_EQ(rows.size(), frames.size());
  ASSERT_EQ(hot.size(), frames.size());
  for (size_t r = 0; r < frames.size(); ++r) {
    EXPECT_EQ(hot[r], OneHot(kEnglishStates, states[r])) << "row " << r;
    EXPECT_EQ(Fields(rows[r]).size(), 5u * kWidth);
    // The row's own frame is the middle one of five, so its feature 0 stands at field 2 * 39 = 78.
    EXPECT_EQ(Fields(rows[r])[2 * kWidth], std::to_string(100 * frames[r])) << "row " << r;
  }
  // A neighbour outside the recording is the frame itself, on both sides.
  EXPECT_EQ(rows.front(), ContextRow({0, 0, 0, 1, 2}));
  // Frame 1 lacks only frame -1. That slot repeats frame 1 itself, not frame 0, the nearest frame
  // inside the recording.
  EXPECT_EQ(rows[1], ContextRow({1, 0, 1, 2, 3}));
  EXPECT_EQ(rows.back(), ContextRow({17, 18, 19, 19, 19}));

  // The end frames in this printout are exclusive, so each state starts at the number where the
  // one before it ended.
  EXPECT_EQ(capture.output(),
            "[s]: nPhonStartFrame=0\tnPhonEndFrame=7\n"
            "[s,0]: nPSStartFrame=0\tnPSEndFrame=2\n"
            "[s,1]: nPSStartFrame=2\tnPSEndFrame=4\n"
            "[s,2]: nPSStartFrame=4\tnPSEndFrame=7\n"
            "[i]: nPhonStartFrame=8\tnPhonEndFrame=20\n"
            "[i,0]: nPSStartFrame=8\tnPSEndFrame=12\n"
            "[i,1]: nPSStartFrame=12\tnPSEndFrame=16\n"
            "[i,2]: nPSStartFrame=16\tnPSEndFrame=20\n");
}

TEST(AnalyzedAudioWriters, AdjustedFrameRowsKeepToTheRecording) {
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(SeaOnTwentyFrames());
  const int n = SeaOnTwentyFrames().NumSamples();
  // The first phoneme begins before the recording and ends after it, so it is cut to frames 0 to
  // 20. The second lies wholly beyond the end, so both its limits become 20 and it is left without
  // frames.
  const int starts[] = {-500, 99999, 0};
  const int ends[] = {n + 5000, 99999 + 2000, 0};  // a third entry beyond the phonemes is unread
  std::ostringstream features, targets;
  pemu::DiagCapture capture;
  ASSERT_EQ(audio.SaveAdjustedFrameMFCCDataToFiles(features, targets, starts, ends), 0);
  const std::vector<std::string> rows = Lines(features.str());
  // All 20 rows come from 's'; the empty range of 'i' adds none and is not an error.
  ASSERT_EQ(rows.size(), 20u);
  for (int f = 0; f < 20; ++f) EXPECT_EQ(Fields(rows[f])[2 * kWidth], std::to_string(100 * f));
  EXPECT_NE(capture.output().find("[s]: nPhonStartFrame=0\tnPhonEndFrame=20\n"), std::string::npos);
  EXPECT_NE(capture.output().find("[i]: nPhonStartFrame=20\tnPhonEndFrame=20\n"),
            std::string::npos);

  // Fewer positions than phonemes: nothing is read past them.
  std::ostringstream f2, t2;
  // "SEA" has two phonemes and each span holds one position. The call is refused before it writes,
  // so neither stream holds a partial result.
  EXPECT_EQ(
      audio.SaveAdjustedFrameMFCCDataToFiles(f2, t2, std::span(starts, 1), std::span(ends, 1)), -1);
  EXPECT_EQ(f2.str() + t2.str(), "");
}

TEST(AnalyzedAudioWriters, PhoneRowsHoldSixteenSampledFramesWithZerosPastThePhoneme) {
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(SeaOnTwentyFrames());
  std::ostringstream features, targets;
  ASSERT_EQ(audio.SavePhonMFCCDataToFiles(features, targets), 0);
  const std::vector<std::string> rows = Lines(features.str());
  ASSERT_EQ(rows.size(), 2u);
  // The first eight slots take successive frames, and the later ones lie further and further
  // apart, up to 6 frames. Sixteen slots thus reach 31 frames beyond the start of the phoneme.
  const int offsets[16] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 18, 21, 25, 31};
  // 'i' ends where the end node is entered, in the last frame.
  const struct { int first, end; } phonemes[] = {{0, 8}, {8, 19}};
  for (int p = 0; p < 2; ++p) {
    const std::vector<std::string> fields = Fields(rows[p]);
    // 16 slots of 39 features.
    ASSERT_EQ(fields.size(), 624u);
    for (int s = 0; s < 16; ++s) {
      // For 's' slots 0 to 7 hold frames 0 to 7 and the rest are zeros. For 'i' slot 8 holds frame
      // 8 + 9 = 17, while slot 9 would be 8 + 11 = 19, which is its exclusive end, so zeros begin
      // there.
      const int frame = phonemes[p].first + offsets[s];
      // A step of 19 tests features 0, 19 and 38, the first, middle and last of each slot.
      for (int d = 0; d < kWidth; d += 19) {
        const std::string expected =
            frame < phonemes[p].end ? std::to_string(100 * frame + d) : "0";
        EXPECT_EQ(fields[s * kWidth + d], expected) << "phoneme " << p << " slot " << s;
      }
    }
  }
  // The targets here are whole symbols, 37 places with 's' at 25 and 'i' at 0, not the 111 phone
  // states of the frame rows.
  EXPECT_EQ(Lines(targets.str()), (std::vector<std::string>{OneHot(37, 25), OneHot(37, 0)}));
}

// ---- Frames of the winning path ---------------------------------------------

// 's' and 'i' with pauses before, between and after them, each pause passing
// through its three states; frames 16 and 22 are poorly scored.
PlacedAlignment SpeechBetweenPauses() {
  // The placed frames leave pauses on 0-13, 20-26 and 32-39. The tests below work out their frame
  // numbers and sample positions from this layout, so a change here moves their expected values
  // too.
  PlacedAlignment placed;
  placed.numFrames = 40;
  placed.words = {{L"S", "s"}, {L"I", "i"}};
  placed.frames = {{14, 20}, {27, 32}};
  placed.pauseStates = true;
  placed.feature = Numbered;
  placed.stateProb = [](int f, int k, char symbol) {
    // 0.001 lies below the limit of 0.01 that WriteFrames passes, so these two frames are skipped.
    // The 0.3 given to the states of the frame's own symbol lies above it.
    if (f == 16 || f == 22) return 0.001;
    // k counts phone states, three for each symbol, so k / 3 is the index of the symbol.
    return k / 3 == GetPhonemeSet(English)->GetPhonIndex(symbol) ? 0.3 : 0.001;
  };
  return placed;
}

// Each 220-sample step of the recording at its own level: speech steps
// 10000, loud pause steps 8000, quiet pause steps 100. A frame spans three
// steps, so it is loud when one of them is; quiet pause frames still carry
// more than 1000000 of energy (noisy silence).
std::vector<int16_t> StepRecording(int numFrames, const std::string& levels) {
  // Exactly as many samples as the frames need: 39 * 220 + 551 = 9131 for 40 frames.
  std::vector<int16_t> samples(static_cast<size_t>((numFrames - 1) * 220 + 551));
  for (size_t i = 0; i < samples.size(); ++i) {
    // Steps beyond the end of the level string count as quiet, so a short string cannot be read
    // past its end.
    const char level = i / 220 < levels.size() ? levels[i / 220] : '.';
    samples[i] = level == 'S' ? 10000 : level == 'L' ? 8000 : 100;
  }
  return samples;
}

// Frame f reaches over steps f to f + 2. Frame 11 covers steps 11 to 13 and is quiet, while frame
// 12 touches step 14, the first of 's', and so is loud although it still belongs to the pause.
std::vector<int16_t> SpeechBetweenPausesRecording() {
  //                    step 0         1         2         3         4
  //                         01234567890123456789012345678901234567890
  return StepRecording(40, "LLLLLLL.......SSSSSSLLL....SSSSSLL........");
}

// Entry r of `frames` and of `targets` comes from the same written row, and a target is a
// phone-state index.
struct WrittenFrames {
  std::vector<int> frames, targets;
  std::string errors;
};

// Runs the writer and turns its text back into numbers, checking the shape and context of each row
// on the way. The callers then need to compare only frames, targets and messages.
WrittenFrames WriteFrames(AnalyzedAudio& audio, int divisor) {
  std::ostringstream features, targets;
  pemu::DiagCapture capture;
  EXPECT_EQ(audio.SaveFrameMFCCDataToFiles(features, targets, 0.01, divisor), 0);
  WrittenFrames out;
  const std::vector<std::string> rows = Lines(features.str()), hot = Lines(targets.str());
  EXPECT_EQ(rows.size(), hot.size());
  for (size_t r = 0; r < rows.size() && r < hot.size(); ++r) {
    const std::vector<std::string> fields = Fields(rows[r]);
    EXPECT_EQ(fields.size(), 5u * kWidth);
    // Feature 0 of the middle slot is 100 times the frame number, so the row itself tells which
    // frame it was written for.
    const int frame = std::stoi(fields[2 * kWidth]) / 100;
    std::vector<int> context;  // outside the recording: the frame itself
    // The 40 is the length of the SpeechBetweenPauses alignment; a take of another length would
    // need another limit here.
    for (int k = frame - 2; k <= frame + 2; ++k) context.push_back(k < 0 || k >= 40 ? frame : k);
    EXPECT_EQ(rows[r], ContextRow(context)) << "frame " << frame;
    EXPECT_EQ(Fields(hot[r]).size(), static_cast<size_t>(kEnglishStates));
    out.frames.push_back(frame);
    out.targets.push_back(HotPlace(hot[r]));
  }
  out.errors = capture.error();
  return out;
}

TEST(AnalyzedAudioWriters, FrameRowsTrainEachFrameOnItsPathStateOrANeighbouringSpeechState) {
  const PlacedAlignment placed = SpeechBetweenPauses();
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = SpeechBetweenPausesRecording();
  {
    // The writer refuses an object that is merely aligned, so an analysis must run first. This
    // capture ends with the block, before WriteFrames opens its own.
    pemu::DiagCapture quiet;
    audio.Analyze(placed.NumSamples(), samples.data());
  }
  // Differs from the -1 that HotPlace returns for a row without a hot place, so the two cannot be
  // confused.
  constexpr int kSkip = -2;
  // The middle and exit state of the pause, 109 and 110.
  constexpr int kOwn1 = kPause + 1, kOwn2 = kPause + 2;
  // Expected result for frames 0 to 38, worked out from the placed path and the loudness steps.
  // Frame 39, the last of the recording, has no entry because no row is expected for it.
  const struct {
    int frame;
    int target;  // kSkip: skipped
    bool noisy;  // quiet or keeping its own state, and louder than 1000000
  } table[] = {
      // Leading pause: its entry and middle state (one frame each) lead into
      // 's'; its exit state on 2-13 keeps its own state while loud with no
      // speech before, within 10 frames of its end leads into 's', and
      // keeps its own state while quiet.
      {0, kS, false},
      {1, kS, false},
      {2, kOwn2, true},
      {3, kOwn2, true},
      {4, kOwn2, true},
      {5, kS, false},
      {6, kS, false},
      {7, kOwn2, true},
      {8, kOwn2, true},
      {9, kOwn2, true},
      {10, kOwn2, true},
      {11, kOwn2, true},
      {12, kS, false},
      {13, kS, false},
      // 's', its exit state poorly scored in frame 16.
      {14, kS, false},
      {15, kS + 1, false},
      {16, kSkip, false},
      {17, kS + 2, false},
      {18, kS + 2, false},
      {19, kS + 2, false},
      // Inner pause: a loud last frame of the entry state keeps to the speech
      // before, of the middle state leads to the speech after; loud frames of
      // the exit state keep to the last state trained before them, the last
      // one leads on.
      {20, kS + 2, false},
      {21, kI, false},
      {22, kSkip, false},
      {23, kOwn2, true},
      {24, kOwn2, true},
      {25, kOwn2, true},
      {26, kI, false},
      {27, kI, false},
      {28, kI + 1, false},
      {29, kI + 2, false},
      {30, kI + 2, false},
      {31, kI + 2, false},
      // Trailing pause: no speech follows, so its middle state keeps its own.
      {32, kI + 2, false},
      {33, kOwn1, true},
      {34, kOwn2, true},
      {35, kOwn2, true},
      {36, kOwn2, true},
      {37, kOwn2, true},
      {38, kOwn2, true},
  };
  // Two expectations come from one table: the rows when all noisy frames are kept, and the rows
  // when these are sampled away. Skipped frames belong to neither.
  std::vector<int> frames, targets, sampledFrames, sampledTargets;
  int noisy = 0;
  for (const auto& row : table) {
    if (row.target == kSkip) continue;
    frames.push_back(row.frame);
    targets.push_back(row.target);
    noisy += row.noisy;
    if (!row.noisy) {
      sampledFrames.push_back(row.frame);
      sampledTargets.push_back(row.target);
    }
  }
  // Divisors 0 and 1 both keep the noisy frames, so the result does not depend on chance and 37
  // rows are expected.
  for (int divisor : {0, 1}) {
    const WrittenFrames written = WriteFrames(audio, divisor);
    EXPECT_EQ(written.frames, frames) << "divisor " << divisor;
    EXPECT_EQ(written.targets, targets) << "divisor " << divisor;
    EXPECT_NE(written.errors.find("Skipping frame [16] = <s," + std::to_string(kS + 2) + ">\n"),
              std::string::npos);
    // The symbol is that of the frame, a pause, but the number 3 * 25 + 2 = 77 is the exit state
    // of 's'.
    EXPECT_NE(written.errors.find("Skipping frame [22] = <-," + std::to_string(kS + 2) + ">\n"),
              std::string::npos);
    int messages = 0;
    // Counts the messages; ++at moves past the start of the one just found, or the search would
    // find it again forever.
    for (size_t at = 0; (at = written.errors.find("*** Saving noisy silence frame, Energy:", at)) !=
                        std::string::npos;
         ++at) {
      ++messages;
    }
    // One message is expected for each of the 17 frames marked noisy.
    EXPECT_EQ(messages, noisy) << "divisor " << divisor;
  }
  // With a huge divisor the noisy frames are practically never drawn.
  const WrittenFrames sampled = WriteFrames(audio, INT_MAX);
  // Only the noisy frames are subject to the draw. The other 20 rows must appear whatever the
  // divisor.
  EXPECT_EQ(sampled.frames, sampledFrames);
  EXPECT_EQ(sampled.targets, sampledTargets);
}

// ---- Syllable and utterance rows ---------------------------------------------

// Mandarin "ma" per tone, 30 frames each after a 5-frame pause, each at its
// own pitch.
struct MandarinTake {
  PlacedAlignment placed;
  std::vector<int16_t> samples;
};

// Builds an alignment and a recording that agree: each syllable's tone fills exactly the frames
// its phonemes are placed on.
MandarinTake MandarinSyllables(const std::vector<int>& tones) {
  MandarinTake take;
  PlacedAlignment& placed = take.placed;
  placed.language = Mandarin;
  const int count = static_cast<int>(tones.size());
  // 5 frames of pause before each syllable, 30 of the syllable, and 10 after the last. Two
  // syllables give 80 frames, and the second ends at frame 70.
  placed.numFrames = 10 + 35 * count;
  take.samples.assign(static_cast<size_t>(placed.NumSamples()), 0);
  for (int i = 0; i < count; ++i) {
    const int first = 5 + 35 * i;
    placed.words.push_back({L"MA", "ma", {0}, {tones[i]}});
    // 'm' gets 10 frames and 'a' the other 20.
    placed.frames.push_back({first, first + 10});
    placed.frames.push_back({first + 10, first + 30});
    // The pitch rises by 30 Hz from syllable to syllable, 140, 170, 200 and so on, so a row
    // written for the wrong syllable can be told apart. It has nothing to do with the tone number.
    const testsound::Tone tone{.hz = 140.0 + 30.0 * i, .amplitude = 8000, .truncate = true};
    const std::vector<int16_t> syllable = testsound::Samples(tone, 30 * 220, first * 220);
    std::copy(syllable.begin(), syllable.end(), take.samples.begin() + first * 220);
  }
  return take;
}

// The tone rows are written without a tone model: the analysis fails for the
// want of it but has measured the pitch the rows need.
TEST(AnalyzedAudioWriters, ToneRowsSkipTripleThirdTonesAndTrainAThirdBeforeAThirdAsASecond) {
  // An earlier test in the process may have loaded the tone model. Analyze would then succeed, and
  // the -1 expected below would not come.
  UnloadTestModel(ToneClassifierMandarin);
  // A run of three third tones loses its first two syllables but gives one message, naming index
  // 1, so 3, 3, 3, 1 leaves rows for syllables 2 and 3. A run of two keeps both and trains the
  // first as a second tone: 3, 3, 1 becomes 2, 3, 1.
  const struct {
    std::vector<int> tones;
    std::vector<int> written;  // syllables
    std::vector<int> targets;
    std::string skipped;
  } cases[] = {
      {{3, 3, 3, 1}, {2, 3}, {3, 1}, "// Skipping syllables[1]: Triple 3rd tones!\n"},
      {{3, 3, 1}, {0, 1, 2}, {2, 3, 1}, ""},
      {{1, 3, 3}, {0, 1, 2}, {1, 2, 3}, ""},
      {{3, 3, 3}, {2}, {3}, "// Skipping syllables[1]: Triple 3rd tones!\n"},
  };
  for (const auto& c : cases) {
    MandarinTake take = MandarinSyllables(c.tones);
    Injected<AnalyzedAudio> audio(Mandarin);
    audio.Inject(take.placed);
    std::ostringstream features, targets;
    pemu::DiagCapture capture;
    ASSERT_EQ(audio.Analyze(take.placed.NumSamples(), take.samples.data()), -1);
    // Drops the messages of the failed analysis, so the comparison below sees those of the writer
    // alone.
    capture.Clear();
    ASSERT_EQ(audio.SaveSylGXToneData(features, targets), 0);
    EXPECT_EQ(capture.error(), c.skipped);
    const std::vector<std::string> rows = Lines(features.str()), hot = Lines(targets.str());
    ASSERT_EQ(rows.size(), c.written.size());
    ASSERT_EQ(hot.size(), c.written.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      // Tone rows are separated by a comma and a space, unlike the frame rows.
      CsvRow expected(", ");
      // The expected row comes from the same input the object prepares for its tone model. The
      // test therefore checks the choice of syllable and the format, not the measured values.
      const auto input = audio.PrepareGXToneInput(c.written[r]);
      expected.AddValues(std::span(input));
      EXPECT_EQ(rows[r], expected.Text()) << "row " << r;
      // The target has five places and the tone number is the place itself, so tone 3 sets the
      // fourth field.
      EXPECT_EQ(hot[r], OneHot(5, c.targets[r])) << "row " << r;
    }
  }
  // Syllables at distinct pitches give distinct rows.
  MandarinTake take = MandarinSyllables({1, 2});
  Injected<AnalyzedAudio> audio(Mandarin);
  audio.Inject(take.placed);
  pemu::DiagCapture quiet;
  audio.Analyze(take.placed.NumSamples(), take.samples.data());
  // If all syllables gave the same input, the comparisons above would pass even with rows of the
  // wrong syllable.
  EXPECT_NE(audio.PrepareGXToneInput(0), audio.PrepareGXToneInput(1));
}

TEST(AnalyzedAudioWriters, TraitRowsOfPhonemesSyllablesAndPauses) {
  const PlacedAlignment placed = SpeechBetweenPauses();
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = SpeechBetweenPausesRecording();
  pemu::DiagCapture quiet;
  audio.Analyze(placed.NumSamples(), samples.data());

  std::ostringstream phonemes, syllables, pauses;
  // A row holds the index, the symbol, the length in samples and the score. 's' has 6 frames, 6 *
  // 220 = 1320, and 'i' has 5, 1100. The 0.9 of 'i' equals three states at 0.3 each.
  ASSERT_EQ(audio.SavePhonBadTraits(phonemes), 0);
  // 's' enters at frame 14 and ends where the pause enters, frame 20; its
  // frame 16 is poorly scored.
  EXPECT_EQ(Lines(phonemes.str()),
            (std::vector<std::string>{"0,s,1320," + FormatNumber(audio.GetPhonMFCCProb(0)),
                                      "1,i,1100,0.9"}));
  // One bad frame weighs heavily: a plain mean of five frames at 0.9 and one at 0.003 would still
  // be about 0.75.
  EXPECT_LT(audio.GetPhonMFCCProb(0), 0.5);

  ASSERT_EQ(audio.SaveSylBadTraits(syllables), 0);
  const std::vector<std::string> rows = Lines(syllables.str());
  ASSERT_EQ(rows.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> fields = Fields(rows[i]);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], FormatNumber(audio.GetSylIntensityConvex(i)));
    EXPECT_EQ(fields[1], std::to_string(audio.GetSylNumOfPitchSegments(i)));
    // The last field is 0 for the first of the two syllables and 1 for the second. Fields 2 and 3
    // are not compared.
    EXPECT_EQ(fields[4], i == 1 ? "1" : "0");
  }

  ASSERT_EQ(audio.SaveSylPauseBadTraits(pauses), 0);
  // Two syllables have one gap between them, filed under the syllable that follows it. The pauses
  // at the start and end of the recording give no row.
  EXPECT_EQ(pauses.str(), "1," + std::to_string(audio.GetNumOfBadSpaces(1)) + "," +
                              FormatNumber(audio.GetPauseMFCCProb(1)) + "\n");
  EXPECT_LT(audio.GetPauseMFCCProb(1), 0.9);  // the poorly scored frame 22 lies in the gap
}

TEST(AnalyzedAudioWriters, UtteranceGoodnessRowsAndTheSameBytesThroughACommaDecimalStream) {
  const PlacedAlignment placed = SpeechBetweenPauses();
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = SpeechBetweenPausesRecording();
  pemu::DiagCapture quiet;
  audio.Analyze(placed.NumSamples(), samples.data());
  std::array<double, AnalyzedAudio::NUM_UTT_GOODNESS_FEATURES> values{};
  ASSERT_TRUE(audio.PrepareUttGoodnessFeatures(values));
  CsvRow expected;
  expected.AddValues(std::span(values));

  // Stands for a locale that writes 0.5 as 0,5. In a comma-separated row that would turn one value
  // into two fields.
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  for (bool good : {true, false}) {
    std::ostringstream features, targets, commaFeatures, commaTargets;
    // The locale takes ownership of the new facet and deletes it with its last copy.
    commaFeatures.imbue(std::locale(std::locale::classic(), new CommaDecimal));
    commaTargets.imbue(commaFeatures.getloc());
    ASSERT_EQ(audio.SaveUttGoodnessTrainData(good, features, targets), 0);
    ASSERT_EQ(audio.SaveUttGoodnessTrainData(good, commaFeatures, commaTargets), 0);
    EXPECT_EQ(features.str(), expected.Text() + "\n");
    // The first place stands for a good utterance and the second for a bad one, both written with
    // a decimal and a space after the comma.
    EXPECT_EQ(targets.str(), good ? "1.0, 0.0\n" : "0.0, 1.0\n");
    EXPECT_EQ(commaFeatures.str(), features.str());
    EXPECT_EQ(commaTargets.str(), targets.str());
  }
  EXPECT_NE(expected.Text().find('.'), std::string::npos);  // a decimal point to change
}

// ---- Printouts ------------------------------------------------------------------

TEST(AnalyzedAudioWriters, PrintsTheAlignmentAndFrameProbabilities) {
  const PlacedAlignment placed = SpeechBetweenPauses();
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = SpeechBetweenPausesRecording();
  pemu::DiagCapture capture;
  audio.Analyze(placed.NumSamples(), samples.data());
  // The analysis may have printed too; from here on the capture holds the printout alone.
  capture.Clear();
  ASSERT_EQ(audio.PrintAlignmentResult(), 0);
  const std::string out = capture.output();
  // The positions are frame numbers times 220. 's' runs from 14 * 220 = 3080 to 20 * 220 = 4400
  // and 'i' from 5940 to 7040, so two phonemes list four positions. The head and tail offsets are
  // the first and last of them.
  for (const char* line :
       {"----- AnalyzedAudio::PrintAlignmentResult() -----\n", "Phonemes =\t[si]\n",
        "Number_of_Phonemes=[2]\n", "Number_of_syllable=[2]\n", "Number_of_word=[2]\n",
        "Syllable_start_position=[0 1 ]\n", "Word_start_position=[0 1 ]\n",
        "Number_of_samples=[9131]\n", "Audio_head_offset=[3080]\n", "Audio_tail_offset=[7040]\n",
        "Phoneme_position=[3080 4400 5940 7040 ]\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  for (const char* list : {"S_wave_y=[", "S_pitch_contour=[", "S_volume_contour=["}) {
    const size_t at = out.find(list);
    ASSERT_NE(at, std::string::npos) << list;
    const std::string items = out.substr(at, out.find("]\n", at) - at);
    // A space follows each item, so the spaces count the items. The third letter of the name tells
    // the wave, 100 items, from the two contours with 128 each.
    EXPECT_EQ(std::count(items.begin(), items.end(), ' '), list[2] == 'w' ? 100 : 128) << list;
  }

  capture.Clear();
  // Valid frames are 0 to 39, so the first and last entries lie just outside. They and the unknown
  // symbol '?' are reported and left out, and the call still returns 0.
  const int frames[] = {-1, 15, 40};
  ASSERT_EQ(audio.CheckFramePhonStateProb(std::span("s?i", 3), frames), 0);
  // The number after a symbol is its first phone state, 3 * 25 = 75 for 's'. The text stops at
  // "array-addr=" because an address differs from run to run.
  const std::string expected =
      "%% frame 15 phone/stat-index state-prob: s/75 *0.3* 0.3 0.3,  i/0 "
      "0.001 0.001 0.001,  , array-addr=";
  const std::string err = capture.error();
  EXPECT_NE(err.find("Skipping phoneme [?]"), std::string::npos);
  EXPECT_NE(err.find("Skipping frame [-1]"), std::string::npos);
  EXPECT_NE(err.find("Skipping frame [40]"), std::string::npos);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
}

// ---- What the writers need ----------------------------------------------------

using Writer = std::function<int(GradedAudio&, std::ostream&, std::ostream&)>;

// What has been done to the object; a grading is never done here.
enum Stage { kNothing, kAligned, kPronunOnly, kAnalyzed, kGraded };

// `needs` is the lowest stage at which the writer must return 0. Stages are compared by their
// order in the enum, so a new one has to be inserted at its proper place.
struct WriterCase {
  const char* name;
  Stage needs;
  Writer write;
};

std::vector<WriterCase> AllWriters() {
  // Static, so that the lambda can use the arrays without capturing them and after this function
  // has returned.
  static const int starts[] = {0, 1760}, ends[] = {1760, 4180};
  return {
      {"SaveAdjustedFrameMFCCDataToFiles", kAligned,
       [](GradedAudio& a, std::ostream& f, std::ostream& t) {
         return a.SaveAdjustedFrameMFCCDataToFiles(f, t, starts, ends);
       }},
      {"SavePhonMFCCDataToFiles", kAligned,
       [](GradedAudio& a, std::ostream& f, std::ostream& t) {
         return a.SavePhonMFCCDataToFiles(f, t);
       }},
      {"SavePhonBadTraits", kAligned,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SavePhonBadTraits(f); }},
      {"SaveFrameMFCCDataToFiles", kPronunOnly,
       [](GradedAudio& a, std::ostream& f, std::ostream& t) {
         return a.SaveFrameMFCCDataToFiles(f, t, 0.0, 1);
       }},
      {"SaveUttGoodnessTrainData", kPronunOnly,
       [](GradedAudio& a, std::ostream& f, std::ostream& t) {
         return a.SaveUttGoodnessTrainData(true, f, t);
       }},
      {"SaveSylPauseBadTraits", kPronunOnly,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SaveSylPauseBadTraits(f); }},
      {"SaveSylBadTraits", kAnalyzed,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SaveSylBadTraits(f); }},
      {"SaveSylGXToneData (English)", kGraded,
       [](GradedAudio& a, std::ostream& f, std::ostream& t) { return a.SaveSylGXToneData(f, t); }},
      {"SaveSylMismatchTraits", kGraded,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SaveSylMismatchTraits(f); }},
      {"SaveUttMismatchTraits", kGraded,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SaveUttMismatchTraits(f); }},
      {"SaveWordMismatchTraits", kGraded,
       [](GradedAudio& a, std::ostream& f, std::ostream&) { return a.SaveWordMismatchTraits(f); }},
      {"PrintAlignmentResult", kPronunOnly,
       [](GradedAudio& a, std::ostream&, std::ostream&) { return a.PrintAlignmentResult(); }},
  };
}

// Tries each writer at four stages, both where it must work and where it must refuse. The writers
// marked kGraded lie above all four and so must refuse throughout; for the tone rows of an English
// object that is the expected answer to the language.
TEST(AnalyzedAudioWriters, EveryWriterRefusesUntilWhatItReadsExists) {
  for (Stage stage : {kNothing, kAligned, kPronunOnly, kAnalyzed}) {
    for (const WriterCase& writer : AllWriters()) {
      // A new object for each pair of stage and writer, so nothing a writer does can carry over to
      // the next one.
      Injected<GradedAudio> audio(English);
      std::vector<int16_t> samples = SpeechBetweenPausesRecording();
      pemu::DiagCapture capture;
      if (stage == kNothing) {
        // With no sentence added this Align fails, so the object has seen samples but holds no
        // alignment.
        audio.Align(static_cast<uint32_t>(samples.size()), samples.data());  // no candidate
      } else {
        audio.Inject(SeaOnTwentyFrames());
      }
      // This call takes no length, so the buffer must be long enough for the alignment: 9131
      // samples are there, and 20 frames need 4731.
      if (stage == kPronunOnly) audio.AnalyzePronunOnly(samples.data());
      if (stage == kAnalyzed) audio.Analyze(static_cast<uint32_t>(samples.size()), samples.data());
      capture.Clear();
      std::ostringstream first, second;
      const int expected = writer.needs <= stage ? 0 : -1;
      EXPECT_EQ(writer.write(audio, first, second), expected) << writer.name << " at " << stage;
      if (expected < 0) {
        // A refusal leaves both streams and the standard output empty and reports on the error
        // stream alone. A reader of the files thus never meets half a row from a refused call.
        EXPECT_EQ(first.str() + second.str() + capture.output(), "") << writer.name;
        EXPECT_NE(capture.error().find("ERROR in"), std::string::npos) << writer.name;
      }
    }
  }
  // Unlike the kNothing stage, this object has not even seen a failed Align.
  Injected<GradedAudio> never(English);
  const int frames[] = {0};
  pemu::DiagCapture capture;
  EXPECT_EQ(never.CheckFramePhonStateProb(std::span("s", 1), frames), -1);
}

// A stream that takes a few bytes and then fails.
class ShortBuffer : public std::streambuf {
 protected:
  // No buffer area is ever set, so each character written comes through here. After 100 of them
  // the end-of-file result makes the stream set its badbit, as a full disk might.
  int_type overflow(int_type c) override {
    if (m_nTaken >= 100) return traits_type::eof();
    ++m_nTaken;
    return c;
  }

 private:
  int m_nTaken = 0;
};

TEST(AnalyzedAudioWriters, StreamsThatAreNotGoodOrFailWhileWritingAreReported) {
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(SeaOnTwentyFrames());
  pemu::DiagCapture capture;
  std::ostringstream bad, good;
  bad.setstate(std::ios::failbit);
  // The second stream is the bad one. Both must be checked before the first row is written, or the
  // good stream would get features without targets.
  EXPECT_EQ(audio.SavePhonMFCCDataToFiles(good, bad), -1);
  EXPECT_EQ(good.str(), "");
  EXPECT_NE(capture.error().find("a stream that is not good"), std::string::npos);

  ShortBuffer buffer;
  std::ostream full(&buffer);
  std::ostringstream targets;
  // One row has 624 fields, far more than 100 bytes, so the stream fails within the first row and
  // not at its end.
  EXPECT_EQ(audio.SavePhonMFCCDataToFiles(full, targets), -1);
  EXPECT_NE(capture.error().find("a stream failed while writing"), std::string::npos);
}

// ---- Mismatch rows ------------------------------------------------------------

class MismatchRows : public ::testing::Test {
 protected:
  // Grading needs the engine's models, so they are loaded before each test of this fixture.
  void SetUp() override { synthetic::LoadSyntheticGradingEngine(); }

  // The student graded against the tutor, both speaking `sentence`.
  static std::unique_ptr<GradedAudio> Graded(const wchar_t* sentence, synthetic::Take tutorTake,
                                             synthetic::Take studentTake) {
    // Both takes are passed by value because Align filters its samples in place; Analyze then
    // reads the same, already filtered buffer. A null result stands for a failed step, and the
    // tests stop on it.
    pemu::DiagCapture quiet;
    // The tutor is destroyed when this function returns, while the student lives on. What the
    // tests read afterwards must therefore be held by the student itself.
    AnalyzedAudio tutor(English);
    tutor.AddPossibleSentence(sentence);
    auto n = static_cast<uint32_t>(tutorTake.samples.size());
    if (tutor.Align(n, tutorTake.samples.data()) != 0 ||
        tutor.Analyze(n, tutorTake.samples.data()) != 0) {
      return nullptr;
    }
    auto student = std::make_unique<GradedAudio>(English);
    student->AddPossibleSentence(sentence);
    n = static_cast<uint32_t>(studentTake.samples.size());
    if (student->Align(n, studentTake.samples.data()) != 0 ||
        student->Analyze(n, studentTake.samples.data()) != 0) {
      return nullptr;
    }
    std::ostringstream before;
    // Also a test: an object that is analysed but not yet graded must refuse the mismatch rows and
    // write nothing.
    if (student->SaveSylMismatchTraits(before) != -1 || !before.str().empty()) return nullptr;
    // A negative result alone counts as failure; whatever grade is returned does not matter here.
    if (student->GradeAgainstTutor(&tutor) < 0) return nullptr;
    return student;
  }
};

TEST_F(MismatchRows, MarkTheFirstAndLastSyllableAndCarryTheGradingsMeasures) {
  // Both speak the same sentence, but the student's take has another seed and other settings, so
  // the grading compares two different recordings.
  const auto student =
      Graded(L"Sea shoe man.", synthetic::SeaShoeMan(7), synthetic::SeaShoeMan(8, 'i', 140.0));
  ASSERT_TRUE(student);
  std::ostringstream syllables, utterance, words;
  ASSERT_EQ(student->SaveSylMismatchTraits(syllables), 0);
  const std::vector<std::string> rows = Lines(syllables.str());
  ASSERT_EQ(rows.size(), 3u);
  // H marks the first syllable, T the last and a dash those between.
  const char* places[] = {"H", "-", "T"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i], std::string(places[i]) + "," +
                           std::to_string(student->m_nSyllableTimingPercentArry[i]) + "," +
                           std::to_string(student->m_nSyllableIntensityPercentArry[i]));
  }

  ASSERT_EQ(student->SaveUttMismatchTraits(utterance), 0);
  const std::vector<std::string> fields = Fields(Lines(utterance.str()).at(0));
  ASSERT_EQ(fields.size(), 7u);
  const int segments = student->GetUttNumOfPitchSegments();
  // The phonemes of the whole utterance in one field, seven symbols for three syllables.
  EXPECT_EQ(fields[0], "siSum{n");
  EXPECT_EQ(fields[1], FormatNumber(student->m_dTimingRatio25));
  EXPECT_EQ(fields[3], FormatNumber(student->m_dTimingRatio75));
  EXPECT_EQ(fields[4], "3");
  // Worked back from the ratio by division: 4 segments at a ratio of 2 would give 2. Field 6 holds
  // the student's own count.
  EXPECT_EQ(fields[5], FormatNumber(segments / student->m_dPitchSegmentRatio));
  EXPECT_EQ(fields[6], std::to_string(segments));

  ASSERT_EQ(student->SaveWordMismatchTraits(words), 0);
  const std::vector<std::string> wordRows = Lines(words.str());
  ASSERT_EQ(wordRows.size(), 3u);
  // The order is pitch, timing, intensity. The middle word stands for all three rows.
  EXPECT_EQ(wordRows[1], FormatNumber(student->m_dWordPitchContrast[1]) + "," +
                             FormatNumber(student->m_dWordTimingContrast[1]) + "," +
                             FormatNumber(student->m_dWordIntensityContrast[1]));
}

TEST_F(MismatchRows, OneSyllableIsTheFirst) {
  // The seed is the one difference between the tutor's and the student's take.
  auto sea = [](uint32_t seed) {
    return synthetic::MakeTake({{'-', 0.25}, {'s', 0.11}, {'i', 0.14}, {'-', 0.3}}, seed);
  };
  const auto student = Graded(L"Sea.", sea(7), sea(8));
  ASSERT_TRUE(student);
  std::ostringstream syllables;
  ASSERT_EQ(student->SaveSylMismatchTraits(syllables), 0);
  ASSERT_EQ(Lines(syllables.str()).size(), 1u);
  // A lone syllable is both first and last. The mark for the first wins, so the row begins with H
  // and not T.
  EXPECT_EQ(syllables.str().substr(0, 2), "H,");
}

}  // namespace
