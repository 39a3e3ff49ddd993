// A lesson exercise end to end over the local servers: the page's commands
// over HTTP and HTTPS, the real command handler, sentence files on a lesson
// server on loopback, the synthetic grading engine, the virtual microphone
// and loudspeaker.
#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/KivoHttpServer.h"
#include "app/shell/core/SslCertificate.h"
#include "audio/Wave.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/PackageBuilder.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/lesson/UploadFixtures.h"
#include "tests/shell/PageSession.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/LimitedFileSystem.h"
#include "tests/support/RunProgram.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using rectest::InQuietRoom;

// The server calls this with its port, and each call makes a new handler. Tests with two servers
// therefore have two independent channels in one process, which share the cache folder.
KivoHttpServer::HandlerFactory CommandHandlers() {
  return [](int port) { return std::make_unique<KivoCommandHandler>(port); };
}

// The parameter chooses the protocol, true for HTTPS. Commands travel as a page would send them,
// through PageClient to the server and on to the handler, so these tests also cover the transport,
// the origin rules and the held replies.
class LessonOverHttpTest : public ShellTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UseSyntheticLesson();
    WriteSettings(std::string("{\"allowedOrigins\": [\"") + kLessonOrigin +
                  "\"], \"supportAddress\": \"help@lessons.example\"}");

    tutor0_ = synthetic::SeaShoeMan(7);
    lessons_.Put("/lesson/s0.vda", poolfixtures::SentenceFile(tutor0_, poolfixtures::kSeaShoeMan));
    lessons_.Put("/lesson/s1.vda",
                 poolfixtures::SentenceFile(poolfixtures::NameFanTake(11), poolfixtures::kNameFan));

    // The first port is given as 0, so the port in use is known only after the start, and
    // everything that needs it asks server_->Port().
    server_ = std::make_unique<KivoHttpServer>(
        HttpServerOptions{.firstPort = 0, .secure = GetParam(), .pageSecret = kTestPageSecret},
        CommandHandlers());
    ASSERT_TRUE(server_->IsRunning());
    std::string caFile;
    // The certificate belongs to a port, so it can be looked up only once the server has one. Its
    // path goes to the client as the authority to verify the server with; over HTTP the path stays
    // empty.
    if (GetParam()) {
      ASSERT_TRUE(EnsureSslCertificate(server_->Port()));
      caFile = CertificatePair::ForPort(server_->Port()).certificatePath;
    }
    page_ = std::make_unique<PageClient>(server_->Port(), caFile);
  }
  // The server stops before any member is destroyed, so its handler cannot outlive the lesson
  // server it downloads from.
  void TearDown() override { server_.reset(); }

  // A missing answer is a failure that does not end the test. The placeholder text then fails the
  // caller's comparison too, instead of an empty optional being read.
  std::string Command(const std::string& command) {
    auto reply = page_->Get(command);
    EXPECT_TRUE(reply) << command;
    return reply.value_or("(no answer)");
  }
  std::string PreloadCommand() const {
    return "<FlashGame Action='PRELOAD'><List UrlPrefix='" + lessons_.UrlUtf8("/lesson/") +
           "'><S Index='0' ZWVUrl='s0.vda'/><S Index='1' ZWVUrl='s1.vda'/></List></FlashGame>";
  }
  // After this both sentences are loaded and chosen for grading, and the teacher wave comes back
  // for index 1, the last of the list.
  void Prepare() {
    ASSERT_EQ(Command(PreloadCommand()), "<FlashGame APReturn='SENTENCES_READY' />");
    const std::string renew = Command("<FlashGame Action='RENEW' SentenceIdxArray='0,1' APSessionID='1'/>");
    ASSERT_EQ(renew.rfind("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='1'> <t_wave_y>", 0), 0u) << renew;
  }
  // The microphone hears the take in a quiet room, eight times faster than
  // real time; the calibration knows the room.
  void Microphone(const std::vector<int16_t>& speech) {
    const std::vector<int16_t> heard = InQuietRoom(speech);
    // Both levels are computed from the very samples the microphone will deliver, so another take
    // brings its own calibration with it. The callers run this before they start a recording.
    ScratchFolder::WriteText(CacheFolder() + "userpref.json",
                             "{\"AutoRecBgNoiseLevel\":" + std::to_string(rectest::FrameLevel(heard, 15)) +
                                 ",\"AutoRecSignalLevel\":" + std::to_string(rectest::FrameLevel(heard, 95)) +
                                 ",\"PreScaleNormalize\":1.0}");
    wavedev::VirtualAudio::SetCapture(
        {.samples = heard, .pacing = wavedev::VirtualAudio::Pacing::kFast, .speedUp = 8.0});
  }

  // A take of sentence 0 from the microphone, and the GETSCORE reply.
  std::string TakeAndScore() {
    // The speech is seed 9 and the tutor's recording is seed 7: the same sentence in a different
    // take, so the grading does not compare a sound with itself.
    Microphone(synthetic::SeaShoeMan(9).samples);
    EXPECT_EQ(Command("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
    // Each status reply must match this form in full, with six decimals in the value; the group
    // picks out the status, which may be negative.
    const std::regex volume("<FlashGame APReturn='VOLUME' Value='\\d+\\.\\d{6}' Status='(-?\\d)' Type='1' />");
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = Command("<FlashGame Action='GETSTATUS'/>");
      std::smatch m;
      EXPECT_TRUE(std::regex_match(status, m, volume)) << status;
      // When the reply does not match, m is empty, so its size is checked before the group is
      // read.
      return m.size() > 1 && m[1] == "-1";
    })) << status;
    return Command("<FlashGame Action='GETSCORE'/>");
  }
  // Uploads the take of sentence 0; what the lesson server received.
  std::string Upload() {
    upload::UploadServer receiver;
    EXPECT_EQ(Command("<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='" + pemu::WideToUtf8(receiver.Url()) +
                      "' FilePrefix='s' SentenceIdxArray='0'/>"),
              "<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />");
    const auto uploads = receiver.Uploads(1);
    EXPECT_EQ(uploads.size(), 1u);
    // The count check above does not end the function, so an empty list has to be caught before
    // its first element is used.
    if (uploads.empty()) return {};
    EXPECT_EQ(uploads[0].fileName, "s0.mp3");
    return uploads[0].content;
  }

  LessonServer lessons_;
  synthetic::Take tutor0_;
  std::unique_ptr<KivoHttpServer> server_;
  std::unique_ptr<PageClient> page_;
};

