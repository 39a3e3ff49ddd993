#include "app/lesson/UserPref.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/lesson/RTEndPointDetection.h"
#include "tests/lesson/RecorderTestSupport.h"

namespace {

using rectest::LessonAudioTest;

class UserPrefTest : public LessonAudioTest {
 protected:
  // The file holding text; no file for nullptr.
  void PutUserPref(const char* text) {
    if (text) {
      WriteUserPrefText(text);
    } else {
      std::filesystem::remove(UserPrefPath());
    }
  }
};

TEST_F(UserPrefTest, Keys) {
  EXPECT_EQ(GetUserPrefKey(0), "PreScaleNormalize");
  EXPECT_EQ(GetUserPrefKey(1), "AutoRecSignalLevel");
  EXPECT_EQ(GetUserPrefKey(2), "AutoRecBgNoiseLevel");
  EXPECT_EQ(GetUserPrefKey(3), "");
  EXPECT_EQ(GetUserPrefKey(-1), "");
  const std::string folder = CacheFolder();
  EXPECT_EQ(GetUserPrefPath(L"userpref.json"), std::wstring(folder.begin(), folder.end()) + L"userpref.json");
}

TEST_F(UserPrefTest, ReadingTable) {
  const struct {
    const char* what;
    const char* text;
    float gain;  // index 0
  } cases[] = {
      {"a number", R"({"PreScaleNormalize":2.5})", 2.5f},
      {"an integer", R"({"PreScaleNormalize":3})", 3.0f},
      {"true", R"({"PreScaleNormalize":true})", 1.0f},
      {"false", R"({"PreScaleNormalize":false})", 0.0f},
      {"a string", R"({"PreScaleNormalize":"2.5"})", -1.0f},
      {"null", R"({"PreScaleNormalize":null})", -1.0f},
      {"missing key", R"({"Other":2.5})", -1.0f},
      {"too large for a float", R"({"PreScaleNormalize":1e39})", -1.0f},
      {"too large for a double", R"({"PreScaleNormalize":-1e999})", -1.0f},
      {"an array", R"([{"PreScaleNormalize":2.5}])", -1.0f},
      {"garbage", "PreScaleNormalize=2.5", -1.0f},
      {"bytes after the object", R"({"PreScaleNormalize":2.5} x)", -1.0f},
      {"cut short", R"({"PreScaleNormalize":2.5)", -1.0f},
      {"white space around", " \n{\"PreScaleNormalize\" : 2.5}\n", 2.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUserPrefText(c.text);
    EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), c.gain);
    EXPECT_EQ(ParseUserPref(c.text, 0), c.gain);
    EXPECT_EQ(ReadUserPref(kUserPrefFileName, 7), -1.0f);
  }
  std::filesystem::remove(UserPrefPath());
  EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), -1.0f);
}

TEST_F(UserPrefTest, InitCreatesOnlyMissingOrEmptyFiles) {
  InitUserPrefFile(kUserPrefFileName);  // the cache folder does not exist yet
  EXPECT_EQ(UserPrefText(), kNewUserPrefText);
  WriteUserPrefText("");
  InitUserPrefFile(kUserPrefFileName);
  EXPECT_EQ(UserPrefText(), kNewUserPrefText);
  WriteUserPrefText("not json");
  InitUserPrefFile(kUserPrefFileName);
  EXPECT_EQ(UserPrefText(), "not json");
}

