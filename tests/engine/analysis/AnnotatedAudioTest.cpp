// Text-free phoneme annotation: the emission rule over scored frames, and
// whole recordings through the front end and a frame classifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis/AnnotatedAudio.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/SyntheticEngine.h"
#include "tests/engine/TestModels.h"

namespace {

using synthetic::Take;

constexpr int kMax = AnnotatedAudio::kMaxPhonemes;
// Sample positions are never negative, so an entry that still holds this value was not written,
// which a leftover 0 could not show.
constexpr int32_t kGuard = -777;

// The shortest recording that gives this many frames: frames are 551 samples long and start 220
// apart. One frame needs 551 samples, four need 3 * 220 + 551 = 1211.
int32_t SamplesOf(int frames) { return (frames - 1) * 220 + 551; }

// One row per frame: the given symbol's three states 0.3, every other 0.01.
std::vector<double> ProbsOfBest(const CPhonemeSet& set, const std::string& best) {
  const int states = set.GetNumOfPhoneStates();
  // Rows follow each other frame by frame, and symbol k owns columns 3k to 3k + 2 of its row. The
  // chosen symbol therefore sums to 0.9 and each other one to 0.03, so no frame is a near tie.
  std::vector<double> probs(best.size() * states, 0.01);
  for (size_t t = 0; t < best.size(); ++t) {
    const int k = set.GetPhonIndex(best[t]);
    for (int s = 0; s < 3; ++s) probs[t * states + 3 * k + s] = 0.3;
  }
  return probs;
}

// The arrays EmitPhonemes writes, with a guard entry on either side.
struct GuardedArrays {
  // Two entries more than EmitPhonemes may fill: it is handed the kMax entries from index 1 on,
  // which leaves the first and the last as guards.
  std::vector<int32_t> starts = std::vector<int32_t>(kMax + 2, kGuard);
  std::vector<int32_t> ends = std::vector<int32_t>(kMax + 2, kGuard);
  // Starts non-empty so that a case without phonemes passes only if EmitPhonemes clears the old
  // text.
  std::string symbols = "stale";

  int Emit(const CPhonemeSet& set, std::span<const double> probs, int32_t numSamples) {
    return EmitPhonemes(set, probs, numSamples, symbols,
                        std::span<int32_t, kMax>(starts.data() + 1, kMax),
                        std::span<int32_t, kMax>(ends.data() + 1, kMax));
  }
  // Shifts past the front guard, so i is the phoneme's index. With i equal to kMax it reads the
  // back guard.
  int32_t Start(int i) const { return starts[i + 1]; }
  int32_t End(int i) const { return ends[i + 1]; }
  bool GuardsIntact() const {
    return starts.front() == kGuard && starts.back() == kGuard && ends.front() == kGuard &&
           ends.back() == kGuard;
  }
};

// A phoneme starts at the first of its two winning frames, at 220 samples a frame, and ends where
// the next one starts. In "sAAss" A wins frames 1 and 2 and starts at 220, then s wins frames 3
// and 4 and starts at 660. Frames before the recording count as lost, so a symbol can be emitted
// from frame 0. In "AiiAiAA" the closing AA is not emitted, because A won frame 3, one of the two
// frames before it, and i runs on to the end.
TEST(AnnotatedAudioEmission, EmitsASymbolThatWinsTwoFramesAfterLosingTwo) {
  const CPhonemeSet& set = *GetPhonemeSet(English);
  const struct {
    std::string best;  // best symbol per frame
    std::string phonemes;
    std::vector<int32_t> starts, ends;  // ends: the last is the recording's end
  } cases[] = {
      {"AAAA", "A", {0}, {SamplesOf(4)}},
      {"AAiiAA", "AiA", {0, 440, 880}, {440, 880, SamplesOf(6)}},
      {"AAiAA", "A", {0}, {SamplesOf(5)}},
      {"AiAi", "", {}, {}},
      {"--", "-", {0}, {SamplesOf(2)}},
      {"sAAss", "As", {220, 660}, {660, SamplesOf(5)}},
      {"AiiAiAA", "i", {220}, {SamplesOf(7)}},
  };
  for (const auto& c : cases) {
    GuardedArrays out;
    const std::vector<double> probs = ProbsOfBest(set, c.best);
    const int n = out.Emit(set, probs, SamplesOf(static_cast<int>(c.best.size())));
    EXPECT_EQ(out.symbols, c.phonemes) << c.best;
    // Stops here on a wrong count, since the loop below indexes the expected starts and ends by n.
    ASSERT_EQ(n, static_cast<int>(c.phonemes.size())) << c.best;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(out.Start(i), c.starts[i]) << c.best << " phoneme " << i;
      EXPECT_EQ(out.End(i), c.ends[i]) << c.best << " phoneme " << i;
    }
    EXPECT_EQ(out.Start(n), kGuard) << c.best << ": entries past the last stay as they were";
    EXPECT_EQ(out.End(n), kGuard) << c.best;
    EXPECT_TRUE(out.GuardsIntact()) << c.best;
  }
}

