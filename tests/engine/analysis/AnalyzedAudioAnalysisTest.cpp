// The analysis of an aligned recording, on alignments placed by the test and
// classifiers whose models hand back their inputs: what reaches the phone,
// tone and utterance-goodness classifiers, the syllable goodness, the frame
// probability metrics and the prosody of whispers and silence.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/InjectedAlignment.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/engine/TestModels.h"

namespace {

constexpr int kOffsets[16] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 18, 21, 25, 31};

// A sound over frames [first, end): a sine of `hz`, white noise when hz is 0.
struct Sound {
  int first, end;
  double hz;
  double amplitude;
};

std::vector<int16_t> Record(int numFrames, const std::vector<Sound>& sounds, uint32_t seed = 3) {
  std::vector<int16_t> s(static_cast<size_t>((numFrames - 1) * 220 + 551), 0);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  for (const Sound& x : sounds) {
    for (int i = x.first * 220; i < std::min<int>(x.end * 220, static_cast<int>(s.size())); ++i) {
      const double v = x.hz > 0 ? std::sin(2 * std::numbers::pi * x.hz * i / 22050) : white(random);
      s[i] = static_cast<int16_t>(std::lround(x.amplitude * v));
    }
  }
  return s;
}

// Every classifier a complete analysis needs, each with a model that gives
// something harmless: the phone classifier its first inputs, the tone
// classifier its first five, and utterance goodness a certain "good".
class Analysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadTestModel(PickModel(624, 37, {}), PhonClassifierEnglish));
    ASSERT_TRUE(LoadTestModel(PickModel(624, 33, {}), PhonClassifierMandarin));
    ASSERT_TRUE(LoadTestModel(PickModel(68, 5, {0, 1, 2, 3, 4}), ToneClassifierMandarin));
    ASSERT_TRUE(LoadTestModel(ConstantModel(16, {1.0, 0.0}), UtteranceGoodness));
  }
};

// "sea": 's' on frames 10-49 (40 frames), 'i' on 50-54 (5 frames).
PlacedAlignment SeaOnSixtyFrames() {
  PlacedAlignment placed;
  placed.numFrames = 60;
  placed.words = {{L"SEA", "si"}};
  placed.frames = {{10, 50}, {50, 55}};
  placed.feature = [](int f, int d) { return d == 0 ? f + 1.0f : d == 38 ? 0.5f : 0.0f; };
  return placed;
}

TEST_F(Analysis, PhoneClassifierSeesSixteenFramesFromThePhonemesStart) {
  // Output k < 16: feature 0 of sampled frame k, which is the frame number
  // plus 1 (0 for a frame past the phoneme); output 16: feature 38 of the
  // second sampled frame.
  std::vector<int> pick;
  for (int k = 0; k < 16; ++k) pick.push_back(k * 39);
  pick.push_back(39 + 38);
  ASSERT_TRUE(LoadTestModel(PickModel(624, 37, pick), PhonClassifierEnglish));

  const PlacedAlignment placed = SeaOnSixtyFrames();
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples(placed.NumSamples(), 0);
  pemu::DiagCapture quiet;
  ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);

  const double* s = audio.GetPhonProbDistrArry(0);  // 40 frames: all 16, the last its 32nd
  const double* i = audio.GetPhonProbDistrArry(1);  // 5 frames: offsets 5 and later are zeros
  double sumS = 0.5, sumI = 0.5;
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(s[k], 10 + kOffsets[k] + 1) << k;
    EXPECT_EQ(i[k], kOffsets[k] < 5 ? 50 + kOffsets[k] + 1 : 0) << k;
    sumS += s[k];
    sumI += i[k];
  }
  EXPECT_EQ(s[15], 42);
  EXPECT_EQ(s[16], 0.5);
  EXPECT_EQ(i[16], 0.5);
  EXPECT_EQ(s[17], 0.0);

  // Sounds like the largest entry other than the pause: 42 at 'k' (index
  // 15) and 55 at 'A' (index 4).
  EXPECT_STREQ(audio.GetSoundsLikePhonemes(), "kA");
  EXPECT_DOUBLE_EQ(audio.GetSoundsLikePhonProb(0), 42 / sumS);
  EXPECT_DOUBLE_EQ(audio.GetSoundsLikePhonProb(1), 55 / sumI);
}