TEST_P(LessonOverHttpTest, RecordGradeAndUploadATake) {
  Prepare();
  const std::string score = TakeAndScore();
  EXPECT_EQ(score.rfind("<FlashGame APReturn='SCORE' SentenceIdx='0' Score='", 0), 0u) << score;
  const std::string saved = ScratchFolder::ReadText(CacheFolder() + "KivoAutoRecord0.wav");
  ASSERT_GT(saved.size(), 44u);

  // The saved take goes to the lesson server as s0.mp3 and decodes to as
  // long a sound.
  const std::string mp3 = Upload();
  ScratchFolder::WriteText(scratch_.Path("s0.mp3"), mp3);
  // A separate program decodes the upload, so the file is shown to be playable MP3 and not just
  // bytes that arrived.
  ASSERT_TRUE(RunProgram({"mpg123", "-q", "-w", scratch_.Path("s0.wav"), scratch_.Path("s0.mp3")}));
  const std::string decoded = ScratchFolder::ReadText(scratch_.Path("s0.wav"));
  // Size to seconds: less 44 bytes of header, two bytes a sample, 22050 samples a second, so a
  // file of 88244 bytes lasts 2 seconds. MP3 works in whole frames and pads the sound, hence the
  // tolerance of a tenth of a second.
  EXPECT_NEAR((decoded.size() - 44.0) / 2 / 22050, (saved.size() - 44.0) / 2 / 22050, 0.1);
  EXPECT_TRUE(Boxes().empty());
}

