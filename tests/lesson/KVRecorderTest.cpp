#include "app/lesson/KVRecorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lesson/MicrophoneVolume.h"
#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "platform/base/Text.h"
#include "platform/speech/RestRecognizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using namespace std::chrono_literals;
using rectest::kBufferSamples;
using rectest::WaitUntil;
using wavedev::VirtualAudio;
using testing::HasSubstr;
using testsound::Append;
using testsound::Silence;
using testsound::Square;

constexpr size_t kStep = 220;
constexpr const char* kMicrophoneBox =
    "Failed to detect your microphone. \nPlease click 'OK' to change the microphone settings.";

// Windows a pass can read from the first n samples.
size_t WindowsIn(size_t n) { return n < 352 ? 0 : (n - 352) / kStep + 1; }

std::vector<short> Utterance(size_t leadWindows) {
  std::vector<short> s;
  Append(s, Silence(leadWindows * kStep));
  Append(s, Square(8000), 100 * kStep);
  Append(s, Silence(200 * kStep));
  return s;
}

// Where `part` lies inside `whole`, searching from..to; -1 when nowhere.
long FindSlice(const std::vector<short>& whole, const short* part, size_t n, size_t from, size_t to) {
  for (size_t at = from; at <= to && at + n <= whole.size(); ++at) {
    if (std::memcmp(&whole[at], part, 2 * n) == 0) return static_cast<long>(at);
  }
  return -1;
}

class KVRecorderTest : public rectest::LessonAudioTest {
 protected:
  void SetUp() override {
    WriteLevels();
  }

  // A microphone that gives only what Step releases.
  static void SteppedSource(std::vector<short> samples, size_t loseAfter = SIZE_MAX) {
    VirtualAudio::CaptureSource source;
    source.samples = std::move(samples);
    source.pacing = VirtualAudio::Pacing::kStep;
    source.loseAfter = loseAfter;
    VirtualAudio::SetCapture(std::move(source));
  }
  static void FastSource(std::vector<short> samples, double speedUp = 8.0) {
    VirtualAudio::CaptureSource source;
    source.samples = std::move(samples);
    source.pacing = VirtualAudio::Pacing::kFast;
    source.speedUp = speedUp;
    VirtualAudio::SetCapture(std::move(source));
  }
  // Releases n more samples and waits until the pass has read every window
  // they complete.
  void Feed(KVRecorder& recorder, size_t n) {
    fed_ += n;
    VirtualAudio::Step(n);
    const size_t windows = WindowsIn(fed_ / kBufferSamples * kBufferSamples);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Detection().GetWindowCount() >= windows; }));
  }
  // A take of the whole input at once, which must end by itself.
  void RecordWhole(KVRecorder& recorder, const std::vector<short>& input) {
    SteppedSource(input);
    ASSERT_TRUE(recorder.StartAutoRecord(5, 600));
    VirtualAudio::Step(input.size());
    ASSERT_TRUE(Ends(recorder));
  }
  static bool Ends(KVRecorder& recorder) {
    return WaitUntil([&] { return recorder.GetState() == kAutoRecordEnded; });
  }
  std::unique_ptr<KVRecorder> MakeRecorder() {
    return std::make_unique<KVRecorder>([this] { return now_.load(); });
  }
  static long Volume() {
    long value = 0, max = 0;
    wavedev::VirtualAudio::GetCaptureVolume(value, max);
    return value;
  }
  std::vector<std::string> BoxTexts() const { return boxes_->texts(); }

  std::atomic<int64_t> now_{1000};
  size_t fed_ = 0;
};

// Length of an utterance between two readers.

CGuardedBufferVectorIterator At(CGuardedBufferVector& queue, long sample) {
  CGuardedBufferVectorIterator it(&queue);
  short s;
  for (long i = 0; i <= sample; ++i) it.GetNextData(s);
  return it;
}

