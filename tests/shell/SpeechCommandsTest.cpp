// The speech-to-text commands on one handler, with the scripted recogniser and
// the virtual microphone.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/KivoCommandHandler.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/speech/RestRecognizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/RunProgram.h"

namespace {

using pemu::speech::ResultReason;
using pemu::speech::ScriptedRecognizer;
using pemu::speech::ScriptedRecognizerFactory;
using pemu::speech::ScopedRecognizerFactory;
using Kind = ScriptedRecognizer::Event::Kind;

// Fixture with one command handler for each test. Members are destroyed in reverse order, so
// handler_ goes first, while the scripted factory is still installed. The handler is also built
// before a test calls Recognise, so it has to look the factory up when a take starts rather than
// in its constructor.
class SpeechCommandsTest : public ShellTest {
 protected:
  // Recognises `text` once a second of audio has arrived.
  void Recognise(const std::string& text) {
    // 44100 bytes are 22050 samples of two bytes each, one second at the rate these tests feed. A
    // take that ends sooner gets no recognition event at all.
    factory_ = std::make_unique<ScriptedRecognizerFactory>(std::vector<ScriptedRecognizer::Step>{
        {.afterBytes = 44100,
         .event = {.kind = Kind::kRecognized, .result = {ResultReason::kRecognizedSpeech, text}}}});
    installed_ = std::make_unique<ScopedRecognizerFactory>(factory_->Factory());
  }
  // Sends one command and gives its reply in UTF-8. The delay starts at -1, so finding 0 proves
  // that the handler wrote it and did not just leave it alone.
  std::string Run(const std::string& command) {
    std::int32_t delay = -1;
    const std::string reply = pemu::WideToUtf8(handler_->HandleCommand(pemu::Utf8ToWide(command), &delay));
    EXPECT_EQ(delay, 0) << command;
    return reply;
  }
  std::string Status() { return Run("<FlashGame Action='GETSTTSTATUS'/>"); }
  // One entry for each recogniser made, in order of making. A reused recogniser adds none, which
  // is how the language test tells reuse from a new one.
  std::vector<std::string> Languages() const {
    std::vector<std::string> languages;
    for (const auto& recognizer : factory_->Created()) languages.push_back(recognizer->Config().language);
    return languages;
  }