// A cache folder on a file system that keeps no mode, gives no lock and has
// no hard links (FAT, a network home without a lock manager): sentences,
// packages, a take, its grading and its upload work as anywhere else, and no
// temporary file is left.
TEST_P(LessonOverHttpTest, ALessonWhereTheFileSystemKeepsNoModeLockOrLink) {
  // This has to exist before Prepare(), so that the download of the single sentences already meets
  // the limits.
  LimitedFileSystem fat;
  Prepare();
  // One recording serves indexes 0 and 2 and the other serves index 1, so the cut has to give one
  // sentence two file names without a hard link.
  lessons_.Put("/lesson/p.vdas",
               PackageBuilder()
                   .Entry(poolfixtures::SentenceFile(tutor0_, poolfixtures::kSeaShoeMan), {0, 2})
                   .Entry(poolfixtures::SentenceFile(poolfixtures::NameFanTake(11), poolfixtures::kNameFan), {1})
                   .Bytes());
  EXPECT_EQ(Command("<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='" + lessons_.UrlUtf8("/lesson/") +
                    "'><P IdxS='0' IdxE='2' ZWVUrl='p.vdas'/></List></FlashGame>"),
            "<FlashGame APReturn='SENTENCES_READY' />");
  const std::string renew = Command("<FlashGame Action='RENEW' SentenceIdxArray='1,2,0' APSessionID='1'/>");
  EXPECT_EQ(renew.rfind("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='0'> <t_wave_y>", 0), 0u) << renew;
  const std::string score = TakeAndScore();
  // The index is left open because positions 0 and 2 hold the same sentence and the take fits
  // both.
  EXPECT_EQ(score.rfind("<FlashGame APReturn='SCORE' SentenceIdx='", 0), 0u) << score;
  EXPECT_FALSE(Upload().empty());
  for (const std::string& name : ScratchFolder::Names(CacheFolder())) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
  // The upload leaves the converted take in the cache folder, beside the recording it was made
  // from.
  EXPECT_TRUE(std::filesystem::exists(CacheFolder() + "KivoAutoRecord0.mp3"));
  EXPECT_TRUE(Boxes().empty());
}

// The other channel's page, which empties the cache once the cut of a
// package has made g_deleteAt names.
PageClient* g_otherChannel = nullptr;
// Atomic because the count is changed by the server's thread, inside the replaced link call, and
// read by the test.
std::atomic<int> g_links{0};
constexpr int kDeleteAt = 1000;

// Stands in for link() during the cut. The comparison is for equality, so the deletion runs once,
// at the call numbered kDeleteAt. The cut waits in this call until the other channel has answered,
// which puts the deletion at the same point on every run instead of leaving it to chance.
int LinkWhileTheOtherChannelDeletesTheCache(const char* existing, const char* name) {
  if (++g_links == kDeleteAt) {
    EXPECT_EQ(g_otherChannel->Get("<FlashGame Action='DEL_CACHED_DATA'/>").value_or(""),
              "<FlashGame APReturn='DEL_CACHED_DATA_OK' />");
  }
  return ::link(existing, name);
}

// PRELOAD of a large package on one channel while DEL_CACHED_DATA runs on
// another: the files deleted under the cut make the preload fail; without
// the deletion it is ready with every file in place.
TEST_P(LessonOverHttpTest, APackageIsReadyOnlyWithEveryFile) {
  // The package must give far more than kDeleteAt names. With 5000, the deletion falls about a
  // fifth of the way in: files already exist to be lost, and many are still to be written
  // afterwards.
  constexpr int kIndexes = 5000;
  std::vector<int16_t> every(kIndexes);
  for (int i = 0; i < kIndexes; ++i) every[i] = static_cast<int16_t>(i);
  lessons_.Put("/lesson/p.vdas",
               PackageBuilder().Entry(poolfixtures::SentenceFile(tutor0_, poolfixtures::kSeaShoeMan), every).Bytes());
  const std::string preload = "<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='" +
                              lessons_.UrlUtf8("/lesson/") + "'><P IdxS='0' IdxE='" +
                              std::to_string(kIndexes - 1) + "' ZWVUrl='p.vdas'/></List></FlashGame>";
  // The second channel uses plain HTTP in both runs of the test, so its client needs no
  // certificate.
  KivoHttpServer other(HttpServerOptions{.firstPort = 0, .pageSecret = kTestPageSecret}, CommandHandlers());
  ASSERT_TRUE(other.IsRunning());
  PageClient otherPage(other.Port(), "");
  g_otherChannel = &otherPage;
  // The count is global and the test runs once for each protocol, so it has to start again from
  // zero.
  g_links = 0;
  const pemu::FileSystemCalls old =
      pemu::SetFileSystemCallsForTesting({.link = &LinkWhileTheOtherChannelDeletesTheCache});
  // Command() never ends the test, so the previous file system calls are always put back on the
  // next line, before the checks.
  const std::string reply = Command(preload);
  pemu::SetFileSystemCallsForTesting(old);
  // Shows that the deletion really happened during the cut; with fewer links the failure below
  // would prove nothing.
  EXPECT_GE(g_links, kDeleteAt);
  // ErrCode is the place of the package in the list, here the first and only entry.
  EXPECT_EQ(reply, "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />");
  // What the failed preload wrote after the deletion is taken back.
  for (const std::string& name : ScratchFolder::Names(CacheFolder())) {
    // Cached names are made from the path of the URL, with dashes for slashes: sentence 0 of
    // /lesson/p.vdas is stored as -lesson-p__0.vda. This prefix covers every sentence of the
    // package.
    EXPECT_FALSE(name.starts_with("-lesson-p_")) << name;
  }

  // The same command succeeds once nothing interferes, so the failed attempt left nothing behind
  // that blocks a new one.
  ASSERT_EQ(Command(preload), "<FlashGame APReturn='SENTENCES_READY' />");
  for (int i = 0; i < kIndexes; ++i) {
    ASSERT_TRUE(std::filesystem::exists(CacheFolder() + "-lesson-p__" + std::to_string(i) + ".vda")) << i;
  }
}

