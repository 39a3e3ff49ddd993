// The English dictionary that the build generates from the CMU dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/lexicon/PhonemeSet.h"
#include "engine/lexicon/SonexDictionary.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/DictionaryTestFiles.h"

namespace {

// Loading a dictionary of over 100,000 words is costly, so it happens once per suite and the tests
// share the result. They only read it, which keeps them independent of their order. A failed load
// does not stop the suite, so each test asserts loaded first and prints the captured messages.
class EnglishDictionary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dictionary = new SonexDictionary;
    pemu::DiagCapture capture;
    loaded = dictionary->Load(kGeneratedEnglish);
    messages = capture.error();
  }
  static void TearDownTestSuite() {
    delete dictionary;
    dictionary = nullptr;
  }

  static SonexDictionary* dictionary;
  static bool loaded;
  static std::string messages;
};

SonexDictionary* EnglishDictionary::dictionary = nullptr;
bool EnglishDictionary::loaded = false;
std::string EnglishDictionary::messages;

TEST_F(EnglishDictionary, LoadsEveryEntry) {
  ASSERT_TRUE(loaded) << messages;
  const int numWords = dictionary->GetNumOfWords();
  EXPECT_EQ(dictionary->GetPhonemeSetKind(), SonexDictionary::kKindEnglish);
  EXPECT_GT(numWords, 100000);
  EXPECT_LT(numWords, 110000);
  // Nothing dropped: the only message is the count.
  EXPECT_EQ(messages, "SonexDictionary: " + std::to_string(numWords) + "\twords loaded from <" +
                          kGeneratedEnglish + ">\n");

  // Every line after the header holds one pronunciation, and all were kept.
  std::ifstream file(kGeneratedEnglish, std::ios::binary);
  // Counts newline characters, so the last line must end in one to be included. The header
  // accounts for the one subtracted below.
  const long lines = std::count(std::istreambuf_iterator<char>(file), {}, '\n');
  long pronunciations = 0;
  // Sums pronunciations rather than words, because a word with several file lines becomes one
  // entry.
  for (int i = 0; i < numWords; ++i) pronunciations += dictionary->GetWord(i)->GetNumOfPronunciations();
  EXPECT_EQ(pronunciations, lines - 1);
}

TEST_F(EnglishDictionary, EveryEntryIsValidAndFound) {
  ASSERT_TRUE(loaded) << messages;
  const CPhonemeSet* set = GetPhonemeSet(English);
  pemu::DiagCapture capture;
  for (int i = 0; i < dictionary->GetNumOfWords(); ++i) {
    const auto word = dictionary->GetWord(i);
    // Compares pointers, not text: a second entry with the same spelling would fail, since a
    // lookup returns just one of them.
    ASSERT_EQ(dictionary->LookupWord(word->GetText()).get(), word.get()) << i;
    for (int k = 0; k < word->GetNumOfPronunciations(); ++k) {
      const DictPronunciation& p = word->GetPronunciation(k);
      const std::vector<int>& starts = p.GetSyllableStarts();
      ASSERT_FALSE(starts.empty());
      ASSERT_EQ(starts[0], 0);
      // With less_equal, equal neighbours count as unsorted, so starts must strictly increase: {0,
      // 2} passes and {0, 0} fails, which rules out empty syllables.
      ASSERT_TRUE(std::is_sorted(starts.begin(), starts.end(), std::less_equal<>()));
      ASSERT_LT(starts.back(), p.GetNumOfPhonemes());
      ASSERT_EQ(p.GetSyllableMarks().size(), starts.size());
      // The pause belongs to the phoneme set, so Contains alone would let it through.
      for (char c : p.GetPhonemes()) ASSERT_TRUE(set->Contains(c) && c != '-') << c;
    }
  }
  // The capture began after loading, so any text here comes from the lookups and checks above.
  EXPECT_EQ(capture.text(), "");
}

TEST_F(EnglishDictionary, WordsAndSentences) {
  ASSERT_TRUE(loaded) << messages;
  const auto hello = dictionary->LookupWord(L"Hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->GetPronunciation(0).GetPhonemes(), "h@l@U");
  EXPECT_EQ(hello->GetPronunciation(0).GetSyllableMarks(), (std::vector<int>{0, 1}));
  EXPECT_GE(dictionary->LookupWord(L"a")->GetNumOfPronunciations(), 2);  // homographs merged

  ParsedSentence sentence;
  ASSERT_EQ(dictionary->ParseSentence(L"I have 2,500 apples.", sentence), 0);
  std::wstring texts;
  // Each word adds a trailing space, hence the one ending the expected text. The full stop yields
  // no word.
  for (int i = 0; i < sentence.GetNumOfWords(); ++i) texts += sentence.GetWord(i).GetText() + L" ";
  EXPECT_EQ(texts, L"I HAVE TWO THOUSAND AND FIVE HUNDRED APPLES ");
}

}  // namespace