TEST(UtteranceLengthTest, SamplesFromBeginToEndInclusive) {
  auto queue = rectest::MakeQueue(std::vector<short>(5 * kBufferSamples));
  const struct {
    long begin, end;
    int32_t length;
  } cases[] = {{0, 0, 1},       {10, 20, 11},         {2000, 2057, 58},     {2047, 2048, 2},
               {0, 2047, 2048}, {5, 4 * 2048 + 5, 4 * 2048 + 1},             {100, 99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(KVRecorder::UtteranceLength(At(*queue, c.begin), At(*queue, c.end)), c.length);
  }
  auto other = rectest::MakeQueue(std::vector<short>(kBufferSamples));
  EXPECT_EQ(KVRecorder::UtteranceLength(At(*queue, 0), At(*other, 10)), 0);
  EXPECT_EQ(KVRecorder::UtteranceLength(At(*queue, 0), CGuardedBufferVectorIterator()), 0);
  EXPECT_EQ(KVRecorder::UtteranceLength(At(*queue, -1), At(*queue, 10)), 0);  // before the first sample
}

// An utterance of a quarter of a second (5512 samples) or less is not kept.
TEST_F(KVRecorderTest, KeepsUtterancesOfMoreThan5512Samples) {
  std::vector<short> input(4 * kBufferSamples);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<short>(i % 30000 + 1);
  auto queue = rectest::MakeQueue(input);
  const struct {
    long begin, end;  // begin -1: before the queue's first sample
    int32_t kept;
  } cases[] = {
      {-1, 5511, 0},     {-1, 5512, 5513},     {100, 5611, 0},
      {100, 5612, 5513}, {2047, 7559, 5513},   {2048, 7559, 0},  // across buffers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    auto recorder = MakeRecorder();
    CRTEndPointDetection::CBufSegment segment;
    segment.m_begin = At(*queue, c.begin);
    segment.m_end = At(*queue, c.end);
    recorder->KeepUtterance(segment);
    ASSERT_EQ(recorder->SampleCount(), c.kept);
    const long first = std::max(c.begin, 0L);
    EXPECT_TRUE(std::equal(recorder->Samples(), recorder->Samples() + c.kept, input.begin() + first));
  }
}

// Gain normalisation.

std::vector<int16_t> Blocks(const std::vector<int16_t>& peaks) {
  std::vector<int16_t> s;
  for (int16_t peak : peaks) {
    s.push_back(peak);
    s.insert(s.end(), 219, 1);
  }
  return s;
}

std::vector<int16_t> WithTail(std::vector<int16_t> head, size_t size, int16_t last) {
  head.resize(size, 0);
  head.back() = last;
  return head;
}

TEST_F(KVRecorderTest, NormalizeGain) {
  const struct {
    const char* what;
    std::vector<int16_t> samples;
    std::vector<std::pair<size_t, int16_t>> expected;  // index, value afterwards
  } cases[] = {
      {"peaks 5, 10, 3: by 13106.8 / 3", Blocks({5, 10, -3}),
       {{0, 21844}, {220, 32767}, {440, -13106}, {1, 4368}}},
      {"peaks 100, 9000, 8000, 7000, 50: by 13106.8 / 7000", Blocks({100, 9000, 8000, -7000, 50}),
       {{660, -13106}, {220, 16851}, {0, 187}, {1, 1}}},
      {"equal peaks count separately", Blocks({9000, -9000, 9000, 100}), {{0, 13106}, {220, -13106}, {660, 145}}},
      {"two blocks and a tail: by 13106.8", WithTail({1, 2, 3, -3}, 445, -1),
       {{0, 13106}, {1, 26213}, {2, 32767}, {3, -32768}, {444, -13106}}},
      {"all zero stays zero", std::vector<int16_t>(660, 0), {{0, 0}, {659, 0}}},
      {"under one block unchanged", {1, 2, 3, -3}, {{0, 1}, {2, 3}, {3, -3}}},
  };
  auto recorder = MakeRecorder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int16_t> s = c.samples;
    recorder->NormalizeGain(s.data(), static_cast<int32_t>(s.size()));
    for (const auto& [index, value] : c.expected) EXPECT_EQ(s[index], value) << index;
  }
  recorder->NormalizeGain(nullptr, 100);
}

// Microphone volume.