// Mandarin "ma ma ma ma": syllables at 200, 150 and 120 Hz, the third 90
// frames long, and a fourth at 170 Hz broken into three voiced stretches.
PlacedAlignment FourMandarinSyllables() {
  PlacedAlignment placed;
  placed.language = Mandarin;
  placed.numFrames = 240;
  placed.words = {{L"MA", "ma"}, {L"MA", "ma"}, {L"MA", "ma"}, {L"MA", "ma"}};
  placed.frames = {{5, 15},  {15, 40},  {45, 55},   {55, 80},
                   {85, 95}, {95, 175}, {180, 190}, {190, 220}};
  return placed;
}

std::vector<int16_t> FourMandarinSyllablesRecording() {
  return Record(240, {{5, 40, 200, 8000},
                      {45, 80, 150, 8000},
                      {85, 175, 120, 8000},
                      {180, 190, 170, 8000},
                      {195, 205, 170, 8000},
                      {210, 220, 170, 8000}});
}

TEST_F(Analysis, ToneClassifierSeesTheSixtyEightToneInputs) {
  const PlacedAlignment placed = FourMandarinSyllables();
  std::vector<int16_t> samples = FourMandarinSyllablesRecording();
  Injected<AnalyzedAudio> audio(Mandarin);
  audio.Inject(placed);
  {
    pemu::DiagCapture quiet;
    ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
  }
  ASSERT_EQ(audio.GetSylNumOfPitchSegments(3), 3);

  std::array<int32_t, 68> in[4];
  for (int i = 0; i < 4; ++i) in[i] = audio.PrepareGXToneInput(i);
  // Utterance mean pitch and mean syllable length (35 + 35 + 90 + 40 frames).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(in[i][0], audio.GetUttAveragePitch());
    EXPECT_EQ(in[i][1], 50);
  }
  // The neighbours' voiced ends: none before the first and after the last.
  EXPECT_EQ(in[0][2], 0);
  EXPECT_NEAR(in[0][3], 150, 2);
  EXPECT_NEAR(in[1][2], 200, 2);
  EXPECT_NEAR(in[1][3], 120, 2);
  EXPECT_NEAR(in[2][2], 150, 2);
  EXPECT_NEAR(in[2][3], 170, 2);
  EXPECT_EQ(in[3][3], 0);
  // The syllable's voiced frame pitches, zero-padded; the 90-frame syllable
  // gives only its first 64.
  const int voiced = audio.GetSylNumOfVoicedFrames(0);
  ASSERT_GT(voiced, 25);
  ASSERT_LT(voiced, 64);
  for (int k = 4; k < 68; ++k) {
    if (k < 4 + voiced) {
      EXPECT_NEAR(in[0][k], 200, 2) << k;
    } else {
      EXPECT_EQ(in[0][k], 0) << k;
    }
  }
  ASSERT_GT(audio.GetSylNumOfVoicedFrames(2), 64);
  for (int k = 4; k < 68; ++k) EXPECT_NEAR(in[2][k], 120, 2) << k;

  // The classifier's outputs are inputs 0 to 4; a syllable of more than two
  // voiced stretches is not classified.
  for (int i = 0; i < 3; ++i) {
    for (int t = 0; t < 5; ++t) EXPECT_EQ(audio.GetSylToneProb(i, t), in[i][t]) << i << " " << t;
  }
  for (int t = 0; t < 5; ++t) EXPECT_EQ(audio.GetSylToneProb(3, t), 0.0);

  // The last inputs reach it too.
  ASSERT_TRUE(LoadTestModel(PickModel(68, 5, {63, 64, 65, 66, 67}), ToneClassifierMandarin));
  std::vector<int16_t> again = FourMandarinSyllablesRecording();
  pemu::DiagCapture quiet;
  ASSERT_EQ(audio.Analyze(placed.NumSamples(), again.data()), 0);
  for (int t = 0; t < 5; ++t) EXPECT_EQ(audio.GetSylToneProb(2, t), in[2][63 + t]);
}

// "sea she": a voiced sound before the utterance, noise after it, and a gap
// between the words whose goodness is 0.05.
PlacedAlignment SeaShe() {
  PlacedAlignment placed;
  placed.numFrames = 100;
  placed.words = {{L"SEA", "si"}, {L"SHE", "Si"}};
  placed.frames = {{10, 20}, {20, 40}, {50, 60}, {60, 80}};
  const int pause = GetPhonemeSet(English)->GetPhonIndex('-');
  placed.stateProb = [pause](int f, int k, char symbol) {
    if (k / 3 != GetPhonemeSet(English)->GetPhonIndex(symbol)) return 0.001;
    return symbol == '-' && f >= 40 && f < 50 && k / 3 == pause ? 0.05 / 3 : 0.3;
  };
  return placed;
}

