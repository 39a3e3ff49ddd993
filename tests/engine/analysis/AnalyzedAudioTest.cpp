// The analysis object apart from its alignment: languages, refused input, the
// in-place high-pass filter, noise reduction and the engine-wide objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/core/ModelFileType.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/DictionaryTestFiles.h"
#include "tests/engine/SyntheticTakes.h"

namespace {

// An index equal to the set's size reads as '\0' rather than running past the end, and the last
// symbol of all three sets is '-'.
TEST(AnalyzedAudio, TakesTheLanguagesPhonemeSet) {
  struct Case {
    LanguageType language;
    int size;
    char first;
  };
  for (const Case& c : {Case{English, 37, 'i'}, Case{Mandarin, 33, 'a'}, Case{Japanese, 26, 'a'}}) {
    AnalyzedAudio audio(c.language);
    EXPECT_EQ(audio.GetLanguageType(), c.language);
    EXPECT_EQ(audio.GetSizeOfPhonemeSet(), c.size);
    EXPECT_EQ(audio.GetPhon(0), c.first);
    EXPECT_EQ(audio.GetPhon(c.size - 1), '-');
    EXPECT_EQ(audio.GetPhon(c.size), '\0');
  }
}

// A bad language does not stop construction. The object stays usable but has an empty phoneme set,
// so adding a sentence and aligning both answer -1.
TEST(AnalyzedAudio, UnknownLanguageIsReportedAndRefusesWork) {
  // The capture has to exist before the object, because the constructor itself writes the message.
  pemu::DiagCapture capture;
  AnalyzedAudio audio(static_cast<LanguageType>(4));
  EXPECT_EQ(capture.error(), "Error in AnalyzedAudio::AnalyzedAudio(), unknown Language Type\n");
  EXPECT_EQ(audio.GetSizeOfPhonemeSet(), 0);
  EXPECT_EQ(audio.AddPossibleSentence(L"hello"), -1);
  std::vector<int16_t> samples(2000, 100);
  EXPECT_EQ(audio.Align(2000, samples.data()), -1);
}

// A fresh object can be read without a crash: arrays are null, texts empty and counts 0. Both
// sentence indexes are -1, so they cannot be mistaken for the first sentence, index 0.
TEST(AnalyzedAudio, NothingIsReadBeforeAnAlignment) {
  AnalyzedAudio audio(English);
  EXPECT_EQ(audio.GetNumFrames(), 0);
  EXPECT_EQ(audio.GetFramePhonSateProbArry(), nullptr);
  EXPECT_EQ(audio.GetFrameAlignedPhoneStateIdxArry(), nullptr);
  EXPECT_STREQ(audio.GetPhonemes(), "");
  EXPECT_EQ(audio.GetMatchedSentence(), L"");
  EXPECT_EQ(audio.GetMatchedSentenceIndex(), -1);
  EXPECT_EQ(audio.GetMatchedSentenceCallIndex(), -1);
  EXPECT_EQ(audio.GetNumOfPhonemes(), 0);
}

TEST(AnalyzedAudio, AlignWithoutSamplesOrCandidatesFails) {
  AnalyzedAudio audio(English);
  std::vector<int16_t> samples = {1000, 1000, 1000};
  pemu::DiagCapture capture;
  // The length is 0 although the buffer holds three samples. The filter must go by the length, so
  // the buffer stays as it was, and the message names the missing candidates.
  EXPECT_EQ(audio.Align(0, samples.data()), -1);
  EXPECT_EQ(capture.error(), "ERROR in AnalyzedAudio::Align(), m_dNumOfPossibleSentences <= 0\n");
  EXPECT_EQ(samples, (std::vector<int16_t>{1000, 1000, 1000}));  // untouched
  EXPECT_EQ(audio.GetNumFrames(), 0);
}

// Align filters before it checks anything, so an object without candidates
// shows the filter alone.
std::vector<int16_t> Filtered(std::vector<int16_t> samples) {
  AnalyzedAudio audio(English);
  // Align fails here for want of a candidate. The capture takes its message, and the filtered
  // samples are used although the call returned -1.
  pemu::DiagCapture quiet;
  audio.Align(static_cast<uint32_t>(samples.size()), samples.data());
  return samples;
}

TEST(AnalyzedAudio, HighPassFilterWorksInPlace) {
  // A constant decays by alpha = 0.9777 per sample, truncated each time.
  const std::vector<int16_t> constant = Filtered(std::vector<int16_t>(400, 1000));
  // The first sample has no predecessor and passes unchanged. Then 1000 * 0.9777 = 977.7 is cut to
  // 977, 977 * 0.9777 = 955.2 to 955, and 955 * 0.9777 = 933.7 to 933.
  EXPECT_EQ(constant[0], 1000);
  EXPECT_EQ(constant[1], 977);
  EXPECT_EQ(constant[2], 955);
  EXPECT_EQ(constant[3], 933);
  // This is the factor of a first-order high-pass filter, RC / (RC + dt), with a cutoff of 80 Hz
  // at 22050 samples per second.
  const double alpha = (1 / (80 * 6.28318530718)) / (1 / (80 * 6.28318530718) + 1 / 22050.0);
  EXPECT_NEAR(alpha, 0.9777, 5e-5);
  // The losses decay along with the signal, so together they stay below 1 / (1 - 0.9777), about
  // 45. That is why a tolerance of 50 is enough around the ideal value of about 105.
  EXPECT_NEAR(constant[100], 1000 * std::pow(alpha, 100), 50);  // truncation loses < 1 per step
  // Truncation takes at least 1 from a positive value at each step, so the signal reaches exactly
  // 0 instead of merely approaching it.
  EXPECT_EQ(constant[399], 0);

  EXPECT_EQ(Filtered({-32768}), (std::vector<int16_t>{-32768}));  // one sample: unchanged

  std::vector<int16_t> extremes(5000);
  std::mt19937 random(3);
  // Jumps between the two ends of the 16-bit range drive the filter's result beyond that range, so
  // a result that wrapped around would show up here. The fixed seed repeats the same sequence on
  // each run.
  for (auto& s : extremes) s = random() % 2 ? -32768 : 32767;
  extremes[0] = -32768;
  const std::vector<int16_t> filtered = Filtered(extremes);
  // The unfiltered first sample may keep -32768, while the samples after it are held to -32767 or
  // above.
  EXPECT_EQ(filtered[0], -32768);
  for (size_t i = 1; i < filtered.size(); ++i) ASSERT_GE(filtered[i], -32767) << i;
}

// Sums the squares over the half-open range from `from` to `to`. The sum is a double because two
// full-scale 16-bit squares already overflow an int.
double Energy(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

TEST(AnalyzedAudio, NoiseReductionQuietensNoiseInWholeBlocks) {
  // White noise; 4010 samples are 25 blocks of 160 and a rest of 10.
  std::vector<int16_t> noise(4010);
  std::mt19937 random(5);
  std::normal_distribution<double> gauss(0.0, 800.0);
  for (auto& s : noise) s = static_cast<int16_t>(std::lround(gauss(random)));
  std::vector<int16_t> reduced = noise;
  ASSERT_EQ(AnalyzedAudio::NoiseReduction(reduced.data(), static_cast<int>(reduced.size()), 3), 1);
  // The comparison starts at sample 2000 so that the noise estimate has time to settle on the
  // first part of the recording.
  EXPECT_LT(Energy(reduced, 2000, 4000), 0.5 * Energy(noise, 2000, 4000));
  // The 25 whole blocks end at 25 * 160 = 4000, so samples 4000 to 4009 must come back exactly as
  // they went in.
  EXPECT_TRUE(std::equal(reduced.begin() + 4000, reduced.end(), noise.begin() + 4000));
}

TEST(AnalyzedAudio, NoiseReductionRefusesBadInput) {
  std::vector<int16_t> samples(320, 100);
  pemu::DiagCapture capture;
  EXPECT_EQ(AnalyzedAudio::NoiseReduction(nullptr, 320, 1), -1);
  EXPECT_EQ(AnalyzedAudio::NoiseReduction(samples.data(), 0, 1), -1);
  // Null samples and a length of 0 are refused silently. The message expected below therefore
  // belongs to the refused level 4 alone.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(AnalyzedAudio::NoiseReduction(samples.data(), 320, 4), -1);
  EXPECT_EQ(capture.output(), "WebRtcNs_set_policy fail\n");
  EXPECT_EQ(samples, std::vector<int16_t>(320, 100));
}

TEST(EngineObjects, ModelFilesGoToTheClassifierOfTheirType) {
  ScratchFolder folder;
  const auto model = synthetic::BuildFrameClassifier(
      {synthetic::MakeTake({{'-', 0.2}, {'s', 0.1}, {'A', 0.1}, {'-', 0.2}})},
      *GetPhonemeSet(English), 7);
  const std::string path = folder.path() + "KVFC.mdl";
  ASSERT_EQ(model->save_binary_weights(path), 0);

  EngineClassifiers& classifiers = GetEngineClassifiers();
  auto versions = [&classifiers] {
    return std::vector<int>{classifiers.GetFrameClassifier(English)->GetVersion(),
                            classifiers.GetFrameClassifier(Mandarin)->GetVersion(),
                            classifiers.GetFrameClassifier(Japanese)->GetVersion()};
  };
  // Other tests in the same process may have loaded models already, so the versions are compared
  // with this snapshot and not with fixed numbers.
  const std::vector<int> before = versions();
  pemu::DiagCapture capture;
  for (int type : {5, 6, 7, 11, -1}) {  // the .sm files, and no type at all
    EXPECT_EQ(AnalyzedAudio::LoadModelFile(path, type), -1) << type;
  }
  EXPECT_EQ(versions(), before);
  // A successful load returns the version stored in the model, here the 7 given to
  // BuildFrameClassifier. A failed one returns -1.
  EXPECT_EQ(AnalyzedAudio::LoadModelFile(path, FrameClassifierEnglish), 7);
  EXPECT_EQ(versions(), (std::vector<int>{7, before[1], before[2]}));
  // The English model does not fit the Mandarin classifier's 99 outputs.
  EXPECT_EQ(AnalyzedAudio::LoadModelFile(path, FrameClassifierMandarin), -1);
  EXPECT_FALSE(classifiers.GetFrameClassifier(Mandarin)->IsLoaded());
}

TEST(EngineObjects, CheckingAModelFileLeavesTheEnginesClassifiersAlone) {
  ScratchFolder folder;
  const auto model = synthetic::BuildFrameClassifier(
      {synthetic::MakeTake({{'-', 0.2}, {'s', 0.1}, {'A', 0.1}, {'-', 0.2}})},
      *GetPhonemeSet(English), 9);
  const std::string good = folder.path() + "KVFC.mdl";
  const std::string torn = folder.path() + "torn.mdl";
  ASSERT_EQ(model->save_binary_weights(good), 0);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // half-length file before it is checked.
  std::ofstream(torn, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

  EngineClassifiers& classifiers = GetEngineClassifiers();
  pemu::DiagCapture capture;
  // Gives the English classifier a known version, so the loop can notice a check that replaces or
  // clears it, including the checks that fail.
  ASSERT_EQ(AnalyzedAudio::LoadModelFile(good, FrameClassifierEnglish), 9);
  const struct {
    std::string path;
    int type;
    int result;
  } cases[] = {
      {good, FrameClassifierEnglish, 9},
      {good, FrameClassifierMandarin, -1},  // 111 outputs, not 99
      {good, SmEnglish, -1},
      {good, 11, -1},
      {torn, FrameClassifierEnglish, -1},
      {folder.path() + "missing.mdl", FrameClassifierEnglish, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnalyzedAudio::CheckModelFile(c.path, c.type), c.result) << c.path << " " << c.type;
    EXPECT_EQ(classifiers.GetFrameClassifier(English)->GetVersion(), 9) << c.path;
  }
}

TEST(EngineObjects, AreDestroyedQuietlyWhenTheProcessEnds) {
  // A fresh process: load the library, do nothing, end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test program again for the child, so the engine-wide objects are
  // built there afresh. std::exit runs the destructors of static objects, and the pattern "^$"
  // fails the test if anything reaches the error stream.
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