// One name of the cut cannot be linked, and its copy cannot be written, as
// on a full disk.
constexpr const char* kUnwritable = "-lesson-p__3000.vda";

// Fails like the system call, with errno set and -1 returned; the comma operator does both in one
// statement. The name is searched for anywhere in the path, so a temporary name that contains it
// fails as well.
int LinkFailingForOneSentence(const char* existing, const char* name) {
  if (std::string_view(name).find(kUnwritable) != std::string_view::npos) return errno = ENOSPC, -1;
  return ::link(existing, name);
}

// fchmod() gets only a descriptor, so the path is read from the link that Linux keeps for it under
// /proc/self/fd. Together with the failing link this closes both ways to create the file, linking
// and copying.
int ModeFailingForOneSentence(int fd, mode_t mode) {
  const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
  if (path.find(kUnwritable) != std::string::npos) return errno = ENOSPC, -1;
  return ::fchmod(fd, mode);
}

// Both channels' lessons use one package, whose names they share. A PRELOAD
// on this channel whose cut of that package fails takes back what it wrote
// alone (another package's sentences and download), and the other channel's
// lesson keeps every sentence file.
TEST_P(LessonOverHttpTest, AFailedPreloadLeavesTheOtherChannelsSentences) {
  constexpr int kIndexes = 5000;
  std::vector<int16_t> every(kIndexes);
  for (int i = 0; i < kIndexes; ++i) every[i] = static_cast<int16_t>(i);
  lessons_.Put("/lesson/p.vdas",
               PackageBuilder().Entry(poolfixtures::SentenceFile(tutor0_, poolfixtures::kSeaShoeMan), every).Bytes());
  lessons_.Put("/lesson/q.vdas",
               PackageBuilder()
                   .Entry(poolfixtures::SentenceFile(poolfixtures::NameFanTake(11), poolfixtures::kNameFan), {0, 1})
                   .Bytes());
  const std::string prefix = "<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='" + lessons_.UrlUtf8("/lesson/") + "'>";
  const std::string onlyP = prefix + "<P IdxS='0' IdxE='" + std::to_string(kIndexes - 1) + "' ZWVUrl='p.vdas'/></List></FlashGame>";
  // Here package p fills positions 2 to 5001 of the lesson, behind the two sentences of q. Its
  // files keep the names they have in the other channel's lesson, where the same package starts at
  // position 0.
  const std::string qThenP = prefix + "<P IdxS='0' IdxE='1' ZWVUrl='q.vdas'/><P IdxS='2' IdxE='" +
                             std::to_string(kIndexes + 1) + "' ZWVUrl='p.vdas'/></List></FlashGame>";
  KivoHttpServer other(HttpServerOptions{.firstPort = 0, .pageSecret = kTestPageSecret}, CommandHandlers());
  ASSERT_TRUE(other.IsRunning());
  PageClient otherPage(other.Port(), "");
  // The other channel goes first, so every file of p is already in use when the cut on this
  // channel fails.
  ASSERT_EQ(otherPage.Get(onlyP).value_or(""), "<FlashGame APReturn='SENTENCES_READY' />");

  const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting(
      {.fchmod = &ModeFailingForOneSentence, .link = &LinkFailingForOneSentence});
  const std::string reply = Command(qThenP);
  pemu::SetFileSystemCallsForTesting(old);
  // The failing package is the second entry, so ErrCode is 1. Package q had no fault of its own,
  // yet its files must go too, since the preload failed as a whole.
  EXPECT_EQ(reply, "<FlashGame APReturn='SYS_ERROR' ErrCode='1' ErrMsg='-1' />");
  for (const std::string& name : ScratchFolder::Names(CacheFolder())) {
    EXPECT_FALSE(name.starts_with("-lesson-q_")) << name;
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
  for (int i = 0; i < kIndexes; ++i) {
    // This includes sentence 3000, the one that could not be written again: the earlier file has
    // to survive the failed attempt to replace it.
    ASSERT_TRUE(std::filesystem::exists(CacheFolder() + "-lesson-p__" + std::to_string(i) + ".vda")) << i;
  }
  // Having the files is not enough, so the other channel also loads the first and the last
  // sentence from them.
  const std::string renew =
      otherPage.Get("<FlashGame Action='RENEW' SentenceIdxArray='0,4999' APSessionID='1'/>").value_or("");
  EXPECT_EQ(renew.rfind("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='4999'> <t_wave_y>", 0), 0u) << renew;
  EXPECT_TRUE(Boxes().empty());
}

TEST_P(LessonOverHttpTest, DelayedPlaybackReplyLetsOtherCommandsThrough) {
  Prepare();
  // Taken before the request leaves, so the measured wait includes the whole time the answer was
  // held.
  const Clock::time_point sent = Clock::now();
  // The request blocks until its answer comes, so it needs a thread of its own. The time is taken
  // there too, since the main thread may be busy with IS_ALIVE when the answer arrives.
  auto playback = std::async(std::launch::async, [&] {
    auto reply = page_->Get("<FlashGame Action='PLAY_TEACHER_WAVE' LineIdx='0' WordIdx='-1' SpeedFactor='0.85'/>");
    return std::make_pair(reply.value_or(""), Clock::now());
  });
  std::this_thread::sleep_for(100ms);  // the playback command goes first
  const std::string alive = Command("<FlashGame Action='IS_ALIVE'/>");
  const Clock::time_point aliveAt = Clock::now();
  EXPECT_EQ(alive.rfind("<FlashGame APReturn='IS_ALIVE' Port='" + std::to_string(server_->Port()) + "'", 0), 0u);
  const auto [reply, replyAt] = playback.get();
  EXPECT_EQ(reply, "<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />");
  EXPECT_LT(aliveAt, replyAt);
  // The length follows the handler's rounding to whole samples at the new speed: 22050 samples at
  // 0.85 become 25941, which last about 1176 ms.
  const double lengthMs = static_cast<int>(tutor0_.samples.size() / 0.85f) * 1000.0 / 22050;
  const double waitedMs = std::chrono::duration<double, std::milli>(replyAt - sent).count();
  // Only a lower bound is checked, as a slow machine may add any amount of time to the answer.
  EXPECT_GE(waitedMs, lengthMs);
}

TEST_P(LessonOverHttpTest, FreeSpeechResultIsEscaped) {
  using pemu::speech::ScriptedRecognizer;
  // The scripted result contains an ampersand and angle brackets, which would break the reply's
  // markup if they were copied as they are.
  pemu::speech::ScriptedRecognizerFactory factory({{
      .afterBytes = 44100,
      .event = {.kind = ScriptedRecognizer::Event::Kind::kRecognized,
                .result = {pemu::speech::ResultReason::kRecognizedSpeech, "sea shoe man & <x>"}},
  }});
  // Declared after the factory and so destroyed before it: the installed function never outlives
  // the object it came from.
  pemu::speech::ScopedRecognizerFactory installed(factory.Factory());
  Microphone(synthetic::SeaShoeMan(9).samples);
  EXPECT_EQ(Command("<FlashGame Action='STARTSTT' Lang='EN'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
  ASSERT_TRUE(WaitUntil([&] {
    return Command("<FlashGame Action='GETSTTSTATUS'/>").find("Status='-1'") != std::string::npos;
  }));
  const std::string result = Command("<FlashGame Action='GETSTTRESULT'/>");
  std::smatch m;
  // The second number of the score varies from run to run, so any digits are accepted there; the
  // others and the escaped text must match exactly.
  ASSERT_TRUE(std::regex_match(result, m,
                               std::regex("<FlashGame APReturn='STTRESULT' Score='-1,(\\d+),-1,-1,-1'>"
                                          "<sentence_text>sea shoe man &amp; &lt;x&gt;</sentence_text></FlashGame>")))
      << result;
}

// How the page's requests are answered: bodies, refusals and the origin rules.
TEST_P(LessonOverHttpTest, PageRequests) {
  const std::string isAlive = "<FlashGame APReturn='IS_ALIVE' Port='" + std::to_string(server_->Port()) +
                              "' ProcessID='" + std::to_string(KivoCommandHandler::ProcessTag()) + "' />";
  const std::string aliveTarget = page_->GetTarget("<FlashGame Action='IS_ALIVE'/>");
  const std::string longLog = "<FlashGame Action='LOG' Verbose='1' Note='" + std::string(5000, 'n') + "'/>";
  const httplib::Headers jsonp = PageClient::JsonpHeaders(), fetch = PageClient::FetchHeaders();
  // The headers come in by value, so the shared sets stay unchanged. The old entry is erased first
  // because this container may hold a name twice, and emplace alone would send both values.
  const auto With = [](httplib::Headers headers, const char* name, const char* value) {
    headers.erase(name);
    headers.emplace(name, value);
    return headers;
  };
  // Accepted script and fetch requests get the same body, but only fetch gets the header that
  // names the lesson origin. Refusals differ by cause: 400 for a foreign Host or a callback that
  // is not a plain name, 403 for the origin and secret rules, 413 for a body that is too large. A
  // request with no browser headers at all is answered.
  const struct {
    const char* name;
    const char* method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string answer;     // the whole body, when checked
    std::string allowOrigin;
  } cases[] = {
      {"JSONP", "GET", aliveTarget, jsonp, "", 200, "cb({\"value\":\"" + isAlive + "\"})", ""},
      {"JSONP without '&'", "GET", "/?cb", jsonp, "", 200, "cb({\"value\":\"\"})", ""},
      {"fetch GET", "GET", aliveTarget, fetch, "", 200, "cb({\"value\":\"" + isAlive + "\"})", kLessonOrigin},
      {"POST of 5 KB", "POST", "/", fetch, longLog, 200, "({\"value\":\"<FlashGame APReturn= 'LOG_OK' />\"})",
       kLessonOrigin},
      {"PUT", "PUT", "/", fetch, "x", 503, "", ""},
      {"POST of 2 MiB", "POST", "/", fetch, std::string(2 << 20, 'x'), 413, "", ""},
      {"Host evil.example", "GET", aliveTarget, With(jsonp, "Host", "evil.example"), "", 400, "", ""},
      {"other Origin", "GET", aliveTarget, With(fetch, "Origin", "https://evil.example"), "", 403, "", ""},
      {"Origin null", "GET", aliveTarget, With(fetch, "Origin", "null"), "", 403, "", ""},
      {"JSONP that followed a redirect (no secret)", "GET", aliveTarget,
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, "", 403, "", ""},
      {"JSONP of an http page: the Referer does not vouch", "GET", aliveTarget,
       {{"Referer", std::string(kLessonOrigin) + "/lesson/7"}, {"Sec-Fetch-Site", "cross-site"}}, "", 403, "",
       ""},
      {"a navigation with the lesson Origin", "POST", "/", With(fetch, "Sec-Fetch-Mode", "navigate"), longLog,
       403, "", ""},
      {"a local tool", "GET", aliveTarget, {}, "", 200, "", ""},
      {"callback <script>", "GET", "/?%3Cscript%3E&x&_=1", jsonp, "", 400, "", ""},
  };
  for (const auto& c : cases) {
    // Each case has its own connection, so one that the server closes after a refusal cannot
    // disturb the next.
    auto client = page_->Connect();
    httplib::Request request;
    request.method = c.method;
    request.path = c.target;
    request.headers = c.headers;
    if (!c.body.empty()) {
      request.body = c.body;
      request.set_header("Content-Type", "text/plain");
    }
    auto answer = client->send(request);
    ASSERT_TRUE(answer) << c.name << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer) << c.name;
    }
    // Checked in every case: an empty expected value means that the header must be absent, so no
    // refusal may carry it.
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
  }
}

TEST_P(LessonOverHttpTest, QuotesInARepliedAttributeKeepTheAnswerValidJson) {
  Prepare();
  // The speed of 0 makes the playback fail, and that reply repeats LineIdx as the page sent it.
  // The value holds a double quote, a 5 and a backslash, two of which are special inside a JSON
  // string.
  auto reply = page_->Get("<FlashGame Action='PLAY_TEACHER_WAVE' LineIdx='\"5\\' SpeedFactor='0'/>");
  ASSERT_TRUE(reply);  // Value() parsed the JSON
  EXPECT_EQ(*reply, "<FlashGame APReturn='PLAY_TEACHER_WAVE_FAIL' LineIdx='&#34;5\\' ErrCode='902' ErrMsg='1003'/>");
}

// A GET carries a PRELOAD of twenty sentences; a longer one must be posted.
TEST_P(LessonOverHttpTest, LongCommandsArePosted) {
  // Puts the files on the lesson server and returns the command that loads them. The note is only
  // there to lengthen the command; the sentences stay the same.
  auto preload = [&](int sentences, const std::string& note) {
    std::string command = "<FlashGame Action='PRELOAD' Note='" + note + "'><List UrlPrefix='" +
                          lessons_.UrlUtf8("/content/en/course-intermediate/") + "'>";
    for (int i = 0; i < sentences; ++i) {
      const std::string file = "unit-07/lesson-12/sentence-" + std::to_string(i) + ".vda";
      lessons_.Put("/content/en/course-intermediate/" + file, poolfixtures::SentenceFile(tutor0_, poolfixtures::kSeaShoeMan));
      command += "<Sentence Index='" + std::to_string(i) + "' ZWVUrl='" + file + "'/>";
    }
    return command + "</List></FlashGame>";
  };
  const std::string twenty = preload(20, "");
  // Measured on the encoded target, which is longer than the command because its quotes, brackets
  // and spaces are escaped.
  EXPECT_LT(page_->GetTarget(twenty).size() + 16, 8192u);
  EXPECT_EQ(Command(twenty), "<FlashGame APReturn='SENTENCES_READY' />");

  // The 7000 extra characters push the target over 8192 bytes, so the GET is refused with 414. The
  // same command then succeeds in a POST body, so its length as a target was the only obstacle.
  const std::string longer = preload(20, std::string(7000, 'n'));
  EXPECT_GT(page_->GetTarget(longer).size(), 8192u);
  auto answer = page_->Connect()->Get(page_->GetTarget(longer).c_str());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 414);
  EXPECT_EQ(page_->Post(longer).value_or(""), "<FlashGame APReturn='SENTENCES_READY' />");
}