TEST_F(KVRecorderTest, VolumeSteps) {
  const struct {
    long value, max;
    bool increase;
    long next;
  } cases[] = {
      {50, 100, true, 52},   {50, 100, false, 49},  {100, 100, true, 100}, {30, 100, false, 30},
      {20, 100, false, 30},  {99, 100, true, 100},  {32768, 65535, true, 34078},
      {15, 31, true, 16},    // two percent is half a step: one step
      {15, 31, false, 14},   {0, 31, true, 1},      {31, 31, true, 31},    {1, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.max) + (c.increase ? " up" : " down"));
    VirtualAudio::SetCaptureVolumeControl(true, c.value, c.max);
    AdjustMicrophoneVolume(c.increase);
    EXPECT_EQ(Volume(), c.next);
  }
  VirtualAudio::SetCaptureVolumeControl(true, 0, 0);  // a control without a range
  AdjustMicrophoneVolume(true);
  EXPECT_EQ(Volume(), 0);
  VirtualAudio::SetCaptureVolumeControl(false, 5, 10);
  AdjustMicrophoneVolume(true);  // no control: nothing happens
}

// Starting, stopping and the microphone.

TEST_F(KVRecorderTest, MicrophoneCheckOncePerProcess) {
  KVRecorder::ScheduleMicrophoneCheck();
  VirtualAudio::RefuseOpen(true, false);
  auto first = MakeRecorder();
  auto second = MakeRecorder();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kMicrophoneBox});
  EXPECT_EQ(SettingsStarts(1), 1);
  // A start without a microphone fails with the same box.
  EXPECT_FALSE(second->StartAutoRecord(5, 600));
  EXPECT_EQ(BoxTexts().size(), 2u);
  EXPECT_EQ(SettingsStarts(2), 2);
  double level = -1;
  EXPECT_EQ(second->PollAutoRecordState(&level), kAutoRecordIdle);
  EXPECT_EQ(level, 0.0);
}

TEST_F(KVRecorderTest, ModeChoosesTheDefaultPause) {
  const struct {
    uint32_t words;
    int32_t pause;
  } cases[] = {{0, 600}, {2, 600}, {3, 900}, {7, 900}, {8, 900}, {static_cast<uint32_t>(-1), 900}};
  auto recorder = MakeRecorder();
  SteppedSource({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    ASSERT_TRUE(recorder->StartAutoRecord(c.words, 0));
    EXPECT_EQ(recorder->Detection().GetMaxPauseMs(), c.pause);
    recorder->StopAutoRecord();
  }
}

TEST_F(KVRecorderTest, AStartWhileATakeRunsKeepsIt) {
  auto recorder = MakeRecorder();
  SteppedSource(std::vector<short>(20 * kBufferSamples));
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  EXPECT_EQ(recorder->GetState(), kAutoRecordRecording);
  Feed(*recorder, 4 * kBufferSamples);
  const size_t windows = recorder->Detection().GetWindowCount();
  EXPECT_TRUE(recorder->StartAutoRecord(5, 600));
  EXPECT_GE(recorder->Detection().GetWindowCount(), windows);  // the same pass goes on
  Feed(*recorder, kBufferSamples);
  EXPECT_GT(recorder->Detection().GetWindowCount(), windows);
}

TEST_F(KVRecorderTest, AStalledMicrophoneStopsAtOnce) {
  for (bool someSound : {false, true}) {
    SCOPED_TRACE(someSound ? "after some sound" : "before any sound");
    auto recorder = MakeRecorder();
    SteppedSource(Utterance(40));
    ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
    if (someSound) Feed(*recorder, 3 * kBufferSamples);
    VirtualAudio::SetStalled(true);
    EXPECT_TRUE(FinishesWithin(1s, [&] { recorder->StopAutoRecord(); }));
    int32_t kept = -1;
    EXPECT_TRUE(FinishesWithin(1s, [&] {
      auto take = recorder->TakeOver();
      kept = recorder->SampleCount();
    }));
    EXPECT_EQ(kept, 0);
    EXPECT_TRUE(BoxTexts().empty());
    VirtualAudio::SetStalled(false);
  }
}

TEST_F(KVRecorderTest, ALostMicrophoneEndsTheTakeAndPollsGiveOneBoxPerRun) {
  auto recorder = MakeRecorder();
  SteppedSource(Utterance(40), 3 * kBufferSamples);
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  VirtualAudio::Step(4 * kBufferSamples);
  ASSERT_TRUE(Ends(*recorder));
  EXPECT_TRUE(FinishesWithin(1s, [&] { auto take = recorder->TakeOver(); }));
  VirtualAudio::RefuseOpen(true, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordNoDevice);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kMicrophoneBox});
  EXPECT_EQ(SettingsStarts(1), 1);
  VirtualAudio::RefuseOpen(false, false);
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordIdle);  // the hand-over stopped it
  EXPECT_EQ(BoxTexts().size(), 1u);
}