// The best symbol is the one whose states sum highest, not the one with the
// highest state; of equal sums the lower index wins.
TEST(AnnotatedAudioEmission, BestSymbolByStateSumsTiesToTheLowerIndex) {
  const CPhonemeSet& set = *GetPhonemeSet(English);
  const int states = set.GetNumOfPhoneStates();
  const int low = set.GetPhonIndex('A'), high = set.GetPhonIndex('s');
  // The tie cases mean something only if A really has the lower index.
  ASSERT_LT(low, high);
  // Two equal frames are the fewest that emit a phoneme, so the returned text is just the winner's
  // symbol. All other states are 0, which leaves a and b as the only contenders.
  auto twoFrames = [&](int a, std::vector<double> aStates, int b, std::vector<double> bStates) {
    std::vector<double> probs(2 * states, 0.0);
    for (int t = 0; t < 2; ++t) {
      for (int s = 0; s < 3; ++s) {
        probs[t * states + 3 * a + s] = aStates[s];
        probs[t * states + 3 * b + s] = bStates[s];
      }
    }
    GuardedArrays out;
    out.Emit(set, probs, SamplesOf(2));
    return out.symbols;
  };
  // Both sums are exactly 0.5, as 0.25 and 0.5 have exact binary forms. The next line swaps the
  // two state patterns and still expects A, so the index decides the tie and not the shape. In the
  // last one s wins with 0.6 against 0.5 although A holds the highest single state.
  EXPECT_EQ(twoFrames(low, {0.25, 0.25, 0.0}, high, {0.5, 0.0, 0.0}), "A");
  EXPECT_EQ(twoFrames(high, {0.25, 0.25, 0.0}, low, {0.5, 0.0, 0.0}), "A");
  EXPECT_EQ(twoFrames(high, {0.2, 0.2, 0.2}, low, {0.5, 0.0, 0.0}), "s");
}

TEST(AnnotatedAudioEmission, KeepsTheFirst4096Phonemes) {
  const CPhonemeSet& set = *GetPhonemeSet(English);
  std::string best;
  // Phoneme i covers frames 2i and 2i + 1 and so starts at sample 440 * i. Four more phonemes are
  // offered than the arrays can hold.
  for (int i = 0; i < kMax + 4; ++i) best += i % 2 ? "ii" : "AA";  // a phoneme every two frames
  const std::vector<double> probs = ProbsOfBest(set, best);
  GuardedArrays out;
  const int32_t n = SamplesOf(static_cast<int>(best.size()));
  EXPECT_EQ(out.Emit(set, probs, n), kMax);
  ASSERT_EQ(out.symbols.size(), static_cast<size_t>(kMax));
  // Even phonemes are A and odd ones i, so the last two kept, 4094 and 4095, read "Ai".
  EXPECT_EQ(out.symbols.substr(kMax - 2), "Ai");
  EXPECT_EQ(out.Start(kMax - 1), 440 * (kMax - 1));
  EXPECT_EQ(out.End(kMax - 2), 440 * (kMax - 1));
  // The last kept phoneme runs to the end of the recording, over the stretch of the four that were
  // dropped.
  EXPECT_EQ(out.End(kMax - 1), n);
  EXPECT_TRUE(out.GuardsIntact());
}

TEST(AnnotatedAudioObject, IsEmptyBeforeAnnotating) {
  const AnnotatedAudio empty;
  EXPECT_EQ(empty.GetNumFrames(), 0);
  EXPECT_STREQ(empty.GetPhonemes(), "");
  EXPECT_EQ(empty.GetNumOfPhonemes(), 0);
  // Covers an index below the range, the first and last slots, and one beyond the arrays; the
  // getters must take any of them.
  for (int i : {-1, 0, 4095, 5000}) {
    EXPECT_EQ(empty.GetPhonemeStartSample(i), 0) << i;
    EXPECT_EQ(empty.GetPhonemeEndSample(i), 0) << i;
  }
}