TEST_F(UserPrefTest, WritingTable) {
  const struct {
    const char* what;
    const char* before;
    int index;
    float value;
    const char* after;
  } cases[] = {
      {"into the new file", kNewUserPrefText.data(), 0, 2.3f,
       R"({"AutoRecBgNoiseLevel":200.0,"AutoRecSignalLevel":1000.0,"PreScaleNormalize":2.299999952316284})"},
      {"a whole number", R"({"PreScaleNormalize":1})", 1, 4000.0f,
       R"({"AutoRecSignalLevel":4000.0,"PreScaleNormalize":1})"},
      {"other keys stay", R"({"Zebra":[1,{"a":"b"}],"AutoRecSignalLevel":5})", 2, 95.0f,
       R"({"AutoRecBgNoiseLevel":95.0,"AutoRecSignalLevel":5,"Zebra":[1,{"a":"b"}]})"},
      {"garbage is replaced", "PreScaleNormalize=2.5", 0, 7.0f, R"({"PreScaleNormalize":7.0})"},
      {"bytes after the object", R"({"Keep":1} x)", 0, 7.0f, R"({"PreScaleNormalize":7.0})"},
      {"a missing file", nullptr, 2, 1000.0f, R"({"AutoRecBgNoiseLevel":1000.0})"},
      {"an array stays", R"([1, 2])", 0, 7.0f, "[1,2]"},
      {"an unknown index changes nothing", R"({"A":1})", 3, 7.0f, R"({"A":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutUserPref(c.before);
    WriteUserPref(kUserPrefFileName, c.index, c.value);
    EXPECT_EQ(UserPrefText(), c.after);
  }
}

TEST_F(UserPrefTest, RewriteReplacesTheFileInsteadOfOverwritingIt) {
  WriteUserPrefText(R"({"PreScaleNormalize":2.0})");
  std::ifstream old(UserPrefPath(), std::ios::binary);  // opened before the rewrite
  WriteUserPref(kUserPrefFileName, 0, 3.0f);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), R"({"PreScaleNormalize":2.0})");
  EXPECT_EQ(UserPrefText(), R"({"PreScaleNormalize":3.0})");
  EXPECT_EQ(ScratchFolder::Names(CacheFolder()), std::vector<std::string>{"userpref.json"});
}

TEST_F(UserPrefTest, AFileThatCannotBeHadIsLeftAlone) {
  std::filesystem::create_directories(UserPrefPath());  // a folder in its place
  InitUserPrefFile(kUserPrefFileName);
  WriteUserPref(kUserPrefFileName, 0, 3.0f);
  EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), -1.0f);
  EXPECT_TRUE(std::filesystem::is_directory(UserPrefPath()));
  CRTEndPointDetection detection;
  EXPECT_EQ(detection.GetLevels().gain, 7.0);
  EXPECT_EQ(ScratchFolder::Names(CacheFolder()), std::vector<std::string>{"userpref.json"});
}

TEST_F(UserPrefTest, NoCacheFolderReadsNothingAndWritesNothing) {
  env_.Unset("HOME");
  env_.Unset("XDG_CACHE_HOME");
  InitUserPrefFile(kUserPrefFileName);
  WriteUserPref(kUserPrefFileName, 0, 3.0f);
  EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), -1.0f);
  EXPECT_FALSE(std::filesystem::exists("userpref.json"));
}