TEST_F(Analysis, UtteranceGoodnessClassifierSeesTheSixteenFeaturesInOrder) {
  const PlacedAlignment placed = SeaShe();
  const std::vector<int16_t> recording = Record(100, {{0, 8, 200, 6000},
                                                      {10, 20, 0, 3000},
                                                      {20, 40, 200, 6000},
                                                      {50, 60, 0, 3000},
                                                      {60, 80, 200, 6000},
                                                      {85, 100, 0, 12000}});
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = recording;
  {
    pemu::DiagCapture quiet;
    ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
  }

  std::array<double, 16> x{};
  ASSERT_TRUE(audio.PrepareUttGoodnessFeatures(x));
  EXPECT_EQ(x[0], 1.0);  // English
  EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(x[2], 0.0);
  EXPECT_EQ(x[3], 100);  // frames
  EXPECT_EQ(x[4], 4);    // phonemes
  EXPECT_EQ(x[5], 2);    // syllables
  EXPECT_EQ(x[6], audio.GetNumOfBadSpaces(0));
  EXPECT_GT(x[6], 0);  // voiced and loud before the utterance
  EXPECT_EQ(x[7], audio.GetNumOfBadSpaces(2));
  EXPECT_EQ(x[7], 0);  // loud after it, but unvoiced
  EXPECT_GT(x[8], 0);  // loud frames before
  EXPECT_GT(x[9], 0);  // and after
  EXPECT_EQ(x[10], audio.GetPauseMFCCProb(0));
  EXPECT_EQ(x[11], audio.GetPauseMFCCProb(4));  // after the last phoneme
  EXPECT_NE(x[11], audio.GetPauseMFCCProb(3));
  EXPECT_EQ(x[12], audio.GetLogProbOfAlign());
  EXPECT_EQ(x[13], audio.GetSpeechUttEnergyRatio());
  EXPECT_EQ(x[14], audio.GetUttPronunProb());
  EXPECT_EQ(x[15], audio.GetMeanPhonGoodness());
  EXPECT_NEAR(x[14], 0.9, 1e-12);  // every syllable frame at 3 x 0.3

  // A model whose "good" output is feature k plus 1000 shows the k-th value
  // reaching the classifier.
  for (int k = 0; k < 16; ++k) {
    ASSERT_TRUE(LoadTestModel(PickModel(16, 2, {k}, 1000.0), UtteranceGoodness));
    EXPECT_NEAR(audio.GetProbOfGoodAlignment() - 1000.0, x[k], 1e-9) << k;
  }
}

TEST_F(Analysis, SyllableGoodnessFallsAfterAPoorLoudGap) {
  const double english = 0.084536;
  struct Case {
    const char* name;
    Sound gap;           // what sounds in the gap between the words
    double gapGoodness;  // of the frames in it
    double full, pronunOnly;
  };
  const Case cases[] = {
      {"voiced, poor", {42, 48, 200, 6000}, 0.05, 0.05 / english, 0.05 / english},
      {"silent, poor", {42, 48, 0, 0}, 0.05, 1.0, 1.0},
      {"voiced, good enough", {42, 48, 200, 6000}, 0.09, 1.0, 1.0},
      // Without pitch, the pronunciation-only path counts loud noise too.
      {"noise, poor", {42, 48, 0, 9000}, 0.05, 1.0, 0.05 / english},
  };
  for (const Case& c : cases) {
    PlacedAlignment placed = SeaShe();
    const double gapProb = c.gapGoodness / 3;
    placed.stateProb = [gapProb](int f, int k, char symbol) {
      if (k / 3 != GetPhonemeSet(English)->GetPhonIndex(symbol)) return 0.001;
      return symbol == '-' && f >= 40 && f < 50 ? gapProb : 0.3;
    };
    const std::vector<int16_t> recording = Record(
        100,
        {{10, 20, 0, 3000}, {20, 40, 200, 6000}, c.gap, {50, 60, 0, 3000}, {60, 80, 200, 6000}});
    Injected<AnalyzedAudio> audio(English);
    audio.Inject(placed);
    EXPECT_NEAR(audio.GetPauseMFCCProb(2), c.gapGoodness, 1e-12) << c.name;
    pemu::DiagCapture quiet;
    std::vector<int16_t> samples = recording;
    ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
    EXPECT_DOUBLE_EQ(audio.ProbGoodSyllable(0), 1.0) << c.name;
    EXPECT_NEAR(audio.ProbGoodSyllable(1), c.full, 1e-9) << c.name;
    samples = recording;
    ASSERT_EQ(audio.AnalyzePronunOnly(samples.data()), 0);
    EXPECT_NEAR(audio.ProbGoodSyllable(1), c.pronunOnly, 1e-9) << c.name;
  }
}