TEST(AnnotatedAudioObject, FailsWithoutAFrameModel) {
  // Models outlive a single test, so one loaded earlier in the process could otherwise let this
  // call succeed.
  UnloadTestModel(FrameClassifierJapanese);
  const Take take = synthetic::SeaShoeMan();
  AnnotatedAudio annotation;
  pemu::DiagCapture capture;
  EXPECT_EQ(annotation.LoadAndAnnotate(static_cast<uint32_t>(take.samples.size()),
                                       take.samples.data(), Japanese),
            -1);
  EXPECT_NE(capture.error().find("the frames cannot be scored"), std::string::npos);
  EXPECT_EQ(annotation.GetNumFrames(), 0);
  EXPECT_EQ(annotation.GetNumOfPhonemes(), 0);
}

// Long, well-separated sounds of the synthetic engine.
Take SeparatedSounds() {
  // No sound directly follows itself: a symbol has to lose two frames before it can be emitted
  // again, so two equal neighbours would merge into one phoneme.
  return synthetic::MakeTake({{'-', 0.3},
                              {'A', 0.2},
                              {'-', 0.15},
                              {'s', 0.2},
                              {'-', 0.15},
                              {'i', 0.2},
                              {'m', 0.15},
                              {'-', 0.15},
                              {'u', 0.2},
                              {'-', 0.3}},
                             5);
}

class AnnotatedAudioSynthetic : public ::testing::Test {
 protected:
  void SetUp() override { synthetic::LoadSyntheticEngine(); }

  static AnnotatedAudio Annotate(const Take& take, LanguageType language = English) {
    AnnotatedAudio annotation;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(annotation.LoadAndAnnotate(static_cast<uint32_t>(take.samples.size()),
                                         take.samples.data(), language),
              0);
    return annotation;
  }
};

TEST_F(AnnotatedAudioSynthetic, LabelsEverySoundAndPauseNearItsBoundaries) {
  const Take take = SeparatedSounds();
  const AnnotatedAudio annotation = Annotate(take);
  const int n = static_cast<int>(take.samples.size());
  EXPECT_EQ(annotation.GetNumFrames(), (n - 551) / 220 + 1);
  const std::string sounds(take.symbols.begin(), take.symbols.end());
  // Must hold before the loop, which pairs phoneme i with segment i of the take.
  ASSERT_EQ(annotation.GetPhonemes(), sounds);
  for (int i = 0; i < take.NumOfSegments(); ++i) {
    // Both positions are turned into frame numbers first, so a boundary may be off by two frames.
    EXPECT_LE(std::abs(annotation.GetPhonemeStartSample(i) / 220 - take.starts[i] / 220), 2) << i;
    if (i + 1 < take.NumOfSegments()) {
      EXPECT_EQ(annotation.GetPhonemeEndSample(i), annotation.GetPhonemeStartSample(i + 1)) << i;
    }
  }
  EXPECT_EQ(annotation.GetPhonemeEndSample(take.NumOfSegments() - 1), n);
  // Once annotated, an index out of range is clamped: -1 reads entry 0 and 5000 reads entry 4095.
  // The check for a value above 0 tells this apart from the plain 0 an empty object gives.
  EXPECT_EQ(annotation.GetPhonemeEndSample(-1), annotation.GetPhonemeEndSample(0));
  EXPECT_GT(annotation.GetPhonemeEndSample(-1), 0);
  EXPECT_EQ(annotation.GetPhonemeStartSample(5000), annotation.GetPhonemeStartSample(4095));
}

TEST_F(AnnotatedAudioSynthetic, AnUnknownLanguageAnnotatesInEnglish) {
  const Take take = SeparatedSounds();
  const AnnotatedAudio english = Annotate(take);
  pemu::DiagCapture capture;
  // The call still returns 0, as Annotate checks; the unknown language is only reported. The
  // capture begins after the English run, so the message must come from this one.
  const AnnotatedAudio unknown = Annotate(take, static_cast<LanguageType>(7));
  EXPECT_NE(capture.error().find("unknown Language Type"), std::string::npos);
  EXPECT_STREQ(unknown.GetPhonemes(), english.GetPhonemes());
}