// A box of the record thread waits for nobody, and it comes only once the
// thread has let go of the take: the GUI thread may be waiting for it.
class HandOverOnBox : public pemu::Notifier {
 public:
  pemu::BoxAnswer Show(const pemu::MessageBox& box) override {
    Post(box);
    return box.defaultAnswer;
  }
  void Post(const pemu::MessageBox& box) override {
    const bool tookOver = FinishesWithin(2s, [this] { auto take = recorder->TakeOver(); });
    std::lock_guard lock(mutex);
    seen.push_back(box.text + (tookOver ? " (taken over)" : " (take held)"));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  KVRecorder* recorder = nullptr;
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(KVRecorderTest, RecordThreadBoxesComeAfterTheTakeIsLetGo) {
  auto notifier = std::make_shared<HandOverOnBox>();
  pemu::ScopedNotifier installed(notifier);
  auto recorder = MakeRecorder();
  notifier->recorder = recorder.get();
  SteppedSource(Utterance(40), 0);  // the microphone goes away before its first sound
  VirtualAudio::Step(kBufferSamples);
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  ASSERT_TRUE(WaitUntil([&] { return !notifier->Seen().empty(); }, 5s));
  EXPECT_EQ(notifier->Seen(),
            std::vector<std::string>{"GetNewIterator() failed in KVRecorder::AutoRecord() (taken over)"});
}

// A take that ends by itself keeps the utterance, also in origStudent.wav;
// the command side then normalises and saves it.
TEST_F(KVRecorderTest, TakeKeepsTheUtteranceAndHandsItOver) {
  const std::vector<short> input = Utterance(40);
  auto recorder = MakeRecorder();
  ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, input));
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordEnded);

  auto take = recorder->TakeOver();
  const int32_t n = recorder->SampleCount();
  ASSERT_GE(n, KVRecorder::kMinUtteranceSamples);
  const std::vector<short> kept(recorder->Samples(), recorder->Samples() + n);
  EXPECT_EQ(FindSlice(input, kept.data(), n, 0, input.size()), (40 - 16) * 220);
  EXPECT_EQ(rectest::LoadWav(CacheFolder() + "origStudent.wav"), kept);

  recorder->NormalizeGain(recorder->Samples(), n);
  recorder->SaveUtterance(3);
  const std::vector<short> normalized(recorder->Samples(), recorder->Samples() + n);
  EXPECT_EQ(rectest::LoadWav(CacheFolder() + "KivoAutoRecord3.wav"), normalized);
  EXPECT_EQ(recorder->GetLastSavedIndex(), 3);
  EXPECT_EQ(recorder->GetLastSavedPath(), pemu::Utf8ToWide(CacheFolder() + "KivoAutoRecord3.wav"));
  // A take that matched no sentence (-1) goes to a file of its own and
  // becomes the last saved take; sentence 3 keeps its take.
  for (int32_t i = 0; i < n; ++i) recorder->Samples()[i] /= 2;  // as another take would be
  const std::vector<short> unmatched(recorder->Samples(), recorder->Samples() + n);
  ASSERT_NE(unmatched, normalized);
  recorder->SaveUtterance(-1);
  EXPECT_EQ(recorder->GetLastSavedIndex(), -1);
  EXPECT_EQ(rectest::LoadWav(CacheFolder() + "KivoAutoRecord3.wav"), normalized);
  EXPECT_EQ(rectest::LoadWav(CacheFolder() + "KivoAutoRecord-1.wav"), unmatched);
  EXPECT_EQ(recorder->GetLastSavedPath(), pemu::Utf8ToWide(CacheFolder() + "KivoAutoRecord-1.wav"));
  EXPECT_EQ(recorder->GetAutoRecordFileName(-1), L"KivoAutoRecord-1.wav");
  EXPECT_EQ(recorder->GetAutoRecordFileName(3), L"KivoAutoRecord3.wav");
}