TEST_F(Analysis, FrameProbabilityMetrics) {
  // The aligned states have 0.3; inside the phonemes some other state has
  // 0.5, so a phoneme frame's margin is 0.2 and a pause frame's 0.
  PlacedAlignment placed = SeaOnSixtyFrames();
  placed.stateProb = [](int, int k, char symbol) {
    const int own = GetPhonemeSet(English)->GetPhonIndex(symbol);
    if (k / 3 == own) return 0.3;
    return symbol != '-' && k == 3 ? 0.5 : 0.001;  // 'I' state 0
  };
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  double m1 = 9, m2 = 9, m3 = 9, m4 = 9;
  audio.ComputeFrameProbabilityMetrics(m1, m2, m3, m4);
  EXPECT_NEAR(m1, 0.2, 1e-12);
  EXPECT_NEAR(m2, 0.2 * 45 / 59, 1e-12);  // frames 0 to 58
  EXPECT_NEAR(m3, std::log(0.3), 1e-12);
  EXPECT_NEAR(m4, std::log(0.3), 1e-12);

  int index = 77;
  EXPECT_EQ(audio.GetFrameMaxPhonStateProb(30, index), 0.5);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(audio.GetFrameMaxPhonStateProb(5, index), 0.3);  // a pause: its first state
  EXPECT_EQ(index, 3 * 36);
  index = 77;
  EXPECT_EQ(audio.GetFrameMaxPhonStateProb(60, index), 0.0);  // no such frame
  EXPECT_EQ(index, 77);

  PlacedAlignment zeros = SeaOnSixtyFrames();
  zeros.stateProb = [](int f, int, char) { return f == 3 ? 0.0 : 0.3; };
  audio.Inject(zeros);
  EXPECT_EQ(audio.GetFrameMaxPhonStateProb(3, index), 0.0);
  EXPECT_EQ(index, -1);
}

