// The lesson, playback and recording commands on one handler with a real
// sentence pool: sentences of the synthetic engine on a lesson server on
// loopback, the virtual microphone and loudspeaker.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/DelayedReply.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "platform/base/Text.h"
#include "platform/zwv5/ZWV5.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/PackageBuilder.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/lesson/UploadFixtures.h"
#include "tests/shell/ShellTestSupport.h"

namespace {

using poolfixtures::kNameFan;
using poolfixtures::kSeaShoeMan;
using poolfixtures::SentenceFile;

const std::string kReady = "<FlashGame APReturn='SENTENCES_READY' />";
// GETSCORE gives this when it has nothing to grade. It has no SentenceIdx, unlike the reply for a
// graded take, so tests can tell the two apart by their beginnings.
const std::string kScoreFailure = "<FlashGame APReturn='SCORE' Score='-1' />";
// The address in this text is the supportAddress that SetUp() writes to the settings, so the two
// must change together.
const std::string kNoCurrentSentence =
    "CZwvPool::GetMaxPauaseDurationFromTuttor()\nNo current sentence. Please email this message to "
    "help@lessons.example\n";

// Commands go straight to HandleCommand() with no HTTP server between, so a test sees both the
// reply and the delay that the handler asks for. The lesson server counts its requests, which
// shows whether a file was downloaded or reused.
class LessonCommandsTest : public ShellTest {
 protected:
  void SetUp() override {
    UseSyntheticLesson();
    WriteSettings("{\"supportAddress\": \"help@lessons.example\"}");
    tutor0_ = synthetic::SeaShoeMan(7);
    tutor1_ = poolfixtures::NameFanTake(11);
    // Three names, two recordings: s1.vda and s2.vda hold the same sentence, so only the request
    // counts tell which of them was fetched.
    lessons_.Put("/l/s0.vda", SentenceFile(tutor0_, kSeaShoeMan));
    lessons_.Put("/l/s1.vda", SentenceFile(tutor1_, kNameFan));
    lessons_.Put("/l/s2.vda", SentenceFile(tutor1_, kNameFan));
    // The capture lasts until SetUp() returns and so covers the construction of the handler on the
    // next line.
    pemu::DiagCapture quiet;
    handler_ = std::make_unique<KivoCommandHandler>(50175);
  }

  // Without a delay pointer the delay lands in a local and is dropped. The capture is destroyed
  // only after the return value has been built, so it covers the whole command.
  std::string Run(const std::string& command, std::int32_t* delay = nullptr) {
    std::int32_t ignored = 0;
    pemu::DiagCapture quiet;
    return pemu::WideToUtf8(handler_->HandleCommand(pemu::Utf8ToWide(command), delay ? delay : &ignored));
  }
  // The list name is used for the opening and the closing tag alike, so it must be a bare element
  // name. With an attribute in it the closing tag would be malformed, which is why the package
  // tests write their commands out.
  std::string Preload(const std::string& entries, const std::string& list = "List") {
    return Run("<FlashGame Action='PRELOAD'><" + list + " UrlPrefix='" + lessons_.UrlUtf8("/l/") + "'>" +
               entries + "</" + list + "></FlashGame>");
  }
  // A failed ASSERT_EQ returns from this helper only; the calling test goes on unless it checks
  // for a fatal failure itself.
  void PreloadBoth() {
    ASSERT_EQ(Preload("<S Index='0' ZWVUrl='s0.vda'/><S Index='1' ZWVUrl='s1.vda'/>"), kReady);
  }
  std::string Renew(const std::string& indexes) {
    return Run("<FlashGame Action='RENEW' SentenceIdxArray='" + indexes + "' APSessionID='1'/>");
  }
  // A failure names its sentence in LineIdx, while the success checked by IsTeacherWave() names it
  // in SentenceIdx.
  static std::string RenewError(int index, int code, int message) {
    return "<FlashGame APReturn='TEACHER_WAVE' LineIdx='" + std::to_string(index) + "' ErrCode='" +
           std::to_string(code) + "' ErrMsg='" + std::to_string(message) + "'/>";
  }
  // Only the two ends of the reply are compared, as the waveform between them is long. The closing
  // text is 14 characters, and the size check keeps the subtraction from wrapping around on a
  // shorter reply.
  static bool IsTeacherWave(const std::string& reply, int index) {
    return reply.rfind("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='" + std::to_string(index) +
                           "'> <t_wave_y>",
                       0) == 0 &&
           reply.size() > 14 && reply.compare(reply.size() - 14, 14, "> </FlashGame>") == 0;
  }
  // Whole milliseconds at 22050 samples a second, rounded down: 22050 samples give 1000, and 1000
  // samples give 45, not 45.35. Delays are compared for equality, so the rounding matters.
  static int LengthMs(size_t samples) { return static_cast<int>(samples * 1000 / 22050); }

