// Uploads of saved takes against a lesson server on loopback: the request,
// the order of the takes, the server's answers and every failure's box.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"
#include "platform/files/AtomicFile.h"
#include "tests/http/FakeProxy.h"
#include "tests/http/ThisMachineSpellings.h"
#include "tests/lesson/UploadFixtures.h"
#include "tests/support/FinishesWithin.h"

namespace {

using namespace std::chrono_literals;
using upload::UploadTest;

constexpr char kFailure[] = "Error: Fail to upload audio files. Response from Server:\n";

TEST(UploadBody, PartsAroundTheMp3ByteForByte) {
  EXPECT_EQ(KVRecorder::UploadBodyPrefix(L"s", 12),
            "--LqjaAjehjrrSjjomSdcsd66746528\r\n"
            "Content-Disposition: form-data; name=\"filename\"; filename=\"s12.mp3\"\r\n"
            "Content-Type: audio/mpeg\r\n"
            "Content-Transfer-Encoding: binary\r\n"
            "\r\n");
  EXPECT_EQ(KVRecorder::UploadBodySuffix(),
            "\r\n--LqjaAjehjrrSjjomSdcsd66746528\r\n"
            "Content-Disposition: form-data; name=\"submitted\"\r\n\r\n"
            "--LqjaAjehjrrSjjomSdcsd66746528--\r\n");
  // The prefix cannot end the header value or the header.
  EXPECT_EQ(KVRecorder::UploadBodyPrefix(L"a\"b\r\nc", -1).substr(33, 80),
            "Content-Disposition: form-data; name=\"filename\"; filename=\"a%22b%0D%0Ac-1.mp3\"\r\n");
}

TEST_F(UploadTest, TakesGoInOrderAsMp3FilesOfTheirOwn) {
  MakeTake(2, 1.0);
  MakeTake(5, 2.0);
  ASSERT_TRUE(uploader_.Start(Job({2, 5})));
  ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
  const auto uploads = server_.Uploads(2);
  ASSERT_EQ(uploads.size(), 2u);
  const struct {
    const char* name;
    double seconds;
  } expected[] = {{"s2.mp3", 1.0}, {"s5.mp3", 2.0}};
  for (size_t i = 0; i < 2; ++i) {
    const upload::Upload& u = uploads[i];
    const std::string index = std::string(expected[i].name).substr(1, 1);
    const std::string mp3 = ScratchFolder::ReadText(folder_.Path("KivoAutoRecord" + index + ".mp3"));
    EXPECT_EQ(u.body, KVRecorder::UploadBodyPrefix(L"s", std::stoi(index)) + mp3 +
                          KVRecorder::UploadBodySuffix());
    EXPECT_EQ(u.fileName, expected[i].name);
    EXPECT_EQ(u.contentType, "multipart/form-data; boundary=LqjaAjehjrrSjjomSdcsd66746528");
    EXPECT_EQ(u.contentLength, std::to_string(u.body.size()));
    EXPECT_EQ(u.expect, "");
    EXPECT_EQ(u.userAgent, "kivo10");
    EXPECT_NEAR(DecodedSeconds(u.content), expected[i].seconds, 0.1);
  }
  EXPECT_TRUE(boxes_->texts().empty());
  EXPECT_EQ(ScratchFolder::Names(folder_.path()),
            (std::vector<std::string>{"KivoAutoRecord2.mp3", "KivoAutoRecord2.wav", "KivoAutoRecord5.mp3",
                                      "KivoAutoRecord5.wav", "settings.json"}));
}

TEST_F(UploadTest, AnswersThatDoNotBeginWithOneShowTheFailureBox) {
  MakeTake(0, 0.3);
  const struct {
    const char* reply;
    std::vector<std::string> boxes;
  } cases[] = {
      {"1x", {}},
      {"1", {}},
      {"0", {std::string(kFailure) + "0"}},
      {"", {kFailure}},
      {" 1", {std::string(kFailure) + " 1"}},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<pemu::RecordingNotifier>();
    pemu::ScopedNotifier installed(recorder);
    server_.Reply(c.reply);
    ASSERT_TRUE(uploader_.Start(Job({0})));
    ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
    EXPECT_EQ(recorder->texts(), c.boxes) << c.reply;
    for (const auto& record : recorder->records()) {
      EXPECT_EQ(record.box.caption, "Uploading Student's Audio Files");
    }
  }
}

TEST_F(UploadTest, ARefusedConnectionCountsAsAnEmptyAnswer) {
  MakeTake(0, 0.3);
  server_.Stop();
  pemu::DiagCapture quiet;
  ASSERT_TRUE(uploader_.Start(Job({0, 0})));
  ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
  EXPECT_EQ(boxes_->texts(), (std::vector<std::string>{kFailure, kFailure}));
}

TEST_F(UploadTest, AFailedFirstConversionPostsNothing) {
  MakeTake(2, 0.3);
  ScratchFolder::WriteText(folder_.Path("KivoAutoRecord3.wav"), "not a wave file");
  for (const std::vector<int32_t>& indexes : {std::vector<int32_t>{7, 2}, std::vector<int32_t>{3, 2}}) {
    auto recorder = std::make_shared<pemu::RecordingNotifier>();
    pemu::ScopedNotifier installed(recorder);
    ASSERT_TRUE(uploader_.Start(Job(indexes)));
    ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
    ASSERT_EQ(recorder->records().size(), 1u);
    EXPECT_EQ(recorder->records()[0].box.text, "Error: Cannot convert student's audio to MP3. ");
    EXPECT_EQ(recorder->records()[0].box.caption, "Saving Student Audio");
  }
  EXPECT_TRUE(server_.Uploads(0).empty());
  const auto names = ScratchFolder::Names(folder_.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.find("mp3") != std::string::npos; }),
            0);
}