// LoadFile and GradeFile of FIFOs in the developer folder are answered at
// once, and the channel goes on answering.
TEST_P(LessonOverHttpTest, DeveloperCommandsOnAFifoKeepTheChannelAnswering) {
  const std::string developer = scratch_.Path("dev/");
  std::filesystem::create_directories(developer + "u1/s2");
  // The settings file is replaced as a whole, so the allowed origin has to be repeated or the
  // page's commands would be refused from here on.
  WriteSettings(std::string("{\"allowedOrigins\": [\"") + kLessonOrigin + "\"], \"developerFolder\": \"" +
                developer + "\"}");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // command that simply opened one of these would hang the channel.
  for (const char* fifo : {"u1/s2/rec.txt", "take.mp3", "t.vda"}) {
    ASSERT_EQ(::mkfifo((developer + fifo).c_str(), 0600), 0) << fifo;
  }
  // The page's path is mapped into the developer folder by its last two folders, with .txt as the
  // extension, so this reads u1/s2/rec.txt, the first FIFO.
  EXPECT_EQ(Command("<FlashGame Action='LoadFile' StudentFilePath='C:/audio/u1/s2/rec.mp3'/>"),
            "<FlashGame APReturn='LoadFile_OK' PhonemePosition=''> ");
  EXPECT_EQ(Command("<FlashGame Action='GradeFile' TutorFilePath='t.vda' StudentFilePath='take.mp3'/>"), "");
  EXPECT_NE(Command("<FlashGame Action='IS_ALIVE' />").find("APReturn='IS_ALIVE'"), std::string::npos);
}