TEST_F(Analysis, AWhisperHasNoPitch) {
  const PlacedAlignment placed = SeaShe();
  std::vector<int16_t> samples = Record(100, {{10, 40, 0, 3000}, {50, 80, 0, 3000}});
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  pemu::DiagCapture capture;
  ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
  EXPECT_NE(capture.error().find("Error! nNumPitchSegments==0\n"), std::string::npos);
  EXPECT_EQ(audio.GetUttNumOfPitchSegments(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(audio.GetSyllablePitch(i), 0);
    EXPECT_EQ(audio.GetWordPitch(i), 0);
    EXPECT_EQ(audio.GetSylNumOfPitchSegments(i), 0);
    EXPECT_GT(audio.GetSyllableIntensity(i), 0.0);
  }
  for (int k = 0; k < 128; ++k) ASSERT_EQ(audio.GetPitchContour(k), 0) << k;
  int loudest = 0;
  for (int k = 0; k < 100; ++k) loudest = std::max(loudest, audio.GetWaveY(k));
  EXPECT_EQ(loudest, 29490);
}

TEST_F(Analysis, DigitalSilenceMeasuresNothing) {
  const PlacedAlignment placed = SeaShe();
  std::vector<int16_t> samples(placed.NumSamples(), 0);
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  pemu::DiagCapture quiet;
  ASSERT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(audio.GetWaveY(k), 0);
  for (int k = 0; k < 128; ++k) {
    ASSERT_EQ(audio.GetPitchContour(k), 0);
    ASSERT_EQ(audio.GetIntensityContour(k), 0);
  }
  EXPECT_EQ(audio.GetSpeechUttEnergyRatio(), 0.0);
  EXPECT_EQ(audio.GetSignalNoiseRatio(), 0.0);
  EXPECT_EQ(audio.GetSyllableIntensity(0), 0.0);
  EXPECT_EQ(audio.GetSyllableDuration(1), 30 * 220);
}

TEST_F(Analysis, ANewAlignmentComputesItsOwnSignalToNoiseRatio) {
  std::vector<int16_t> samples = Record(100, {{0, 100, 0, 100}, {20, 40, 200, 5000}});
  PlacedAlignment first = SeaShe();
  PlacedAlignment second = SeaShe();
  second.frames = {{10, 20}, {20, 30}, {50, 60}, {60, 70}};  // half the tone lies outside
  pemu::DiagCapture quiet;

  Injected<AnalyzedAudio> audio(English);
  audio.Inject(first);
  ASSERT_EQ(audio.Analyze(first.NumSamples(), samples.data()), 0);
  const double before = audio.GetSignalNoiseRatio();
  EXPECT_GT(before, 1.0);
  EXPECT_EQ(audio.CalculateSignalNoiseRatio(samples.data()), before);  // kept

  audio.Inject(second);
  EXPECT_EQ(audio.GetSignalNoiseRatio(), 0.0);
  ASSERT_EQ(audio.Analyze(second.NumSamples(), samples.data()), 0);
  Injected<AnalyzedAudio> fresh(English);
  fresh.Inject(second);
  ASSERT_EQ(fresh.Analyze(second.NumSamples(), samples.data()), 0);
  EXPECT_EQ(audio.GetSignalNoiseRatio(), fresh.GetSignalNoiseRatio());
  EXPECT_LT(audio.GetSignalNoiseRatio(), before);
}

TEST_F(Analysis, WithoutItsClassifiersAnAnalysisCannotBeJudged) {
  const PlacedAlignment placed = SeaShe();
  const std::vector<int16_t> recording = Record(100, {{10, 40, 200, 6000}, {50, 80, 150, 6000}});
  Injected<AnalyzedAudio> audio(English);
  audio.Inject(placed);
  std::vector<int16_t> samples = recording;
  UnloadTestModel(PhonClassifierEnglish);
  {
    pemu::DiagCapture capture;
    EXPECT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), -1);
    EXPECT_NE(capture.error().find("no phone model loaded"), std::string::npos);
    EXPECT_EQ(audio.GetSyllableDuration(0), 30 * 220);  // the prosody is there
    EXPECT_NEAR(audio.GetSyllablePitch(0), 200, 2);
    EXPECT_EQ(audio.GetProbOfGoodAlignment(), -1.0);
    samples = recording;
    EXPECT_EQ(audio.AnalyzePronunOnly(samples.data()), -1);
    EXPECT_EQ(audio.GetProbOfGoodAlignment(), -1.0);
  }

  ASSERT_TRUE(LoadTestModel(PickModel(624, 37, {}), PhonClassifierEnglish));
  samples = recording;
  {
    pemu::DiagCapture quiet;
    EXPECT_EQ(audio.Analyze(placed.NumSamples(), samples.data()), 0);
    EXPECT_EQ(audio.GetProbOfGoodAlignment(), 1.0);
  }
  UnloadTestModel(UtteranceGoodness);
  {
    pemu::DiagCapture capture;
    EXPECT_EQ(audio.GetProbOfGoodAlignment(), -1.0);
    EXPECT_NE(capture.error().find("no utterance-goodness model loaded"), std::string::npos);
  }

  // Mandarin also needs its tone classifier.
  const PlacedAlignment mandarin = FourMandarinSyllables();
  std::vector<int16_t> tones = FourMandarinSyllablesRecording();
  Injected<AnalyzedAudio> zh(Mandarin);
  zh.Inject(mandarin);
  UnloadTestModel(ToneClassifierMandarin);
  pemu::DiagCapture capture;
  EXPECT_EQ(zh.Analyze(mandarin.NumSamples(), tones.data()), -1);
  EXPECT_NE(capture.error().find("no tone model loaded"), std::string::npos);
  EXPECT_EQ(zh.GetSylToneProb(0, 0), 0.0);
}