// A conversion that fails for want of a take or of a written MP3 tells why
// in its box: a full disk as the lack of space on the cache folder's disk.
int g_modeError = 0;

TEST_F(UploadTest, TheConversionBoxNamesWhyNoMp3WasWritten) {
  const std::string noSpace = "The disk holding the cache folder has no space left (No space left on device).\n";
  const struct {
    const char* name;
    bool takeSaved;
    std::map<int32_t, int> unsaved;  // the recorder's takes that could not be saved
    int modeError;                   // the MP3 file's creation fails with it
    std::string reason;
  } cases[] = {
      {"take not saved on a full disk", false, {{6, ENOSPC}}, 0, noSpace},
      {"take not saved within the quota", false, {{6, EDQUOT}}, 0,
       "The disk holding the cache folder has no space left (Disk quota exceeded).\n"},
      {"take not saved otherwise", false, {{6, EIO}}, 0, "The cache folder cannot be written (Input/output error).\n"},
      {"MP3 not written on a full disk", true, {}, ENOSPC, noSpace},
      {"no take, reason unknown", false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    std::remove(folder_.Path("KivoAutoRecord6.wav").c_str());
    if (c.takeSaved) MakeTake(6, 0.3);
    g_modeError = c.modeError;
    const pemu::FileSystemCalls old = pemu::SetFileSystemCallsForTesting(
        {.fchmod = [](int fd, mode_t mode) { return g_modeError ? (errno = g_modeError, -1) : ::fchmod(fd, mode); }});
    auto recorder = std::make_shared<pemu::RecordingNotifier>();
    {
      pemu::ScopedNotifier installed(recorder);
      pemu::DiagCapture quiet;
      UploadStudentAudioJob job = Job({6});
      job.unsavedTakes = c.unsaved;
      ASSERT_TRUE(uploader_.Start(std::move(job)));
      ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
    }
    pemu::SetFileSystemCallsForTesting(old);
    EXPECT_EQ(recorder->texts(),
              std::vector<std::string>{"Error: Cannot convert student's audio to MP3. " +
                                       (c.reason.empty() ? "" : "\n" + c.reason)})
        << c.name;
  }
  EXPECT_TRUE(server_.Uploads(0).empty());
  for (const std::string& name : ScratchFolder::Names(folder_.path())) EXPECT_EQ(name.find("mp3"), std::string::npos) << name;
}

TEST_F(UploadTest, APrefixCannotBreakThePartHeader) {
  MakeTake(4, 0.3);
  ASSERT_TRUE(uploader_.Start(Job({4}, L"a\"b\r\nc")));
  ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
  const auto uploads = server_.Uploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fileName, "a%22b%0D%0Ac4.mp3");
}