TEST_F(KVRecorderTest, AStopBeforeAnUtteranceKeepsNothing) {
  const std::vector<short> input = Utterance(40);
  auto recorder = MakeRecorder();
  ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, input));
  {
    auto take = recorder->TakeOver();
    ASSERT_GT(recorder->SampleCount(), 0);
  }
  std::filesystem::remove(CacheFolder() + "origStudent.wav");
  // The next take is stopped while it waits for speech.
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  auto take = recorder->TakeOver();
  EXPECT_EQ(recorder->SampleCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "origStudent.wav"));
  recorder->SaveUtterance(4);  // nothing to write; the index still moves on
  EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "KivoAutoRecord4.wav"));
  EXPECT_EQ(recorder->GetLastSavedIndex(), 4);
}

// A take that kept nothing and matched nothing leaves no older take under
// the name the playback of the last take reads; a sentence's take stays.
TEST_F(KVRecorderTest, AnEmptyUnmatchedTakeLeavesNoOlderTakeToPlay) {
  const std::vector<short> older(22050, 1000);
  auto recorder = MakeRecorder();
  ASSERT_TRUE(recorder->SaveWaveFile(pemu::Utf8ToWide(CacheFolder() + "KivoAutoRecord-1.wav"), older.data(),
                                     static_cast<int32_t>(older.size())));
  ASSERT_TRUE(recorder->SaveWaveFile(pemu::Utf8ToWide(CacheFolder() + "KivoAutoRecord2.wav"), older.data(),
                                     static_cast<int32_t>(older.size())));
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  auto take = recorder->TakeOver();  // stopped while it waits for speech
  ASSERT_EQ(recorder->SampleCount(), 0);
  recorder->SaveUtterance(2);
  recorder->SaveUtterance(-1);
  EXPECT_EQ(recorder->GetLastSavedIndex(), -1);
  EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "KivoAutoRecord-1.wav"));
  EXPECT_EQ(rectest::LoadWav(CacheFolder() + "KivoAutoRecord2.wav"), older);
}

// A pop that rings down from peak to 4 within `frames` frames of 220
// samples, as a microphone plugged in or knocked makes.
std::vector<short> Pop(size_t frames, double peak) {
  const size_t n = frames * kStep;
  const double decay = static_cast<double>(n) / std::log(peak / 4.0);
  std::vector<short> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<short>(peak * std::exp(-static_cast<double>(i) / decay) * std::cos(2 * M_PI * 180 * i / 22050.0));
  }
  return s;
}

