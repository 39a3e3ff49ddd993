// One take heard again and again through ALSA's file device, each time from
// the same calibration, with the real command handler: what the recorder
// keeps and the scores it gets must not depend on the time the take took or
// on a busy machine. Where input is lost on the way, the loss is logged.
//
// Each stop recalibrates and rewrites the preference file, so every round
// writes the room's levels back before its handler (and recorder) is made.
#include <sched.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/lesson/LessonProtocol.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "platform/base/Diagnostics.h"
#include "tests/lesson/LessonServer.h"
#include "tests/lesson/PoolFixtures.h"
#include "tests/shell/ShellTestSupport.h"

namespace {

constexpr int kRounds = 20;

struct Round {
  size_t kept = 0;     // samples the recorder kept (origStudent.wav)
  std::string scores;  // the SCORE reply's Score attribute
  bool operator==(const Round&) const = default;
};

// Busy threads on every core while it lives: the cores this process may run
// on, which are fewer than the machine's under taskset or a container's limit.
class CpuLoad {
 public:
  CpuLoad() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int n = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                      ? std::max(1, CPU_COUNT(&allowed))
                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
        }
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class SameTake : public ShellTest {
 protected:
  void SetUp() override {
    UseSyntheticLesson();
    lessons_.Put("/lesson/s0.vda",
                 poolfixtures::SentenceFile(synthetic::SeaShoeMan(7), poolfixtures::kSeaShoeMan));
    heard_ = rectest::InQuietRoom(synthetic::SeaShoeMan(9).samples);
    levels_ = "{\"AutoRecBgNoiseLevel\":" + std::to_string(rectest::FrameLevel(heard_, 15)) +
              ",\"AutoRecSignalLevel\":" + std::to_string(rectest::FrameLevel(heard_, 95)) +
              ",\"PreScaleNormalize\":1.0}";
    const std::string capture = scratch_.Path("take.raw");
    std::FILE* file = std::fopen(capture.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(heard_.data(), 2, heard_.size(), file);
    std::fclose(file);
    env_.Set("ALSA_CONFIG_PATH", std::string(PEMU_SOURCE_DIR) + "/tests/audio/asound.conf");
    env_.Set("PEMU_ALSA_CAPTURE_FILE", capture);
    env_.Set("PEMU_ALSA_PLAYBACK_FILE", "/dev/null");
    wavedev::SetBackend(wavedev::Backend::kAlsa);
  }

  // One lesson exercise as the page runs it, with a handler of its own, so
  // that the device opens anew and the capture file is heard from its start.
  Round Grade() {
    ScratchFolder::WriteText(CacheFolder() + "userpref.json", levels_);
    KivoCommandHandler handler(0);
    auto run = [&](const std::string& command) {
      std::int32_t delay = 0;
      return pemu::WideToUtf8(handler.HandleCommand(pemu::Utf8ToWide(command), &delay));
    };
    EXPECT_EQ(run("<FlashGame Action='PRELOAD'><List UrlPrefix='" + lessons_.UrlUtf8("/lesson/") +
                  "'><S Index='0' ZWVUrl='s0.vda'/></List></FlashGame>"),
              "<FlashGame APReturn='SENTENCES_READY' />");
    const std::string session = std::to_string(SessionCheck(KivoCommandHandler::ProcessTag()));
    EXPECT_EQ(run("<FlashGame Action='RENEW' SentenceIdxArray='0' APSessionID='" + session + "'/>")
                  .rfind("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='0'>", 0),
              0u);
    EXPECT_EQ(run("<FlashGame Action='STARTREC'/>"), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />");
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = run("<FlashGame Action='GETSTATUS'/>");
      return status.find("Status='-1'") != std::string::npos;
    })) << status;
    const std::string score = run("<FlashGame Action='GETSCORE'/>");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(score, found, std::regex("Score='([^']*)'"))) << score;
    return {rectest::LoadWav(CacheFolder() + "origStudent.wav").size(), found.size() > 1 ? found[1].str() : ""};
  }

  // kRounds gradings; each must match the first unless the log tells of lost input.
  void GradeAlike(const char* condition) {
    pemu::DiagCapture diagnostics;
    std::vector<Round> rounds;
    for (int i = 0; i < kRounds; ++i) rounds.push_back(Grade());
    const bool lossLogged = diagnostics.text().find("lost") != std::string::npos;
    for (size_t i = 0; i < rounds.size() && !lossLogged; ++i) {
      EXPECT_EQ(rounds[i], rounds[0]) << condition << ", round " << i + 1 << ": kept " << rounds[i].kept
                                      << " samples, scores " << rounds[i].scores;
    }
    ASSERT_GT(rounds[0].kept, 5512u);
    EXPECT_EQ(rounds[0].scores.rfind("-1", 0), std::string::npos) << rounds[0].scores;
  }

  LessonServer lessons_;
  std::vector<int16_t> heard_;
  std::string levels_;
};

TEST_F(SameTake, GradesAlikeEveryTime) { GradeAlike("idle machine"); }

TEST_F(SameTake, GradesAlikeBesideACpuLoad) {
  CpuLoad load;
  GradeAlike("every core busy");
}

}  // namespace