TEST_F(UploadTest, UrlsThatAreNotHttpShowTheParseBoxForEachTake) {
  MakeTake(1, 0.3);
  for (const std::wstring url : {L"ftp://127.0.0.1/upload", L"not a url"}) {
    auto recorder = std::make_shared<pemu::RecordingNotifier>();
    pemu::ScopedNotifier installed(recorder);
    UploadStudentAudioJob job = Job({1, 1});
    job.url = url;
    ASSERT_TRUE(uploader_.Start(std::move(job)));
    ASSERT_TRUE(uploader_.WaitUntilIdle(30s));
    const std::string box = "Error: Cannot parse URL <" + pemu::WideToUtf8(url) +
                            "> in KVRecorder::UploadAFileByHTTP() \nPlease email this message to "
                            "help@example.org\n";
    EXPECT_EQ(recorder->texts(), (std::vector<std::string>{box, box}));
  }
  EXPECT_TRUE(server_.Uploads(0).empty());
}

// With a proxy in the environment, an upload address that spells this
// machine in a way the client refuses gets the parse box, and as a
// redirect's target the failure box; one the client takes is posted direct;
// only another host goes through the proxy. No take leaves by the proxy.
TEST_F(UploadTest, NoSpellingOfThisMachineReachesAProxy) {
  const std::string mp3 = folder_.Path("take.mp3");
  ScratchFolder::WriteText(mp3, "ID3 a take");
  FakeProxy proxy;
  env_.Set("http_proxy", proxy.url());
  size_t uploads = 0;
  ExpectNoSpellingReachesAProxy(
      proxy, server_.port(), "/upload",
      [&](const SpellingCall& c) {
        return KVRecorder::UploadAFileByHTTP(pemu::Utf8ToWide(c.url), L"s", 1, pemu::Utf8ToWide(mp3));
      },
      false,
      [](const SpellingCall& c) { return c.redirected ? kFailure : "Error: Cannot parse URL <" + c.url; },
      [&](bool sent) {
        EXPECT_TRUE(sent);
        EXPECT_EQ(server_.Uploads(++uploads).size(), uploads);
      },
      /*logged=*/"");
  EXPECT_EQ(server_.Uploads().size(), uploads);
}

TEST_F(UploadTest, AnEmptyListEndsAtOnceAndAMissingFileIsNotSent) {
  ASSERT_TRUE(uploader_.Start(Job({})));
  ASSERT_TRUE(uploader_.WaitUntilIdle(5s));
  EXPECT_FALSE(KVRecorder::UploadAFileByHTTP(server_.Url(), L"s", 1,
                                             pemu::Utf8ToWide(folder_.Path("missing.mp3"))));
  EXPECT_TRUE(server_.Uploads(0).empty());
  EXPECT_TRUE(boxes_->texts().empty());
}

TEST_F(UploadTest, ShutDownEndsASilentUploadAtOnce) {
  MakeTake(1, 0.3);
  server_.BeSilent();
  ASSERT_TRUE(uploader_.Start(Job({1, 1, 1})));
  ASSERT_EQ(server_.Uploads(1).size(), 1u);
  EXPECT_TRUE(FinishesWithin(3s, [&] { uploader_.AbortAll(); }));
  EXPECT_FALSE(uploader_.Start(Job({1})));
  EXPECT_TRUE(boxes_->texts().empty());
  server_.Stop();
  EXPECT_EQ(server_.Uploads(0).size(), 1u);
}

}  // namespace