// A take is graded only when it had sound and what it kept has sound: a
// click or a pop is silence, and so is a take that kept only what came after
// the learner's sound. Only a silent take leaves the calibration as it was.
TEST_F(KVRecorderTest, GradeTakeDropsATakeWithoutSound) {
  const size_t kTake = 1100;  // windows
  std::vector<short> clicked = Silence(WindowsIn(0) + kTake * kStep);
  clicked[100] = 3000;
  // A quiet room, then zeros: the recalibration after six seconds gives
  // levels under which the end-pointer takes the zeros for speech.
  std::vector<short> roomThenZeros;
  for (size_t i = 0; i < 550 * kStep; ++i) roomThenZeros.push_back(static_cast<short>(i * 7919 % 31) - 15);
  Append(roomThenZeros, Silence((kTake - 550) * kStep));
  // Zeros with `sound` 1.4 s in, off the frame grid.
  const auto zerosWith = [&](const std::vector<short>& sound) {
    std::vector<short> s = Silence(WindowsIn(0) + kTake * kStep);
    std::copy(sound.begin(), sound.end(), s.begin() + 30870 + 97);
    return s;
  };
  const struct {
    const char* what;
    double signal, noise;  // the calibration before the take
    std::vector<short> input;
    bool kept;  // an utterance was kept (origStudent.wav), to be dropped or graded
    bool graded;
    bool calibrates;
    const char* line;
  } cases[] = {
      {"speech", 10000, 100, Utterance(40), true, true, true, ""},
      {"zeros with a click of 3000, heard as speech at once", 1000, 200, clicked, true, false, false,
       "the take held only silence"},
      {"zeros with a click of two samples of 3000", 1000, 200, zerosWith({3000, 3000}), true, false, false,
       "the take held only silence"},
      {"zeros with a click of two samples of 3000 on a calibration of the room", 3000, 50,
       zerosWith({3000, -3000}), true, false, false, "the take held only silence"},
      {"zeros with twelve samples of 9", 1000, 200, zerosWith({9, -9, 9, -9, 9, -9, 9, -9, 9, -9, 9, -9}), true,
       false, false, "the take held only silence"},
      {"zeros with a pop of one frame of 3000", 1000, 200, zerosWith(Pop(1, 3000)), true, false, false,
       "the take held only silence"},
      {"zeros with a pop of three frames of 3000", 1000, 200, zerosWith(Pop(3, 3000)), true, false, false,
       "the take held only silence"},
      {"zeros with a pop of three frames of 200", 3000, 50, zerosWith(Pop(3, 200)), true, false, false,
       "the take held only silence"},
      {"a quiet room, then zeros heard as speech", 10000, 100, roomThenZeros, true, false, true,
       "no speech was found in the take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLevels(c.signal, c.noise);
    const std::string before = UserPrefText();
    std::filesystem::remove(CacheFolder() + "origStudent.wav");
    auto recorder = MakeRecorder();
    pemu::DiagCapture capture;
    ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, c.input));
    int32_t graded = -1;
    recorder->GradeTake([&](int16_t*, int32_t count) {
      graded = count;
      return -1;
    });
    EXPECT_EQ(std::filesystem::exists(CacheFolder() + "origStudent.wav"), c.kept);
    EXPECT_EQ(graded > 0, c.graded) << graded;
    EXPECT_EQ(UserPrefText() != before, c.calibrates);
    EXPECT_THAT(capture.error(), HasSubstr(c.line));
  }
}

TEST_F(KVRecorderTest, FilesThatCannotBeWrittenAreReportedAndNothingStops) {
  std::filesystem::create_directories(CacheFolder() + "origStudent.wav");  // a folder in the way
  std::filesystem::create_directories(CacheFolder() + "KivoAutoRecord2.wav");
  const std::vector<short> input = Utterance(40);
  auto recorder = MakeRecorder();
  SteppedSource(input);
  pemu::DiagCapture capture;
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  VirtualAudio::Step(input.size());
  ASSERT_TRUE(Ends(*recorder));
  auto take = recorder->TakeOver();
  EXPECT_GT(recorder->SampleCount(), 0);
  recorder->SaveUtterance(2);
  EXPECT_EQ(recorder->GetLastSavedIndex(), 2);
  EXPECT_THAT(capture.error(), HasSubstr("origStudent.wav"));
  EXPECT_THAT(capture.error(), HasSubstr("KivoAutoRecord2.wav"));
  EXPECT_TRUE(std::filesystem::is_directory(CacheFolder() + "origStudent.wav"));
  EXPECT_TRUE(std::filesystem::is_directory(CacheFolder() + "KivoAutoRecord2.wav"));
}

// A take that cannot be saved (a full disk) leaves no older take of its
// sentence to be played or uploaded as this one, nor an older unscaled copy,
// and the recorder tells why until a take of that sentence is saved.
TEST_F(KVRecorderTest, ATakeThatCannotBeSavedLeavesNoOlderTakeAndTellsWhy) {
  auto recorder = MakeRecorder();
  const std::string path = CacheFolder() + "KivoAutoRecord2.wav";
  ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, Utterance(40)));
  recorder->GradeTake([](int16_t*, int32_t) { return 2; });
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(std::filesystem::exists(CacheFolder() + "origStudent.wav"));
  pemu::DiagCapture capture;
  const pemu::FileSystemCalls old =
      pemu::SetFileSystemCallsForTesting({.fchmod = [](int, mode_t) { return errno = ENOSPC, -1; }});
  RecordWhole(*recorder, Utterance(60));
  auto take = recorder->TakeOver();
  ASSERT_GT(recorder->SampleCount(), 0);
  recorder->SaveUtterance(2);
  pemu::SetFileSystemCallsForTesting(old);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "origStudent.wav"));
  EXPECT_EQ(recorder->UnsavedTakes(), (std::map<int32_t, int>{{2, ENOSPC}}));
  EXPECT_THAT(capture.error(), HasSubstr("No space left on device"));
  recorder->SaveUtterance(2);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(recorder->UnsavedTakes().empty());
}