  // Members are destroyed in reverse order, so the handler goes first, while the lesson server it
  // downloads from still exists.
  LessonServer lessons_;
  synthetic::Take tutor0_, tutor1_;
  std::unique_ptr<KivoCommandHandler> handler_;
};

TEST_F(LessonCommandsTest, PreloadPlacesEntriesByIndex) {
  // Index 2 then 0: position 1 takes the file before it; a repeated index
  // replaces the earlier entry.
  EXPECT_EQ(Preload("<S Index='2' ZWVUrl='s2.vda'/><S Index='0' ZWVUrl='s1.vda'/>"
                    "<S Index='0' ZWVUrl='s0.vda'/>"),
            kReady);
  // The entry for s1.vda was replaced before any download began, so that file is never requested.
  // Filling position 1 costs no request either: two files are fetched for three positions.
  EXPECT_EQ(lessons_.Requests("/l/s0.vda"), 1);
  EXPECT_EQ(lessons_.Requests("/l/s1.vda"), 0);
  EXPECT_EQ(lessons_.Requests("/l/s2.vda"), 1);
  EXPECT_TRUE(IsTeacherWave(Renew("1"), 1));
  // The highest index given was 2, which makes three positions, so 3 is the first index outside
  // the lesson.
  EXPECT_EQ(Renew("3"), RenewError(3, 902, 1007));
}

TEST_F(LessonCommandsTest, PreloadOfPackages) {
  // Each package stores one recording under two indexes. Together they fill positions 0 to 3 from
  // only two sentence files.
  lessons_.Put("/l/a.vdas", PackageBuilder().Entry(SentenceFile(tutor0_, kSeaShoeMan), {0, 1}).Bytes());
  lessons_.Put("/l/b.vdas", PackageBuilder().Entry(SentenceFile(tutor1_, kNameFan), {2, 3}).Bytes());
  EXPECT_EQ(Run("<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='" + lessons_.UrlUtf8("/l/") +
                "'><P IdxS='0' IdxE='1' ZWVUrl='a.vdas'/><P IdxS='2' IdxE='3' ZWVUrl='b.vdas'/></List>"
                "</FlashGame>"),
            kReady);
  // The two indexes come from different packages, so both must have been unpacked; the reply
  // describes the last one.
  EXPECT_TRUE(IsTeacherWave(Renew("1,3"), 3));
  EXPECT_EQ(Renew("4"), RenewError(4, 902, 1007));  // the total is 4
}

// A list with one bad index is refused as a whole, before any download. ErrCode is the place of
// the bad entry in the list, not its index: in the second case entry 0 is good and entry 1 has
// Index -1, so ErrCode is 1. An index of 32768, one above the largest signed 16-bit value, is
// already refused, and so is a package range that ends before it starts.
TEST_F(LessonCommandsTest, PreloadIndexesOutsideTheSentenceRange) {
  // A good lesson is loaded first so that the last check can show that none of the refused lists
  // replaced it.
  PreloadBoth();
  const struct {
    const char* entries;
    bool packages;
    const char* reply;
  } cases[] = {
      {"<S Index='2000000000' ZWVUrl='s0.vda'/>", false, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"},
      {"<S Index='0' ZWVUrl='s0.vda'/><S Index='-1' ZWVUrl='s0.vda'/>", false,
       "<FlashGame APReturn='SYS_ERROR' ErrCode='1' ErrMsg='-1' />"},
      {"<S Index='32768' ZWVUrl='s0.vda'/>", false, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"},
      {"<P IdxS='5' IdxE='4' ZWVUrl='a.vdas'/>", true, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"},
      {"<P IdxS='0' IdxE='32768' ZWVUrl='a.vdas'/>", true, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"},
      {"<P IdxS='-1' IdxE='3' ZWVUrl='a.vdas'/>", true, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"},
  };
  for (const auto& c : cases) {
    // Here the list name carries an attribute, so the closing tag is written out below and
    // Preload() cannot be used.
    const std::string list = c.packages ? "List Ext='rezi'" : "List";
    EXPECT_EQ(Run("<FlashGame Action='PRELOAD'><" + list + ">" + c.entries + "</List></FlashGame>"), c.reply)
        << c.entries;
  }
  // Nothing was handed to the pool: the sentences are still there.
  EXPECT_TRUE(IsTeacherWave(Renew("0"), 0));
}

TEST_F(LessonCommandsTest, RenewRepliesForTheLastIndexOrTheFirstFailure) {
  // The two error pairs differ in meaning: 901 with 1006 comes back while no lesson is loaded, 902
  // with 1007 when a lesson is loaded but the index is not in it.
  EXPECT_EQ(Renew("0"), RenewError(0, 901, 1006));  // before any preload
  PreloadBoth();
  EXPECT_TRUE(IsTeacherWave(Renew("0,1"), 1));
  // Empty items between commas are skipped, so this is the same as asking for 1 alone.
  EXPECT_TRUE(IsTeacherWave(Renew(",,1"), 1));
  // The first index that fails decides the reply: 7 is reported although 0 before it and 1 after
  // it are both in the lesson.
  EXPECT_EQ(Renew("0,7,1"), RenewError(7, 902, 1007));
  // With no index left to name, the reply carries -1. A list of nothing but commas counts as empty
  // too.
  EXPECT_EQ(Renew(""), RenewError(-1, 902, 1007));
  EXPECT_EQ(Renew(",,"), RenewError(-1, 902, 1007));
  EXPECT_EQ(Run("<FlashGame Action='CLEAR'/>"), "<FlashGame APReturn='YES' />");
  // A second CLEAR has nothing left to clear and still answers YES.
  EXPECT_EQ(Run("<FlashGame Action='CLEAR'/>"), "<FlashGame APReturn='YES' />");
  EXPECT_EQ(Renew("0"), RenewError(0, 901, 1006));
}

TEST_F(LessonCommandsTest, StaleRenewIndexesAreNotGraded) {
  PreloadBoth();
  // The lesson is loaded but the only index asked for is outside it, so no sentence is current for
  // the commands that follow.
  EXPECT_EQ(Renew("99"), RenewError(99, 902, 1007));
  EXPECT_EQ(Run("<FlashGame Action='GETSCORE'/>"), kScoreFailure);
  // Recording starts even without a current sentence; the lack of one shows in the message boxes
  // and in the failed grading, not in this reply.
  EXPECT_EQ(Run("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
  // Two boxes with the same text are expected by this point, after one GETSCORE and one STARTREC.
  EXPECT_EQ(Boxes(), std::vector<std::string>(2, kNoCurrentSentence));
  EXPECT_EQ(Run("<FlashGame Action='GETSCORE'/>"), kScoreFailure);
}

// The delay is the length of the sound as played, so a slower speed gives a longer one.
// Speed='Slow' divides the sample count by 0.7, and the word is case-sensitive: 'slow' plays at
// the normal speed. With Speed empty, SpeedFactor counts. The factors 0.25 and 4 are accepted,
// while 0, 1e-4, 4.5, nan, inf and a decimal comma are refused.
TEST_F(LessonCommandsTest, TutorPlaybackSpeeds) {
  PreloadBoth();
  // The expected delays round down twice, first to whole samples at the new speed and then to
  // whole milliseconds. For example, 22050 samples at factor 2 become 11025 samples and 500 ms.
  const int whole = LengthMs(tutor0_.samples.size());
  const struct {
    const char* attributes;
    const char* reply;  // nullptr: OK
    int delay;          // -1: not checked
  } cases[] = {
      {"", nullptr, whole},
      {"Speed='Slow'", nullptr, LengthMs(static_cast<int>(tutor0_.samples.size() / 0.7f))},
      {"Speed='slow'", nullptr, whole},
      {"Speed='' SpeedFactor='2'", nullptr, LengthMs(static_cast<int>(tutor0_.samples.size() / 2.0f))},
      {"SpeedFactor='0'", "902", 0},
      {"SpeedFactor='nan'", "902", 0},
      {"SpeedFactor='inf'", "902", 0},
      {"SpeedFactor='1e-4'", "902", 0},
      {"SpeedFactor='4.5'", "902", 0},
      {"SpeedFactor='0,85'", "902", 0},
      {"SpeedFactor='4'", nullptr, -1},
      {"SpeedFactor='0.25'", nullptr, -1},
  };
  for (const auto& c : cases) {
    // No case expects -7, so a command that leaves the delay unset fails the checks below.
    std::int32_t delay = -7;
    const std::string reply =
        Run(std::string("<FlashGame Action='PLAY_TEACHER_WAVE' LineIdx='0' WordIdx='-1' ") + c.attributes + "/>",
            &delay);
    if (c.reply == nullptr) {
      EXPECT_EQ(reply, "<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />") << c.attributes;
      EXPECT_GT(delay, 0) << c.attributes;
    } else {
      EXPECT_EQ(reply, std::string("<FlashGame APReturn='PLAY_TEACHER_WAVE_FAIL' LineIdx='0' ErrCode='") +
                           c.reply + "' ErrMsg='1003'/>")
          << c.attributes;
    }
    if (c.delay >= 0) {
      EXPECT_EQ(delay, c.delay) << c.attributes;
    }
  }
}

TEST_F(LessonCommandsTest, DebugPlaybacksCheckTheirSentence) {
  PreloadBoth();
  // The debug replies have a space after the equals sign, which PLAY_TEACHER_WAVE_OK of the normal
  // playback lacks. The comparison is exact, so the space has to stay.
  const std::string teacherOk = "<FlashGame APReturn= 'PLAY_TEACHER_WAVE_OK' />";
  const std::string studentOk = "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />";
  const struct {
    const char* command;
    std::string reply;
  } nothing[] = {
      {"<FlashGame Action='PLAY_TEACHER_WAVE_DEBUG' LineIdx='0' StartSample='0' EndSample='1000'/>", teacherOk},
      {"<FlashGame Action='PLAY_TEACHER_WAVE_DEBUG' LineIdx='99' StartSample='0' EndSample='1000'/>", teacherOk},
      {"<FlashGame Action='PLAY_TEACHER_WAVE_DEBUG' LineIdx='-5' StartSample='0' EndSample='1000'/>", teacherOk},
      {"<FlashGame Action='PLAY_STUDENT_WAVE_DEBUG' LineIdx='0' StartSample='0' EndSample='1000'/>", studentOk},
      {"<FlashGame Action='PLAY_STUDENT_WAVE_DEBUG' LineIdx='2147483647'/>", studentOk},
  };
  for (const auto& c : nothing) {  // before RENEW and grading: nothing to play
    std::int32_t delay = -7;
    EXPECT_EQ(Run(c.command, &delay), c.reply) << c.command;
    EXPECT_EQ(delay, 0) << c.command;
  }
  // The reply says OK whether or not something was played, so only the zero delays and this empty
  // list show that no sound went out.
  EXPECT_TRUE(wavedev::VirtualAudio::Played().empty());

  ASSERT_TRUE(IsTeacherWave(Renew("0"), 0));
  std::int32_t delay = -7;
  // The end sample is one above the largest signed 32-bit value and the start is the smallest one,
  // so neither may wrap around when it is read.
  EXPECT_EQ(Run("<FlashGame Action='PLAY_TEACHER_WAVE_DEBUG' LineIdx='0' StartSample='-2147483648' "
                "EndSample='2147483648' SpeedFactor='1'/>",
                &delay),
            teacherOk);
  EXPECT_EQ(delay, LengthMs(tutor0_.samples.size()));  // clamped to the recording
  EXPECT_EQ(Run("<FlashGame Action='PLAY_TEACHER_WAVE_DEBUG' LineIdx='0' StartSample='0' EndSample='100' "
                "SpeedFactor='nan'/>",
                &delay),
            teacherOk);
  // The reply for a speed that is not a number is still OK; the delay of -1 is the only sign that
  // nothing was played.
  EXPECT_EQ(delay, -1);
}

TEST_F(LessonCommandsTest, StopCommandsCancelHeldSchemeReplies) {
  for (const char* command : {"<FlashGame Action='STOPPLAY'/>", "<FlashGame Action='STOP_SOUND'/>"}) {
    // A new reply is held for each command, under the generation current at that moment, so the
    // first stop cannot make the second check pass. It is polled at once, far inside its five
    // seconds, so kDrop has to come from the stop command.
    const DelayedReply held(DelayedReply::Generation(), std::chrono::seconds(5),
                            DelayedReply::Clock::now());
    const std::string reply = Run(command);
    // The loop does not pair commands with replies: either text is accepted for either command, as
    // the test is about the held reply.
    EXPECT_TRUE(reply == "<FlashGame APReturn = 'PLAY_STATE' State = '0' / >" ||
                reply == "<FlashGame APReturn='STOP_SOUND_OK' />")
        << reply;
    EXPECT_EQ(held.Poll(DelayedReply::Clock::now()), DelayedReply::State::kDrop) << command;
  }
}

TEST_F(LessonCommandsTest, SoundEffectsOutsideTheirFoldersAreRefused) {
  // These are a step up to the parent, an absolute path, a path that enters sfx and then climbs
  // out past it, and an empty name.
  for (const std::string file : {"../x.mp3", "/x.mp3", "sfx/../../x.mp3", ""}) {
    std::int32_t delay = 0;
    // The URL points at the running lesson server, so a download attempt would be counted and
    // break the check for zero requests after the loop.
    EXPECT_EQ(Run("<FlashGame Action='PLAY_SOUND' File='" + file + "' Url='" + lessons_.UrlUtf8("/x.mp3") + "'/>",
                  &delay),
              "<FlashGame APReturn='PLAY_SOUND_FAILED'  ErrCode='902' ErrMsg='1005'/>")
        << file;
    EXPECT_LT(delay, 0) << file;
  }
  EXPECT_EQ(lessons_.AllRequests(), 0);
}

TEST_F(LessonCommandsTest, DeleteCachedDataKeepsRecordingsAndWhatLiesOutside) {
  namespace fs = std::filesystem;
  const std::string cache = CacheFolder();
  // Three names have the extensions that are to be deleted, one of them in a subfolder. The
  // recording and the name mp, which only resembles an extension, have to survive.
  for (const char* name : {"a.vda", "b.vdas", "sfx/c.mp3", "KivoAutoRecord0.wav", "mp"}) {
    fs::create_directories(fs::path(cache + name).parent_path());
    ScratchFolder::WriteText(cache + name, "x");
  }
  fs::create_directories(scratch_.Path("outside"));
  ScratchFolder::WriteText(scratch_.Path("outside/canary.mp3"), "x");
  // A deletion that followed this link would reach the canary outside the cache folder.
  fs::create_directory_symlink(scratch_.Path("outside"), cache + "link");
  EXPECT_EQ(Run("<FlashGame Action='DEL_CACHED_DATA'/>"), "<FlashGame APReturn='DEL_CACHED_DATA_OK' />");
  for (const char* gone : {"a.vda", "b.vdas", "sfx/c.mp3"}) EXPECT_FALSE(fs::exists(cache + gone)) << gone;
  for (const char* kept : {"KivoAutoRecord0.wav", "mp", "Kivo10Log.txt"}) EXPECT_TRUE(fs::exists(cache + kept)) << kept;
  EXPECT_TRUE(fs::exists(scratch_.Path("outside/canary.mp3")));

  // Without HOME there is no cache folder: nothing is deleted, least of all
  // in the working folder.
  const fs::path previous = fs::current_path();
  // With no cache folder a path built from an empty folder name would be relative to the working
  // folder. Moving there puts the canary right where such a deletion would strike.
  fs::current_path(scratch_.Path("outside"));
  env_.Unset("HOME");
  env_.Unset("XDG_CACHE_HOME");
  // This check is not fatal, so the working folder is put back even when it fails.
  EXPECT_EQ(Run("<FlashGame Action='DEL_CACHED_DATA'/>"), "<FlashGame APReturn='DEL_CACHED_DATA_FAIL' />");
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(scratch_.Path("outside/canary.mp3")));
}

// After the cached files are deleted, by this channel or another, the same
// PRELOAD downloads them again instead of trusting the pool's old list.
TEST_F(LessonCommandsTest, PreloadAfterDeletingCachedDataDownloadsAgain) {
  // The sample count identifies the recording, so the reply for index 1 is shown to hold the
  // sentence of s1.vda and not merely some teacher wave.
  const std::string samplesOfB =
      "<t_number_of_samples>" + std::to_string(tutor1_.samples.size()) + "</t_number_of_samples>";
  PreloadBoth();
  ASSERT_EQ(Run("<FlashGame Action='DEL_CACHED_DATA'/>"), "<FlashGame APReturn='DEL_CACHED_DATA_OK' />");
  PreloadBoth();
  EXPECT_EQ(lessons_.Requests("/l/s0.vda"), 2);
  EXPECT_EQ(lessons_.Requests("/l/s1.vda"), 2);
  std::string reply = Renew("1");
  EXPECT_TRUE(IsTeacherWave(reply, 1)) << reply;
  EXPECT_NE(reply.find(samplesOfB), std::string::npos);

  // The second handler shares the cache folder but has its own port and its own sentence pool. Its
  // deletion must be noticed by handler_, which did not carry it out.
  std::unique_ptr<KivoCommandHandler> other;
  {
    pemu::DiagCapture quiet;
    other = std::make_unique<KivoCommandHandler>(50180);
  }
  std::int32_t delay = 0;
  // Run() always talks to handler_, so the other handler is called directly, with wide strings.
  ASSERT_EQ(other->HandleCommand(L"<FlashGame Action='DEL_CACHED_DATA'/>", &delay),
            L"<FlashGame APReturn='DEL_CACHED_DATA_OK' />");
  PreloadBoth();
  EXPECT_EQ(lessons_.Requests("/l/s1.vda"), 3);
  reply = Renew("1");
  EXPECT_TRUE(IsTeacherWave(reply, 1)) << reply;
  EXPECT_TRUE(Boxes().empty());

  PreloadBoth();  // nothing deleted since: the list is kept
  EXPECT_EQ(lessons_.Requests("/l/s1.vda"), 3);
}

// Each GETSCORE right after a STARTREC grades the new take, which has kept
// nothing yet, never the take graded before.
TEST_F(LessonCommandsTest, GetScoreRightAfterStartRecNeverGradesThePreviousTake) {
  PreloadBoth();
  ASSERT_TRUE(IsTeacherWave(Renew("0,1"), 1));
  // Two seconds of silence come before the speech and two seconds after it.
  std::vector<int16_t> heard(22050 * 2, 0);
  const std::vector<int16_t> take = synthetic::SeaShoeMan(9).samples;
  heard.insert(heard.end(), take.begin(), take.end());
  heard.resize(heard.size() + 22050 * 2, 0);
  // A repeating pattern from -3 to 3 is added, depending on the position: sample 0 gets -3, sample
  // 6 gets 3, sample 7 gets -3 again. This take is therefore never digital zero for long, unlike
  // the silence the later rounds record, and the two cannot be confused.
  for (int16_t& s : heard) s = static_cast<int16_t>(s + ((&s - heard.data()) % 7) - 3);
  wavedev::VirtualAudio::SetCapture({.samples = heard, .pacing = wavedev::VirtualAudio::Pacing::kFast, .speedUp = 8.0});
  ASSERT_EQ(Run("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
  // The first take has to be complete and graded before the rounds begin, or there would be no
  // earlier take that could wrongly come back.
  ASSERT_TRUE(WaitUntil([&] { return Run("<FlashGame Action='GETSTATUS'/>").find("Status='-1'") != std::string::npos; }));
  const std::string graded = Run("<FlashGame Action='GETSCORE'/>");
  ASSERT_EQ(graded.rfind("<FlashGame APReturn='SCORE' SentenceIdx='0'", 0), 0u) << graded;

  // From now on the microphone hears silence, in real time. A new take has
  // kept nothing yet (the failure reply) or, on a slow machine, some of that
  // silence; the speech of the graded take never comes back.
  wavedev::VirtualAudio::SetCapture({});
  // One zero here and 99 from the loop make a wave of 100 zeros, the text a wholly silent take has
  // in its reply.
  std::string silentWave = "<s_wave_y>0";
  for (int k = 1; k < 100; ++k) silentWave += " 0";
  silentWave += "</s_wave_y>";
  const auto silentTake = [&](const std::string& reply) {
    return reply.rfind("<FlashGame APReturn='SCORE' SentenceIdx='0'", 0) == 0 &&
           reply.find(silentWave) != std::string::npos;
  };
  // Whether a round gets the failure or a silent take depends on thread timing, so the pair of
  // commands is repeated many times. Each STARTREC also interrupts the recording of the round
  // before.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(Run("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
    const std::string reply = Run("<FlashGame Action='GETSCORE'/>");
    ASSERT_TRUE(reply == kScoreFailure || silentTake(reply)) << "round " << round << ": " << reply;
  }
}

TEST_F(LessonCommandsTest, StudentPlaybackOfTheLastSavedTake) {
  std::int32_t delay = 0;
  EXPECT_EQ(Run("<FlashGame Action='PLAY_STUDENT_WAVE' WordIdx='-1'/>", &delay),
            "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />");  // no file: nothing to hear
  EXPECT_EQ(delay, 0);
  // Asking for a word of a take needs its grading, so this is refused, while the whole take above
  // was answered with OK and no sound.
  EXPECT_EQ(Run("<FlashGame Action='PLAY_STUDENT_WAVE' LineIdx='0' WordIdx='0'/>", &delay),
            "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_NOT_OK' />");  // never graded
}

// A take that matched no sentence is saved as the take of index -1: the
// sentence graded before it keeps its own take for playback and upload, and
// the playback without a sentence index plays the latest take.
TEST_F(LessonCommandsTest, AnUnmatchedTakeKeepsTheTakeOfTheSentenceBefore) {
  // Sentence 3 is the one the microphone will speak. A nonzero index makes sure that the saved
  // file is named after the sentence and not after a default of 0.
  ASSERT_EQ(Preload("<S Index='0' ZWVUrl='s1.vda'/><S Index='3' ZWVUrl='s0.vda'/>"), kReady);
  // The asserts inside return from the lambda only, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE. The seed picks the take: 9 and 13 give different recordings of the
  // same sentence.
  const auto record = [&](int seed) {
    wavedev::VirtualAudio::SetCapture(
        {.samples = rectest::InQuietRoom(synthetic::SeaShoeMan(seed).samples),
         .pacing = wavedev::VirtualAudio::Pacing::kFast,
         .speedUp = 8.0});
    ASSERT_EQ(Run("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
    ASSERT_TRUE(WaitUntil([&] { return Run("<FlashGame Action='GETSTATUS'/>").find("Status='-1'") != std::string::npos; }));
  };
  ASSERT_TRUE(IsTeacherWave(Renew("3"), 3));
  ASSERT_NO_FATAL_FAILURE(record(9));
  const std::string graded = Run("<FlashGame Action='GETSCORE'/>");
  ASSERT_EQ(graded.rfind("<FlashGame APReturn='SCORE' SentenceIdx='3'", 0), 0u) << graded;
  const std::string take3 = ScratchFolder::ReadText(CacheFolder() + "KivoAutoRecord3.wav");
  // A plain WAV header takes 44 bytes, so a larger file holds at least some sound.
  ASSERT_GT(take3.size(), 44u);

  // The next take is graded against no loaded sentence: nothing matches.
  EXPECT_EQ(Renew("99"), RenewError(99, 902, 1007));
  ASSERT_NO_FATAL_FAILURE(record(13));
  EXPECT_EQ(Run("<FlashGame Action='GETSCORE'/>"), kScoreFailure);
  const std::string unmatched = ScratchFolder::ReadText(CacheFolder() + "KivoAutoRecord-1.wav");
  ASSERT_GT(unmatched.size(), 44u);
  // If both takes were equal, the playback checks below could not tell which file was used.
  EXPECT_NE(unmatched, take3);
  EXPECT_EQ(ScratchFolder::ReadText(CacheFolder() + "KivoAutoRecord3.wav"), take3);

  // Checks the reply, the delay and the sound itself. The samples start after the 44-byte header,
  // and the number of sounds played before the command is kept so that an earlier sound cannot
  // satisfy the wait.
  const auto played = [&](const std::string& command, const std::string& wav) {
    const size_t before = wavedev::VirtualAudio::Played().size();
    std::int32_t delay = 0;
    EXPECT_EQ(Run(command, &delay), "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />") << command;
    const std::vector<int16_t> samples(reinterpret_cast<const int16_t*>(wav.data() + 44),
                                       reinterpret_cast<const int16_t*>(wav.data() + wav.size()));
    EXPECT_EQ(delay, LengthMs(samples.size())) << command;
    EXPECT_TRUE(WaitUntil([&] {
      const auto sounds = wavedev::VirtualAudio::Played();
      return sounds.size() > before && sounds.back().samples == samples;
    })) << command;
  };
  played("<FlashGame Action='PLAY_STUDENT_WAVE' LineIdx='3' WordIdx='-1'/>", take3);
  played("<FlashGame Action='PLAY_STUDENT_WAVE' WordIdx='-1'/>", unmatched);

  // The upload of sentence 3 sends its own take.
  ScratchFolder::WriteText(scratch_.Path("take3.wav"), take3);
  // The expected upload is made from the saved take with the same converter, so the contents can
  // be compared byte for byte.
  ASSERT_GE(ConvertWavToMP3(scratch_.Path("take3.wav").c_str(), scratch_.Path("take3.mp3").c_str()), 0);
  upload::UploadServer receiver;
  EXPECT_EQ(Run("<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='" + pemu::WideToUtf8(receiver.Url()) +
                "' FilePrefix='s' SentenceIdxArray='3'/>"),
            "<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />");
  const auto uploads = receiver.Uploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fileName, "s3.mp3");
  EXPECT_EQ(uploads[0].content, ScratchFolder::ReadText(scratch_.Path("take3.mp3")));
}

// Without a cache folder there are no saved takes to upload: a take of that
// name in the working folder is not one of them.
TEST_F(LessonCommandsTest, UploadWithoutACacheFolderSendsNothing) {
  namespace fs = std::filesystem;
  const fs::path previous = fs::current_path();
  fs::create_directories(scratch_.Path("work"));
  // A one-second tone, mono, 16 bits at 22050 samples a second, under the name of a saved take of
  // sentence 0. A lookup relative to the working folder would find a real sound to send.
  ASSERT_TRUE(RunProgram({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", scratch_.Path("work/KivoAutoRecord0.wav"),
                          "synth", "1", "sine", "300", "vol", "0.3"}));
  fs::current_path(scratch_.Path("work"));
  env_.Unset("HOME");
  env_.Unset("XDG_CACHE_HOME");
  env_.Unset("XDG_DATA_HOME");
  {
    pemu::DiagCapture quiet;
    // The handler is made anew after the variables are gone, so it starts without a cache folder.
    handler_ = std::make_unique<KivoCommandHandler>(50176);
  }
  upload::UploadServer receiver;
  EXPECT_EQ(Run("<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='" + pemu::WideToUtf8(receiver.Url()) +
                "' FilePrefix='s' SentenceIdxArray='0'/>"),
            "<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />");
  // The OK reply does not mean that an upload has ended. Without this wait the next check could
  // find the receiver empty just because it looked too early.
  handler_->FinishTransfers(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_TRUE(receiver.Uploads(0, std::chrono::milliseconds(0)).empty());
  // No MP3 may have appeared beside the WAV file either, so the take was not even converted.
  EXPECT_EQ(ScratchFolder::Names(scratch_.Path("work")), std::vector<std::string>{"KivoAutoRecord0.wav"});
  fs::current_path(previous);
}

}  // namespace
