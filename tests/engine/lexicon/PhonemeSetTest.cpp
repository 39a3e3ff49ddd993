/*
 * Checks the phoneme tables for English, Mandarin and Japanese through the sets that GetPhonemeSet
 * returns. A symbol's position in its set gives its phoneme index, and each phoneme owns three
 * consecutive states, so a state index is three times the phoneme index plus the state. The tests
 * pin sizes, symbol order, vowel and consonant classes, and the results for unknown symbols and
 * out-of-range states.
 */
#include "engine/lexicon/PhonemeSet.h"

#include <gtest/gtest.h>

#include "platform/base/Diagnostics.h"

namespace {

struct SetCase {
  LanguageType language;
  int setId;
  int size;
  int pauseLastState;
};

TEST(PhonemeSet, SizesIdsAndPauseIsLast) {
  // The last column is 3 * size - 1, the final state of the final phoneme: for English, 3 * 36 + 2
  // = 110.
  const SetCase cases[] = {{English, 11, 37, 110}, {Mandarin, 7, 33, 98}, {Japanese, 10, 26, 77}};
  for (const auto& c : cases) {
    const CPhonemeSet* set = GetPhonemeSet(c.language);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetSetId(), c.setId);
    EXPECT_EQ(set->GetSize(), c.size);
    EXPECT_EQ(set->GetNumOfPhoneStates(), 3 * c.size);
    EXPECT_EQ(set->GetSymbol(c.size - 1), '-');
    EXPECT_EQ(set->GetPhonStateIndex('-', 2), c.pauseLastState);
    EXPECT_EQ(std::string(set->GetMapping()).size(), static_cast<size_t>(c.size));
    EXPECT_EQ(set->GetPhonIndex('$'), -1);
    EXPECT_EQ(set->GetPhonIndex('*'), -1);
    EXPECT_EQ(set->GetPhonIndex('\0'), -1);
    EXPECT_FALSE(set->IsVowel('-'));
    EXPECT_TRUE(set->IsConsonant('b'));
    // Vowels, then consonants, then the pause.
    for (int i = 0; i < c.size - 1; ++i) {
      const char s = set->GetSymbol(i);
      // Comparing the two flags for inequality demands exactly one class per symbol, never both or
      // neither.
      EXPECT_NE(set->IsVowel(s), set->IsConsonant(s)) << s;
      // Once a consonant has appeared, the next symbol must be one too, so no vowel can follow the
      // consonant block.
      if (i > 0 && set->IsConsonant(set->GetSymbol(i - 1))) {
        EXPECT_TRUE(set->IsConsonant(s));
      }
    }
  }
}

// The symbol order numbers the classifiers' outputs, so it must be exact.
TEST(PhonemeSet, SymbolMappingAndClassLists) {
  struct ListCase {
    LanguageType language;
    std::string symbols, mapping, vowels, consonants;
  };
  // The mapping runs parallel to the symbols, one character each: English 'p' at index 11 maps to
  // the 'b' at index 11.
  const ListCase cases[] = {
      {English, "iIE{AOuUV@3pbtdkgmnNlfvTDszSZrchCJjw-", "sEEAAOuwOuubbtlddbddlffldssssuuhtdsw-",
       "iIE{AOuUV@3", "pbtdkgmnNlfvTDszSZrchCJjw"},
      {Mandarin, "ao@EMRiuU()bpmfdtnlgkhjqxZCSrzcs-", "ao@Ea@iuu--bbbfdddlddddddZZZZiii-",
       "ao@EMRiuU()", "bpmfdtnlgkhjqxZCSrzcs"},
      {Japanese, "aeioubpdtXYgkfhcsCrjZzmnw-", "aeioubbdtttddhhhssusssbdu-", "aeiou",
       "bpdtXYgkfhcsCrjZzmnw"},
  };
  // Asking for state 3 below triggers an error message, which this capture absorbs.
  pemu::DiagCapture quiet;
  for (const auto& c : cases) {
    const CPhonemeSet* set = GetPhonemeSet(c.language);
    EXPECT_EQ(set->GetSymbols(), c.symbols);
    EXPECT_EQ(set->GetMapping(), c.mapping);
    std::string vowels, consonants;
    // The loop includes the pause, which must land in neither list. Collecting in index order also
    // checks the order within each class.
    for (int i = 0; i < set->GetSize(); ++i) {
      if (set->IsVowel(set->GetSymbol(i))) vowels += set->GetSymbol(i);
      if (set->IsConsonant(set->GetSymbol(i))) consonants += set->GetSymbol(i);
    }
    EXPECT_EQ(vowels, c.vowels);
    EXPECT_EQ(consonants, c.consonants);
    EXPECT_FALSE(set->IsVowel('\0'));
    // State 3 is clamped to 2, giving the set's last state index.
    EXPECT_EQ(set->GetPhonStateIndex(c.symbols.back(), 3), 3 * set->GetSize() - 1);
  }
  EXPECT_EQ(GetPhonemeSet(static_cast<LanguageType>(0)), nullptr);
}

TEST(PhonemeSet, EnglishStateIndexesAndCase) {
  const CPhonemeSet* en = GetPhonemeSet(English);
  EXPECT_EQ(en->GetPhonStateIndex('i', 0), 0);
  // 'I' has index 1, so its state 1 is 3 * 1 + 1 = 4.
  EXPECT_EQ(en->GetPhonStateIndex('I', 1), 4);
  EXPECT_NE(en->GetPhonIndex('E'), en->GetPhonIndex('e'));
  // An unknown symbol gives -1 itself, not -1 run through the formula, which would be -2.
  EXPECT_EQ(en->GetPhonStateIndex('?', 1), -1);
}

TEST(PhonemeSet, VowelClassDiffersByLanguage) {
  EXPECT_TRUE(GetPhonemeSet(English)->IsVowel('@'));
  EXPECT_TRUE(GetPhonemeSet(Mandarin)->IsVowel('@'));
  // '@' is not among the Japanese symbols, so a missing symbol counts as no vowel.
  EXPECT_FALSE(GetPhonemeSet(Japanese)->IsVowel('@'));
}

TEST(PhonemeSet, StateAboveTwoIsReportedAndClamped) {
  pemu::DiagCapture capture;
  const CPhonemeSet* en = GetPhonemeSet(English);
  // Unclamped, state 7 would give 3 * 36 + 7 = 115, past the 111 English states.
  EXPECT_EQ(en->GetPhonStateIndex('-', 7), 110);
  EXPECT_EQ(capture.error(), "Error: incorrect state in CPhonemeSet, cPhon =[-], nState=[7]\n");
}

}  // namespace