  std::unique_ptr<ScriptedRecognizerFactory> factory_;
  std::unique_ptr<ScopedRecognizerFactory> installed_;
  std::unique_ptr<KivoCommandHandler> handler_ = std::make_unique<KivoCommandHandler>(50175);
};

// The reply to STARTSTT. It is the same when a take is already running and when recognition could
// not start, so it proves nothing about the recogniser.
const std::string kRecording = "<FlashGame APReturn='AUTO_REC_STATE' State='1' />";

// The steps build on each other, so their order matters. Only the latest recogniser is reused:
// en-US is made again after zh-TW although one was made before. The codes are case-sensitive: 'jp'
// falls back to en-US, as an empty Lang does, and only 'JP' gives ja-JP.
TEST_F(SpeechCommandsTest, LanguageOfTheRecogniser) {
  Recognise("x");
  const struct {
    const char* command;
    std::vector<std::string> languages;  // every recogniser made so far
  } steps[] = {
      {"<FlashGame Action='STARTSTT'/>", {"en-US"}},
      {"<FlashGame Action='STARTSTT' Lang='EN'/>", {"en-US"}},  // reused
      {"<FlashGame Action='STARTSTT' Lang='ZH_TW'/>", {"en-US", "zh-TW"}},
      {"<FlashGame Action='STARTSTT' Lang='jp'/>", {"en-US", "zh-TW", "en-US"}},
      {"<FlashGame Action='STARTSTT' Lang='JP'/>", {"en-US", "zh-TW", "en-US", "ja-JP"}},
      {"<FlashGame Action='STARTSTT' Lang=''/>", {"en-US", "zh-TW", "en-US", "ja-JP", "en-US"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Run(step.command), kRecording) << step.command;
    EXPECT_EQ(Languages(), step.languages) << step.command;
    // Ends the take, since a STARTSTT during a running take would just carry it on and the next
    // language would not be tried.
    EXPECT_EQ(Run("<FlashGame Action='STOPREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='0' />");
  }
}

TEST_F(SpeechCommandsTest, RecognisedTextIsEscapedAndGraded) {
  Recognise("sea shoe man & <x>");
  // With stepped pacing no audio arrives until Step is called, so the first status below is sure
  // to be read before anything is recognised.
  wavedev::VirtualAudio::SetCapture({.samples = std::vector<int16_t>(22050 * 4, 0),
                                     .pacing = wavedev::VirtualAudio::Pacing::kStep});
  EXPECT_EQ(Run("<FlashGame Action='STARTSTT'/>"), kRecording);
  EXPECT_EQ(Run("<FlashGame Action='STARTSTT'/>"), kRecording);  // the take goes on
  const std::regex waiting("<FlashGame APReturn='VOLUME' Value='\\d+\\.\\d{6}' Status='0' />");
  EXPECT_TRUE(std::regex_match(Status(), waiting)) << Status();
  // Two seconds of samples are 88200 bytes, past the 44100 after which the script gives its text.
  wavedev::VirtualAudio::Step(22050 * 2);
  // Status -1 tells the page that the take has its result. It is polled for because it need not be
  // there as soon as Step returns.
  ASSERT_TRUE(WaitUntil([&] { return Status().find("Status='-1'") != std::string::npos; }));
  EXPECT_EQ(Run("<FlashGame Action='STOPSTT'/>"), "<FlashGame APReturn= 'STT_STATE' State='0' />");

  const std::string result = Run("<FlashGame Action='GETSTTRESULT'/>");
  std::smatch match;
  // The markup characters must come back as entities, or they would break the reply's own XML. The
  // exact score depends on the grading, so the pattern accepts any number without a minus sign; -1
  // would mean that nothing was recognised.
  ASSERT_TRUE(std::regex_match(
      result, match,
      std::regex("<FlashGame APReturn='STTRESULT' Score='-1,(\\d+),-1,-1,-1'><sentence_text>"
                 "sea shoe man &amp; &lt;x&gt;</sentence_text></FlashGame>")))
      << result;
  EXPECT_GE(std::stoi(match[1]), 0);
}

TEST_F(SpeechCommandsTest, NothingRecognisedScoresMinusOne) {
  Recognise("never");  // needs more audio than the take gives
  EXPECT_EQ(Run("<FlashGame Action='STARTSTT'/>"), kRecording);
  // The result is asked for while the take still runs, without a STOPSTT before it. The second
  // score stays -1 and the text is empty.
  EXPECT_EQ(Run("<FlashGame Action='GETSTTRESULT'/>"),
            "<FlashGame APReturn='STTRESULT' Score='-1,-1,-1,-1,-1'><sentence_text></sentence_text>"
            "</FlashGame>");
}

// A take that kept nothing, or only digital silence, saves nothing: the
// playback of the last take plays none, and sentence 0's older take stays.
TEST_F(SpeechCommandsTest, AnEmptyOrSilentTakeLeavesSentence0sTakeUnplayed) {
  Recognise("never");
  const std::string older = CacheFolder() + "KivoAutoRecord0.wav";
  // Half a second of an audible tone under sentence 0's name. If playback fell back to this file,
  // the count of played samples would grow.
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", older, "synth", "0.5", "sine", "440"}));
  const std::string olderBytes = ScratchFolder::ReadText(older);
  const struct {
    const char* what;
    std::vector<int16_t> heard;
    bool waitForTheEnd;
  } cases[] = {
      {"stopped before anything was heard", {}, false},
      // The new file's levels take the first sound as speech: ten seconds of
      // zeros are kept.
      {"ten seconds of zeros", std::vector<int16_t>(22050 * 11, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight times real time brings the eleven seconds of zeros through in about a second and a
    // half.
    wavedev::VirtualAudio::SetCapture(
        {.samples = c.heard, .pacing = wavedev::VirtualAudio::Pacing::kFast, .speedUp = 8.0});
    EXPECT_EQ(Run("<FlashGame Action='STARTSTT'/>"), kRecording);
    if (c.waitForTheEnd) {
      ASSERT_TRUE(WaitUntil([&] { return Status().find("Status='-1'") != std::string::npos; }));
    }
    // Only the start of the reply is common to both cases: the zeros last long enough for the
    // script to give its text, so the second score may differ from the first case's.
    EXPECT_EQ(Run("<FlashGame Action='GETSTTRESULT'/>").rfind("<FlashGame APReturn='STTRESULT' Score='-1,", 0), 0u);
    // Counted just before the playback command, so that only what this command plays can change
    // it.
    const size_t before = wavedev::VirtualAudio::Played().size();
    EXPECT_EQ(Run("<FlashGame Action='PLAY_STUDENT_WAVE' WordIdx='-1'/>"),
              "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />");  // Run: a delay of 0, nothing to hear
    EXPECT_EQ(wavedev::VirtualAudio::Played().size(), before);
    EXPECT_EQ(ScratchFolder::ReadText(older), olderBytes);
  }
}

TEST_F(SpeechCommandsTest, JapaneseTextIsLoggedInUtf8) {
  Recognise("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
  wavedev::VirtualAudio::SetCapture({.samples = std::vector<int16_t>(22050 * 4, 0),
                                     .pacing = wavedev::VirtualAudio::Pacing::kFast,
                                     .speedUp = 8.0});
  EXPECT_EQ(Run("<FlashGame Action='STARTSTT' Lang='JP'/>"), kRecording);
  ASSERT_TRUE(WaitUntil([&] { return Status().find("Status='-1'") != std::string::npos; }));
  // The second score is 0 here, not -1: text was recognised but earned nothing in grading.
  const std::string reply =
      "<FlashGame APReturn='STTRESULT' Score='-1,0,-1,-1,-1'><sentence_text>"
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e</sentence_text></FlashGame>";
  EXPECT_EQ(Run("<FlashGame Action='GETSTTRESULT'/>"), reply);
  // GETSTTRESULT was the last command, so its reply is the log's last line. Comparing whole
  // strings shows that the nine bytes of the three characters reach the log unchanged.
  EXPECT_EQ(LogLines().back(), "App to Web: " + reply);
}

// A Url with a bare ampersand, a missing Url and an empty one all get the same reply. Nothing
// beyond the reply is checked.
TEST_F(SpeechCommandsTest, CombineServerIsKeptWithoutUrl) {
  for (const char* command : {"<FlashGame Action='SET_COMBINE_SVR' Url='https://x.example/s?a=1&b=2'/>",
                              "<FlashGame Action='SET_COMBINE_SVR'/>",
                              "<FlashGame Action='SET_COMBINE_SVR' Url=''/>"}) {
    EXPECT_EQ(Run(command), "<FlashGame APReturn='SET_COMBINE_SVR_OK' />") << command;
  }
}

// The page asked for speech to text: each time it cannot start, the log says
// why, however often the takes' own set-ups have told it before.
TEST_F(SpeechCommandsTest, EachStartSttThatCannotStartSaysWhy) {
  ScopedRecognizerFactory rest(pemu::speech::RestRecognizerFactory());  // the settings hold no key
  for (int i = 0; i < 3; ++i) {
    // A new capture in each round, so that a message from an earlier round cannot satisfy the
    // check.
    pemu::DiagCapture capture;
    // The page gets the usual reply although recognition did not start; only the log tells the
    // difference.
    EXPECT_EQ(Run("<FlashGame Action='STARTSTT'/>"), kRecording);
    EXPECT_NE(capture.error().find("recognition did not start: no usable speech key"), std::string::npos)
        << "STARTSTT " << i + 1 << ": " << capture.error();
    EXPECT_EQ(Run("<FlashGame Action='STOPREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='0' />");
  }
}

}  // namespace