TEST_F(KVRecorderTest, WithoutACacheFolderNothingIsSaved) {
  const std::string here = std::filesystem::current_path();
  std::filesystem::create_directories(scratch_.Path("cwd"));
  std::filesystem::current_path(scratch_.Path("cwd"));
  env_.Unset("HOME");
  env_.Unset("XDG_CACHE_HOME");
  const std::vector<short> input = Utterance(40);
  {
    auto recorder = MakeRecorder();
    EXPECT_EQ(recorder->GetCacheFolderPath(), L"");
    EXPECT_THAT(BoxTexts(), testing::Contains("Error: KVRecorder::KVRecorder():  SHGetFolderPath() failed."));
    ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, input));
    auto take = recorder->TakeOver();
    EXPECT_GT(recorder->SampleCount(), 0);
    recorder->SaveUtterance(1);
    EXPECT_FALSE(recorder->SaveWaveFile(L"relative.wav", recorder->Samples(), recorder->SampleCount()));
  }
  EXPECT_TRUE(ScratchFolder::Names(scratch_.Path("cwd")).empty());
  std::filesystem::current_path(here);
}

// Each take's pass sets up the recogniser, which fails without a speech key:
// a run tells that once. The takes run in a child process, a run of its own.
TEST_F(KVRecorderTest, AMissingSpeechKeyIsToldOncePerRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WriteSettings("{}");
        pemu::speech::ScopedRecognizerFactory rest(pemu::speech::RestRecognizerFactory());
        pemu::DiagCapture capture;
        auto recorder = MakeRecorder();
        int ended = 0;
        for (int i = 0; i < 10; ++i) {
          SteppedSource(Utterance(40));
          if (!recorder->StartAutoRecord(5, 600)) break;
          VirtualAudio::Step(Utterance(40).size());
          if (!Ends(*recorder)) break;
          ++ended;
        }
        const std::string errors = capture.error();
        int lines = 0;
        for (size_t at = 0; (at = errors.find("no usable speech key", at)) != std::string::npos; ++at) ++lines;
        std::_Exit(ended == 10 ? lines : 100);
      },
      testing::ExitedWithCode(1), "");
}

// The status poll, on a clock the test drives.

TEST_F(KVRecorderTest, PollBeforeAndAfterTakes) {
  auto recorder = MakeRecorder();
  double level = -1;
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordIdle);
  EXPECT_EQ(level, 0.0);
  const std::vector<short> input = Utterance(40);
  ASSERT_NO_FATAL_FAILURE(RecordWhole(*recorder, input));
  now_ += 2;
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordEnded);
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordEnded);
  // A stop after the take: not recording, however much time passes.
  recorder->StopAutoRecord();
  now_ += 2;
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordIdle);
}

// The recorders of two command channels smooth one level: each poll halves
// the way from the last level any recorder gave to its own.
TEST_F(KVRecorderTest, TwoRecordersShareTheSmoothedLevel) {
  std::vector<short> input;
  Append(input, Square(8000), 8 * kBufferSamples);
  auto quiet = MakeRecorder();
  auto loud = MakeRecorder();
  SteppedSource(input);
  ASSERT_TRUE(quiet->StartAutoRecord(5, 1500));  // stopped before it hears anything
  quiet->StopAutoRecord();
  { auto take = quiet->TakeOver(); }
  ASSERT_TRUE(loud->StartAutoRecord(5, 1500));
  Feed(*loud, 4 * kBufferSamples);
  ASSERT_EQ(loud->Detection().GetLastPeak(), 8000);
  const float own = std::log10(8000.0f / 32767.0f * 10.0f);

  double first = -1, second = -1, third = -1;
  loud->PollAutoRecordState(&first);
  quiet->PollAutoRecordState(&second);
  loud->PollAutoRecordState(&third);
  EXPECT_GT(first, 0.0);
  EXPECT_EQ(second, static_cast<float>(first) / 2.0f);  // quiet's own level is 0
  EXPECT_EQ(third, (own + static_cast<float>(second)) / 2.0f);
}

