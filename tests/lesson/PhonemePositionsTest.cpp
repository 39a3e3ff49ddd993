#include "app/lesson/PhonemePositions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/FakeStudentAnalysis.h"

namespace {

using Words = std::vector<std::vector<std::string>>;

// An utterance whose phonemes last 2000 samples each from sample 1000.
FakeStudent Utterance(LanguageType language, const Words& words) {
  FakeStudent u;
  FillUtterance(u, language, words);
  return u;
}

std::vector<uint32_t> U32(std::initializer_list<uint32_t> values) { return values; }

struct ConvertCase {
  const char* name;
  bool mandarin;
  std::string syllable;
  std::string converted;
  int position;
};
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class ConvertTest : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, ReplacesOnlyTheFirstCodeOfTheTable) {
  const ConvertCase& c = GetParam();
  std::string converted = "stale";
  const int position = c.mandarin ? ConvertMandarinFinal(c.syllable, converted)
                                  : ConvertDiphthongCode(c.syllable, converted);
  EXPECT_EQ(converted, c.converted);
  EXPECT_EQ(position, c.position);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ConvertTest,
    testing::Values(ConvertCase{"EnglishAI", false, "AI", "Y", 0},
                    ConvertCase{"EnglishAfterOnset", false, "bOIl", "byl", 1},
                    ConvertCase{"EnglishFirstEntryOnly", false, "EI@U", "e@U", 0},
                    ConvertCase{"EnglishEveryOccurrence", false, "AUsAU", "WsW", 0},
                    ConvertCase{"EnglishNone", false, "kIt", "kIt", -1},
                    ConvertCase{"EnglishEmpty", false, "", "", -1},
                    ConvertCase{"MandarinIau", true, "xiau", "xw", 1},
                    ConvertCase{"MandarinUanBeforeAn", true, "guan", "g{", 1},
                    ConvertCase{"MandarinCapitalUan", true, "jUan", "j<", 1},
                    ConvertCase{"MandarinIaiBeforeAi", true, "jiai", "jY", 1},
                    ConvertCase{"MandarinTwoLetterFinal", true, "ban", "bA", 1},
                    ConvertCase{"MandarinNone", true, "ba", "ba", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// b AI | s I k | m EI @ U over the words "bAI" and "sIk mEI@U".
FakeStudent TwoWordsOverThreeSyllables() {
  return Utterance(English, {{"bAI"}, {"sIk", "mEI@U"}});
}

TEST(PhonemePositions, EnglishDiphthongsBecomeOneDisplayPhonemeEach) {
  FakeStudent u = TwoWordsOverThreeSyllables();
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_EQ(p.displayPhonemes, L"bYsIkme@U");
  EXPECT_EQ(p.phonemesPerDisplay, U32({1, 2, 1, 1, 1, 1, 2, 1, 1}));
  EXPECT_EQ(p.syllableStarts, U32({0, 2, 5}));
  EXPECT_EQ(p.wordStarts, U32({0, 2}));
  EXPECT_TRUE(p.displayScores.empty());
}

TEST(PhonemePositions, MandarinFinalsCountTheirPhonemes) {
  FakeStudent u = Utterance(Mandarin, {{"xiau"}, {"guan", "jUan"}});
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_EQ(p.displayPhonemes, L"xwg{j<");
  EXPECT_EQ(p.phonemesPerDisplay, U32({1, 3, 1, 3, 1, 3}));
  EXPECT_EQ(p.syllableStarts, U32({0, 2, 4}));
  EXPECT_EQ(p.wordStarts, U32({0, 2}));
}

TEST(PhonemePositions, JapaneseAndRawKeepTheEnginePhonemes) {
  struct Case {
    LanguageType language;
    bool raw;
  };
  for (const Case& c : {Case{Japanese, false}, Case{English, true}, Case{Mandarin, true}}) {
    SCOPED_TRACE(testing::Message() << "language " << c.language << " raw " << c.raw);
    FakeStudent u = Utterance(c.language, {{"kai", "sa"}, {"to"}});
    const PhonemePositions p = BuildPhonemePositions(u, c.raw);
    EXPECT_EQ(p.displayPhonemes, L"kaisato");
    EXPECT_EQ(p.phonemesPerDisplay, std::vector<uint32_t>(7, 1));
    EXPECT_EQ(p.syllableStarts, U32({0, 3, 5}));
    EXPECT_EQ(p.wordStarts, U32({0, 5}));
  }
}

TEST(PhonemePositions, OtherLanguagesGiveTheEmptyRecord) {
  FakeStudent u = Utterance(static_cast<LanguageType>(4), {{"ba"}});
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_TRUE(p.displayPhonemes.empty());
  EXPECT_TRUE(p.wordStarts.empty() && p.syllableStarts.empty() && p.phonemesPerDisplay.empty());
  EXPECT_TRUE(GetPhonemeSampleRanges(u, p).empty());
  EXPECT_EQ(FormatPhonemePositions(u, p, true), "");
  SampleRange range;
  EXPECT_EQ(GetWordSampleRange(u, 0, p, range), -1);
}

TEST(PhonemePositions, GrowPastFiveHundredTwelveDisplayPhonemes) {
  FakeStudent u = Utterance(English, {std::vector<std::string>(350, "bAIt")});
  const PhonemePositions p = BuildPhonemePositions(u, false);
  ASSERT_EQ(p.displayPhonemes.size(), 1050u);
  ASSERT_EQ(p.phonemesPerDisplay.size(), 1050u);
  EXPECT_EQ(p.phonemesPerDisplay[1048], 2u);
  EXPECT_EQ(p.syllableStarts.back(), 1047u);
  EXPECT_EQ(GetPhonemeSampleRanges(u, p).size(), 2100u);
}

TEST(PhonemeSampleRanges, DisplayPhonemesSpanTheirEnginePhonemes) {
  FakeStudent u = TwoWordsOverThreeSyllables();
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_EQ(GetPhonemeSampleRanges(u, p),
            U32({0, 2000, 2000, 6000, 6000, 8000, 8000, 10000, 10000, 12000, 12000, 14000, 14000,
                 18000, 18000, 20000, 20000, 22000}));
  EXPECT_EQ(FormatPhonemePositions(u, p, false),
            "0 2000 2000 6000 6000 8000 8000 10000 10000 12000 12000 14000 14000 18000 18000 "
            "20000 20000 22000");
  EXPECT_EQ(FormatPhonemePositions(u, p, true),
            "1000 3000 3000 7000 7000 9000 9000 11000 11000 13000 13000 15000 15000 19000 19000 "
            "21000 21000 23000");
}

TEST(PhonemeSampleRanges, LastDisplayPhonemeEndsWithTheUtterance) {
  // A tutor with fewer phonemes than the student's display phonemes cover
  // repeats its last phoneme and never reads past it.
  FakeStudent student = TwoWordsOverThreeSyllables();
  FakeStudent tutor = Utterance(English, {{"bAI"}, {"sIk"}});
  const PhonemePositions p = BuildPhonemePositions(student, false);
  EXPECT_EQ(GetPhonemeSampleRanges(tutor, p),
            U32({0, 2000, 2000, 6000, 6000, 8000, 8000, 10000, 10000, 12000,  // b Y s I k
                 10000, 12000, 10000, 12000, 10000, 12000, 10000, 12000}));  // m e @ U
}

TEST(PhonemeSampleRanges, JapaneseRangesFollowEnginePhonemes) {
  FakeStudent u = Utterance(Japanese, {{"ka"}, {"i"}});
  u.phonemeEnd[0] = 2500;  // a gap after the first phoneme
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_EQ(GetPhonemeSampleRanges(u, p), U32({0, 1500, 2000, 4000, 4000, 6000}));
}

TEST(PhonemeSampleRanges, AnUtteranceWithoutPhonemesHasNone) {
  for (LanguageType language : {English, Mandarin, Japanese}) {
    FakeStudent u = Utterance(language, {});
    const PhonemePositions p = BuildPhonemePositions(u, false);
    EXPECT_TRUE(p.displayPhonemes.empty());
    EXPECT_TRUE(GetPhonemeSampleRanges(u, p).empty());
    EXPECT_EQ(FormatPhonemePositions(u, p, true), "");
  }
}

struct WordCase {
  const char* name;
  int word;
  int result;
  SampleRange range;
};
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WordSampleRangeTest : public testing::TestWithParam<WordCase> {};

TEST_P(WordSampleRangeTest, RunsToTheNextWordOrTheEnd) {
  const WordCase& c = GetParam();
  FakeStudent u = TwoWordsOverThreeSyllables();
  const PhonemePositions p = BuildPhonemePositions(u, false);
  SampleRange range{7, 7};
  ASSERT_EQ(GetWordSampleRange(u, c.word, p, range), c.result);
  EXPECT_EQ(range.start, c.range.start);
  EXPECT_EQ(range.end, c.range.end);
}

INSTANTIATE_TEST_SUITE_P(TwoWords, WordSampleRangeTest,
                         testing::Values(WordCase{"First", 0, 0, {0, 6000}},
                                         WordCase{"Last", 1, 0, {6000, 22000}},
                                         WordCase{"Negative", -1, -1, {7, 7}},
                                         WordCase{"Count", 2, -1, {7, 7}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WordSampleRange, FailsWithoutWords) {
  FakeStudent u = TwoWordsOverThreeSyllables();
  u.wordStart.clear();
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_TRUE(p.wordStarts.empty());
  SampleRange range;
  EXPECT_EQ(GetWordSampleRange(u, 0, p, range), -1);
}

TEST(WordSampleRange, AWordThatStartsInsideASyllableHasNoRange) {
  FakeStudent u = TwoWordsOverThreeSyllables();
  u.wordStart[1] = 4;  // inside "sIk"
  const PhonemePositions p = BuildPhonemePositions(u, false);
  EXPECT_EQ(p.wordStarts, U32({0}));
  SampleRange range;
  EXPECT_EQ(GetWordSampleRange(u, 1, p, range), -1);
  EXPECT_EQ(GetWordSampleRange(u, 0, p, range), 0);
  EXPECT_EQ(range.end, 22000u);
}

TEST(WordSampleRange, JapaneseWordsUseEnginePhonemes) {
  FakeStudent u = Utterance(Japanese, {{"ka", "sa"}, {"to"}});
  const PhonemePositions p = BuildPhonemePositions(u, false);
  SampleRange range;
  ASSERT_EQ(GetWordSampleRange(u, 0, p, range), 0);
  EXPECT_EQ(range.start, 0u);
  EXPECT_EQ(range.end, 8000u);
  ASSERT_EQ(GetWordSampleRange(u, 1, p, range), 0);
  EXPECT_EQ(range.end, 12000u);
}

}  // namespace
