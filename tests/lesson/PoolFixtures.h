// Sentence files of synthetic takes for the sentence-pool tests, and the
// fixture every pool test starts from: a scratch home whose DataFiles hold
// the synthetic engine's dictionary, the synthetic grading engine loaded, and
// a lesson server on loopback.
//
//   std::string file = poolfixtures::SentenceFile(synthetic::SeaShoeMan(7), kSeaShoeMan, 5);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/lesson/ZwvPool.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/zwv5/SentenceFile.h"
#include "platform/zwv5/record/ZWVFile.h"
#include "tests/engine/SyntheticEngine.h"
#include "tests/engine/SyntheticGrading.h"
#include "tests/lesson/LessonScratch.h"
#include "tests/lesson/LessonServer.h"

namespace poolfixtures {

inline constexpr wchar_t kSeaShoeMan[] = L"Sea shoe man.";
inline constexpr wchar_t kNameFan[] = L"Name fan.";

// "name fan", two words the synthetic engine knows.
inline synthetic::Take NameFanTake(uint32_t seed = 11) {
  return synthetic::MakeTake({{'-', 0.25},
                              {'n', 0.08},
                              {'E', 0.16},
                              {'m', 0.08},
                              {'-', 0.12},
                              {'f', 0.10},
                              {'{', 0.15},
                              {'n', 0.08},
                              {'-', 0.3}},
                             seed);
}

// The align-info block of the engine's analysis of a take; empty when the
// engine cannot analyse it.
inline std::vector<unsigned char> AlignInfoOf(const synthetic::Take& take,
                                              const std::wstring& sentence) {
  std::vector<int16_t> samples = take.samples;  // Align filters in place
  AnalyzedAudio tutor(English);
  pemu::DiagCapture quiet;
  const auto n = static_cast<uint32_t>(samples.size());
  std::vector<unsigned char> block(AnalyzedAudio::GetSizeOfAlignInfo());
  if (tutor.AddPossibleSentence(sentence) < 0 || tutor.Align(n, samples.data()) < 0 ||
      tutor.Analyze(n, samples.data()) < 0 || tutor.GetAlignInfo(block.data()) != 0) {
    return {};
  }
  return block;
}

struct SentenceOptions {
  int version = 5;  // 5 and later store the tutor's alignment
  int32_t l2Type = ZWVFile::L2English;
  std::wstring alignedSentence = {};  // the sentence the stored alignment is made from
};

// A sentence file of the take. With version 5 the engine's alignment of the
// take (to alignedSentence, else to sentence) is stored in it.
inline std::string SentenceFile(const synthetic::Take& take, const std::wstring& sentence,
                                const SentenceOptions& options = {}) {
  zwv5::SentenceFileContents contents;
  contents.version = static_cast<uint8_t>(options.version);
  contents.l2Type = options.l2Type;
  contents.sentence = sentence;
  contents.samples = take.samples;
  if (options.version >= 5) {
    contents.alignInfo =
        AlignInfoOf(take, options.alignedSentence.empty() ? sentence : options.alignedSentence);
  }
  const std::vector<unsigned char> bytes = zwv5::EncodeSentenceFile(contents);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace poolfixtures

class PoolTestBase : public testing::Test {
 protected:
  void SetUp() override {
    const std::string dataFiles = scratch_.Path("DataFiles/");
    std::filesystem::create_directories(dataFiles);
    ScratchFolder::WriteText(dataFiles + "QEN-UTF8Order.txt", synthetic::SmallEnglishDictionary());
    scratch_.env().Set("PEMU_DATA_DIR", dataFiles);
    synthetic::LoadSyntheticGradingEngine();
  }

  LessonScratch scratch_;
  LessonServer server_;
};

// A pool test whose pool holds the given sentence files, served as
// /lesson/s<i>.vda and preloaded.
class PreloadedPoolTest : public PoolTestBase {
 protected:
  void SetUp() override {
    PoolTestBase::SetUp();
    pemu::DiagCapture quiet;
    pool_ = std::make_unique<CZwvPool>();
  }
  void Preload(const std::vector<std::string>& files) {
    std::vector<std::wstring> urls;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string target = "/lesson/s" + std::to_string(i) + ".vda";
      server_.Put(target, files[i]);
      urls.push_back(server_.Url(target));
    }
    int failIndex = 0;
    ASSERT_EQ(pool_->PreLoadSentences(urls, failIndex), 0);
  }

  std::unique_ptr<CZwvPool> pool_;
};