// Levels loaded by the detection object.
TEST_F(UserPrefTest, LoadedLevels) {
  const struct {
    const char* what;
    const char* text;  // nullptr: no file
    double gain, signal, noise;
  } cases[] = {
      {"no file: the new file's values", nullptr, 1.0, 1000.0, 200.0},
      {"an empty file: the same", "", 1.0, 1000.0, 200.0},
      {"replacements for missing and non-positive values", R"({"PreScaleNormalize":0})", 7.0, 200.0, 1000.0},
      {"unparsable: every replacement", "{", 7.0, 200.0, 1000.0},
      {"values as given", R"({"PreScaleNormalize":2.5,"AutoRecSignalLevel":4000,"AutoRecBgNoiseLevel":100})",
       2.5, 4000.0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutUserPref(c.text);
    CRTEndPointDetection detection;
    const auto levels = detection.GetLevels();
    EXPECT_EQ(levels.gain, c.gain);
    EXPECT_EQ(levels.signal, c.signal);
    EXPECT_EQ(levels.noise, c.noise);
  }
}

TEST_F(UserPrefTest, RecalibrationFromTheHistogram) {
  const struct {
    const char* what;
    int quietBin, quietFrames, loudBin, loudFrames;
    double gain;
    int16_t noise, signal;
  } cases[] = {
      {"1000 frames in bin 50", 50, 1000, 50, 0, 1200.0 / 495, 495, 495},
      // Outside a take that heard nothing, silence and a device's last bits
      // calibrate like any input.
      {"only silent frames: the largest gain", 0, 1000, 0, 0, 20.0, 0, 0},
      {"silence under speech: a noise level of 0", 0, 850, 150, 150, 12000.0 / 4950, 0, 4950},
      {"only the lowest bin", 1, 1000, 1, 0, 20.0, 5, 5},
      {"the lowest bin under speech", 1, 850, 150, 150, 12000.0 / 4950, 5, 4950},
      {"noise just above the lowest bin is a room's", 2, 850, 150, 150, 12000.0 / 4950, 15, 4950},
      {"speech above quiet noise: the signal target bounds the gain", 10, 850, 150, 150,
       12000.0 / 4950, 95, 4950},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUserPrefText(R"({"Extra":"kept"})");
    CRTEndPointDetection detection;
    ASSERT_EQ(detection.InitDetection(nullptr, 0), -2);  // makes the end-pointer
    FrameLevelAnalyzer& analyzer = detection.Analyzer();
    analyzer.histogram[c.quietBin] += c.quietFrames;
    analyzer.histogram[c.loudBin] += c.loudFrames;
    analyzer.frameCount = c.quietFrames + c.loudFrames;
    detection.RecalibrateLevels();

    const float gain = static_cast<float>(c.gain);
    const auto levels = detection.GetLevels();
    EXPECT_EQ(levels.gain, gain);
    EXPECT_EQ(levels.signal, c.signal);
    EXPECT_EQ(levels.noise, c.noise);
    EXPECT_EQ(analyzer.ampFactor, gain);
    EXPECT_EQ(detection.Endpointer()->GetSignalLevel(), gain * static_cast<double>(c.signal));
    EXPECT_EQ(detection.Endpointer()->getnoise(), gain * static_cast<double>(c.noise));
    EXPECT_EQ(analyzer.histogram[c.quietBin], (c.quietFrames + (c.quietBin == c.loudBin ? c.loudFrames : 0)) / 2);
    EXPECT_EQ(analyzer.frameCount, c.quietFrames / 2 + c.loudFrames / 2);
    EXPECT_EQ(ReadUserPref(kUserPrefFileName, 0), gain);
    EXPECT_EQ(ReadUserPref(kUserPrefFileName, 1), c.signal);
    EXPECT_EQ(ReadUserPref(kUserPrefFileName, 2), c.noise);
    EXPECT_NE(UserPrefText().find(R"("Extra":"kept")"), std::string::npos);
  }
}

TEST_F(UserPrefTest, RecalibrationWithoutFramesReloadsAndRewrites) {
  WriteUserPrefText("");
  CRTEndPointDetection detection;
  detection.InitDetection(nullptr, 0);
  detection.RecalibrateLevels();
  const auto levels = detection.GetLevels();
  EXPECT_EQ(levels.gain, 1.0);
  EXPECT_EQ(detection.Analyzer().ampFactor, 1.0);
  // With the new file's levels the end-pointer takes speech as beginning at once.
  EXPECT_EQ(detection.Endpointer()->GetSignalLevel(), 1000.0);
  EXPECT_EQ(detection.Endpointer()->getnoise(), 200.0);
  EXPECT_TRUE(detection.Endpointer()->IsUttBeginOnStart());
  EXPECT_EQ(UserPrefText(), R"({"AutoRecBgNoiseLevel":200.0,"AutoRecSignalLevel":1000.0,"PreScaleNormalize":1.0})");
}

}  // namespace