// A posted command with CR and LF in it is one line of the log, and so is its
// reply: no text of a page can forge a line.
TEST_P(LessonOverHttpTest, APostedCommandWithLineBreaksIsOneLogLine) {
  // The text holds a real CR and LF and, at its end, a backslash followed by the letter n. In the
  // log the line break becomes visible escapes and the backslash is doubled, so the two can still
  // be told apart.
  const std::string command =
      "<FlashGame Action='LOG' Text='x\r\n2099-01-01 00:00:00.000 Web to App: forged\\n' />";
  EXPECT_EQ(page_->Post(command).value_or(""), "<FlashGame APReturn= 'LOG_OK' />");
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "Web to App: <FlashGame Action='LOG' Text='x\\r\\n2099-01-01 00:00:00.000 Web to App: forged\\\\n' />",
                "App to Web: <FlashGame APReturn= 'LOG_OK' />"}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, LessonOverHttpTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace

namespace {

// A suite of its own, so that it can be instantiated for a single protocol while it reuses the
// fixture.
class LessonOverHttpConcurrency : public LessonOverHttpTest {};

// The tool bar's stop-all runs on the main thread while the server's command
// thread grades a take and a playback answer is held.
TEST_P(LessonOverHttpConcurrency, StopAllDuringGradingAndADelayedReply) {
  Prepare();
  Microphone(synthetic::SeaShoeMan(9).samples);
  ASSERT_EQ(Command("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
  // The take has to be complete first, so that GETSCORE has real grading to do while the stops
  // arrive.
  ASSERT_TRUE(WaitUntil(
      [&] { return Command("<FlashGame Action='GETSTATUS'/>").find("Status='-1'") != std::string::npos; }));

  auto score = std::async(std::launch::async, [&] { return page_->Get("<FlashGame Action='GETSCORE'/>"); });
  auto playback = std::async(std::launch::async, [&] {
    return page_->Get("<FlashGame Action='PLAY_TEACHER_WAVE' LineIdx='0' WordIdx='0'/>");
  });
  auto alive = std::async(std::launch::async, [&] { return page_->Get("<FlashGame Action='IS_ALIVE'/>"); });
  // True means that the loop below keeps calling StopAll(); the test clears it once all three
  // answers are in.
  std::atomic<bool> stopping{true};
  std::thread stopAll([&] {
    while (stopping) {
      // Called from this thread and not through a command, so it runs at the same time as the
      // server's own work instead of waiting its turn.
      server_->Handler()->StopAll();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto scored = score.get();
  const auto played = playback.get();
  const auto answered = alive.get();
  stopping = false;
  // The thread is joined before the first fatal check. Leaving the test with it still joinable
  // would end the whole program.
  stopAll.join();
  ASSERT_TRUE(scored);
  // Only the beginning is compared, so a failed score is accepted as well: the stops may cut the
  // grading short, but an answer has to come.
  EXPECT_EQ(scored->rfind("<FlashGame APReturn='SCORE' ", 0), 0u) << *scored;
  EXPECT_EQ(played.value_or(""), "<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />");
  EXPECT_TRUE(answered);
  // After all the stops the channel still takes a command and reports that recording is off.
  EXPECT_EQ(Command("<FlashGame Action='STOPREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='0' />");
}

INSTANTIATE_TEST_SUITE_P(Protocols, LessonOverHttpConcurrency, testing::Values(false),
                         [](const auto&) { return "Http"; });

}  // namespace