TEST_F(Analysis, ACopyOutlivesItsSourceAndAlignsOnItsOwn) {
  const PlacedAlignment placed = SeaShe();
  std::vector<int16_t> samples = Record(100, {{10, 40, 200, 6000}, {50, 80, 150, 6000}});
  auto source = std::make_unique<Injected<AnalyzedAudio>>(English);
  source->Inject(placed);
  {
    pemu::DiagCapture quiet;
    ASSERT_EQ(source->Analyze(placed.NumSamples(), samples.data()), 0);
  }
  AnalyzedAudio copy(*source);
  AnalyzedAudio assigned(Japanese);
  assigned = *source;
  const int pitch = source->GetSyllablePitch(1);
  const int contour = source->GetIntensityContour(64);
  source.reset();
  for (AnalyzedAudio* a : {&copy, &assigned}) {
    EXPECT_EQ(a->GetLanguageType(), English);
    EXPECT_STREQ(a->GetPhonemes(), "siSi");
    EXPECT_EQ(a->GetSyllablePitch(1), pitch);
    EXPECT_EQ(a->GetIntensityContour(64), contour);
    EXPECT_EQ(a->GetWordNumOfSyllables(1), 1);
    EXPECT_EQ(a->GetProbOfGoodAlignment(), 1.0);
  }
  // No candidates came with the injected alignment: the copy's own aligner
  // has none either.
  pemu::DiagCapture capture;
  EXPECT_EQ(copy.Align(static_cast<uint32_t>(samples.size()), samples.data()), -1);
  EXPECT_EQ(assigned.GetSyllablePitch(1), pitch);
}

TEST_F(Analysis, NothingToAnalyseWithoutAnAlignment) {
  AnalyzedAudio audio(English);
  std::vector<int16_t> samples(5000, 100);
  pemu::DiagCapture capture;
  EXPECT_EQ(audio.Analyze(5000, samples.data()), -1);
  EXPECT_EQ(audio.AnalyzePronunOnly(samples.data()), -1);
  EXPECT_EQ(capture.error(),
            "ERROR in AnalyzedAudio::Analyze(): no alignment with a syllable to analyse.\n"
            "ERROR in AnalyzedAudio::AnalyzePronunOnly(): no alignment with a syllable to "
            "analyse.\n");
  EXPECT_EQ(audio.GetSyllablePitch(0), 0);
  EXPECT_EQ(audio.GetWordPitch(0), 0);

  Injected<AnalyzedAudio> aligned(English);
  aligned.Inject(SeaShe());
  EXPECT_EQ(aligned.Analyze(5000, nullptr), -1);
  EXPECT_EQ(aligned.GetProbOfGoodAlignment(), -1.0);
}

// A take of "sea shoe man" at 120 Hz, aligned by the synthetic engine.
TEST(AnalyzedAudioAnalysis, ASyntheticTakeEndToEnd) {
  synthetic::LoadSyntheticGradingEngine();
  synthetic::Take take = synthetic::SeaShoeMan(7);
  const auto n = static_cast<uint32_t>(take.samples.size());
  auto audio = std::make_unique<AnalyzedAudio>(English);
  audio->AddPossibleSentence(L"Sea shoe man.");
  ASSERT_EQ(audio->Align(n, take.samples.data()), 0);
  {
    pemu::DiagCapture quiet;
    ASSERT_EQ(audio->Analyze(n, take.samples.data()), 0);
  }
  ASSERT_EQ(audio->GetNumOfSyllables(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(audio->GetSyllablePitch(i), 120, 3) << i;
    EXPECT_EQ(audio->GetWordPitch(i), audio->GetSyllablePitch(i));
    EXPECT_GE(audio->GetSylNumOfPitchSegments(i), 1);
    EXPECT_GT(audio->GetSyllableIntensity(i), 0.0);
  }
  EXPECT_EQ(audio->GetSyllableDuration(1),
            audio->GetPhonemeEndSampleNum(3) - audio->GetPhonemeStartSampleNum(2));
  EXPECT_EQ(audio->GetUttNumOfPitchSegments(), 2);  // "sea", then "(sh)oe man"
  EXPECT_GT(audio->GetSignalNoiseRatio(), 100.0);
  EXPECT_STREQ(audio->GetSoundsLikePhonemes(), "siSum{n");
  int top = 0, pitchTop = 0, intensityTop = 0;
  for (int k = 0; k < 100; ++k) top = std::max(top, audio->GetWaveY(k));
  for (int k = 0; k < 128; ++k) {
    ASSERT_GE(audio->GetPitchContour(k), 0);
    ASSERT_LE(audio->GetPitchContour(k), 229);
    ASSERT_GE(audio->GetIntensityContour(k), 0);
    ASSERT_LE(audio->GetIntensityContour(k), 229);
    pitchTop = std::max(pitchTop, audio->GetPitchContour(k));
    intensityTop = std::max(intensityTop, audio->GetIntensityContour(k));
  }
  EXPECT_EQ(top, 29490);
  EXPECT_EQ(intensityTop, 229);
  EXPECT_EQ(audio->GetProbOfGoodAlignment(), 1.0);
}

}  // namespace