TEST_F(AnnotatedAudioSynthetic, RecordingsShorterThanOneFrameFailAndLeaveTheObjectEmpty) {
  const Take take = SeparatedSounds();
  // Filled first, so that the failing calls below have earlier results to discard.
  AnnotatedAudio annotation = Annotate(take);
  ASSERT_GT(annotation.GetNumOfPhonemes(), 0);
  pemu::DiagCapture capture;
  // 550 is one sample short of a frame; 551 samples, tried at the end, succeed with one frame.
  for (uint32_t n : {0u, 550u}) {
    EXPECT_EQ(annotation.LoadAndAnnotate(n, take.samples.data(), English), -1) << n;
    EXPECT_EQ(annotation.GetNumFrames(), 0) << n;
    EXPECT_STREQ(annotation.GetPhonemes(), "") << n;
    EXPECT_EQ(annotation.GetPhonemeStartSample(1), 0) << n;
    EXPECT_EQ(annotation.GetPhonemeEndSample(0), 0) << n;
  }
  EXPECT_NE(capture.error().find("shorter than one frame"), std::string::npos);
  EXPECT_EQ(annotation.LoadAndAnnotate(551, take.samples.data(), English), 0);
  EXPECT_EQ(annotation.GetNumFrames(), 1);
  EXPECT_STREQ(annotation.GetPhonemes(), "");  // one frame cannot win twice
}

TEST_F(AnnotatedAudioSynthetic, CopiesOutliveTheirSource) {
  const Take take = SeparatedSounds();
  // Held by pointer so that it can be destroyed before the copies are read. The expected values
  // are taken out beforehand.
  auto source = std::make_unique<AnnotatedAudio>(Annotate(take));
  const std::string phonemes = source->GetPhonemes();
  const int end0 = source->GetPhonemeEndSample(0);
  AnnotatedAudio copy(*source);
  AnnotatedAudio assigned;
  assigned = *source;
  source.reset();
  for (const AnnotatedAudio* a : {&copy, &assigned}) {
    EXPECT_EQ(a->GetPhonemes(), phonemes);
    EXPECT_EQ(a->GetPhonemeEndSample(0), end0);
  }
}

// One thread annotates while another aligns: both run one at a time under
// the engine lock and give what they give one after the other.
TEST(AnnotationConcurrency, AnnotatingWhileAligningGivesTheSerialResults) {
  synthetic::LoadSyntheticEngine();
  const Take annotated = SeparatedSounds();
  const Take aligned = synthetic::SeaShoeMan(7);
  // Results go out through reference parameters because std::thread discards a return value.
  auto annotate = [&annotated](std::string& phonemes, std::vector<int>& starts) {
    AnnotatedAudio annotation;
    annotation.LoadAndAnnotate(static_cast<uint32_t>(annotated.samples.size()),
                               annotated.samples.data(), English);
    phonemes = annotation.GetPhonemes();
    starts.clear();
    for (int i = 0; i < annotation.GetNumOfPhonemes(); ++i)
      starts.push_back(annotation.GetPhonemeStartSample(i));
  };
  auto align = [&aligned](std::string& phonemes, std::vector<int>& starts) {
    // Each call aligns its own writable copy, since the take is const and shared by all rounds.
    std::vector<int16_t> samples = aligned.samples;
    AnalyzedAudio audio(English);
    audio.AddPossibleSentence(L"Sea shoe man.");
    audio.Align(static_cast<uint32_t>(samples.size()), samples.data());
    phonemes = audio.GetPhonemes();
    starts.clear();
    for (int i = 0; i < audio.GetNumOfPhonemes(); ++i)
      starts.push_back(audio.GetPhonemeStartSampleNum(i));
  };
  std::string serialAnnotation, serialAlignment;
  std::vector<int> serialAnnotationStarts, serialAlignmentStarts;
  annotate(serialAnnotation, serialAnnotationStarts);
  align(serialAlignment, serialAlignmentStarts);
  // Two failed runs would also compare equal, so the serial results are checked before they serve
  // as the reference.
  ASSERT_FALSE(serialAnnotation.empty());
  ASSERT_EQ(serialAlignment, "siSum{n");
  // Thread timing differs from run to run, so several rounds give different interleavings a
  // chance.
  for (int round = 0; round < 3; ++round) {
    std::string annotation, alignment;
    std::vector<int> annotationStarts, alignmentStarts;
    // std::thread copies its arguments; std::ref makes the lambda write to this round's variables,
    // which are read only after both joins.
    std::thread a(annotate, std::ref(annotation), std::ref(annotationStarts));
    std::thread b(align, std::ref(alignment), std::ref(alignmentStarts));
    a.join();
    b.join();
    EXPECT_EQ(annotation, serialAnnotation);
    EXPECT_EQ(annotationStarts, serialAnnotationStarts);
    EXPECT_EQ(alignment, serialAlignment);
    EXPECT_EQ(alignmentStarts, serialAlignmentStarts);
  }
}

}  // namespace