TEST_F(KVRecorderTest, PollTooLoudInARow) {
  std::vector<short> input;
  Append(input, Square(32767), 4 * kBufferSamples);
  Append(input, Square(100), 4 * kBufferSamples);
  Append(input, Square(32767), 4 * kBufferSamples);
  Append(input, Silence(4 * kBufferSamples));
  VirtualAudio::SetCaptureVolumeControl(true, 50, 100);
  auto recorder = MakeRecorder();
  SteppedSource(input);
  ASSERT_TRUE(recorder->StartAutoRecord(5, 1500));
  Feed(*recorder, 4 * kBufferSamples);
  double level = 0;
  for (int i = 1; i < KVRecorder::kMaxLoudPolls; ++i) {
    EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordRecording) << i;
  }
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordTooLoud);
  EXPECT_EQ(Volume(), 49);
  EXPECT_GE(level, 0.5);
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordTooLoud);  // the 11th starts a new count
  Feed(*recorder, 4 * kBufferSamples);
  now_ += 2;
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordRecording);  // a quiet poll ends the run
  Feed(*recorder, 4 * kBufferSamples);
  for (int i = 1; i < KVRecorder::kMaxLoudPolls; ++i) {
    EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordRecording) << i;
  }
  EXPECT_EQ(Volume(), 49);
  EXPECT_EQ(recorder->PollAutoRecordState(&level), kAutoRecordTooLoud);
  EXPECT_EQ(Volume(), 48);
}

TEST_F(KVRecorderTest, PollTooLoudBeyondTheGain) {
  // Full-scale input at half gain measures as 32768 before the gain.
  WriteUserPrefText(R"({"PreScaleNormalize":0.5,"AutoRecSignalLevel":10000,"AutoRecBgNoiseLevel":100})");
  auto recorder = MakeRecorder();
  SteppedSource(std::vector<short>(8 * kBufferSamples, -32768));
  ASSERT_TRUE(recorder->StartAutoRecord(5, 1500));
  Feed(*recorder, 4 * kBufferSamples);
  EXPECT_EQ(recorder->Detection().GetLastPeak(), 16384);
  for (int i = 1; i < KVRecorder::kMaxLoudPolls; ++i) recorder->PollAutoRecordState(nullptr);
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordTooLoud);
}

TEST_F(KVRecorderTest, PollPopping) {
  std::vector<short> input;
  Append(input, Square(100), 120 * kStep);
  Append(input, Square(30000), kStep);
  Append(input, Square(100), 8 * kBufferSamples);
  auto recorder = MakeRecorder();
  SteppedSource(input);
  ASSERT_TRUE(recorder->StartAutoRecord(5, 1500));
  Feed(*recorder, 16 * kBufferSamples);
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordPopping);
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordPopping);  // within a second of it
  now_ += 2;
  EXPECT_EQ(recorder->PollAutoRecordState(nullptr), kAutoRecordRecording);
}

TEST_F(KVRecorderTest, PollWaitingForSpeech) {
  VirtualAudio::SetCaptureVolumeControl(true, 50, 100);
  auto recorder = MakeRecorder();
  SteppedSource(std::vector<short>(8 * kBufferSamples));
  ASSERT_TRUE(recorder->StartAutoRecord(5, 600));
  Feed(*recorder, 2 * kBufferSamples);
  const struct {
    int64_t second;
    int state;
    long volume;
  } polls[] = {{1, 0, 50}, {4, 0, 50}, {5, 1, 56}, {5, 1, 56}, {6, 0, 56}, {11, 1, 62}, {12, 0, 62}};
  const int64_t start = now_;
  for (const auto& p : polls) {
    SCOPED_TRACE(p.second);
    now_ = start + p.second;
    EXPECT_EQ(recorder->PollAutoRecordState(nullptr), p.state);
    EXPECT_EQ(Volume(), p.volume);
  }
}

}  // namespace
