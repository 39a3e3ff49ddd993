// Uploads of one index at once, while the take of that index is saved again:
// each request carries one whole MP3 of its own, of the take as it was when
// that upload converted it, and no temporary file is left.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lesson/UploadFixtures.h"

namespace {

using namespace std::chrono_literals;

class StudentAudioUploadConcurrency : public upload::UploadTest {};

TEST_F(StudentAudioUploadConcurrency, TwoUploadsOfOneIndexEachSendAWholeMp3) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    MakeTake(3, 1.0);
    ASSERT_TRUE(uploader_.Start(Job({3})));
    MakeTake(3, 2.0);  // saved again while the first upload converts and sends it
    ASSERT_TRUE(uploader_.Start(Job({3})));
    ASSERT_TRUE(uploader_.WaitUntilIdle(60s));
  }
  const auto uploads = server_.Uploads(2 * kRounds);
  ASSERT_EQ(uploads.size(), 2u * kRounds);
  bool lastOnDisk = false;
  for (const upload::Upload& u : uploads) {
    EXPECT_EQ(u.fileName, "s3.mp3");  // the body is the form around one file
    EXPECT_EQ(u.contentLength, std::to_string(u.body.size()));
    const double seconds = DecodedSeconds(u.content);
    EXPECT_TRUE(std::abs(seconds - 1.0) < 0.1 || std::abs(seconds - 2.0) < 0.1) << seconds;
    lastOnDisk = lastOnDisk || u.content == ScratchFolder::ReadText(folder_.Path("KivoAutoRecord3.mp3"));
  }
  EXPECT_TRUE(lastOnDisk);
  EXPECT_TRUE(boxes_->texts().empty());
  EXPECT_EQ(ScratchFolder::Names(folder_.path()),
            (std::vector<std::string>{"KivoAutoRecord3.mp3", "KivoAutoRecord3.wav", "settings.json"}));
}

}  // namespace
