/*
 * Checks how a Sonex dictionary is loaded from text, how single pronunciation entries are
 * converted and validated, and how sentences are split into tokens and turned into lists of words.
 * Most tests walk a table of short inputs and compare return codes, words and diagnostic messages.
 * The fixture loads one dictionary per language afresh for each of its tests, so a test can reload
 * one without affecting another. The tests at the end cover what must outlive a reload: words held
 * by a parsed sentence stay readable after their dictionary is replaced, emptied or reloaded on
 * another thread.
 */
#include "engine/lexicon/SonexDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "tests/engine/DictionaryTestFiles.h"

namespace {

using Words = std::vector<std::wstring>;

// A small English dictionary with the words the sentence cases need.
std::string MiniEnglish() {
  // The header ends in the word count, 23. Load stops at that count, so adding a word means
  // raising it here and in LoadFromFolder. Words must ascend (DON'T before DOT, as N precedes T),
  // because a word out of order makes Load fail. The number after a word is its pronunciation
  // count; READ has two, the second on its own line starting with '?'. TWELVE and TWENTY must stay
  // absent, since the number tests rely on their being skipped.
  return "x 5 EN_QEP5 23\n"
         "AND 1 ? 1 0 0 {nd\n"
         "APPLES 1 ? 2 10 0 2 {p@lz\n"
         "DON'T 1 ? 1 1 0 dont\n"
         "DOT 1 ? 1 1 0 dAt\n"
         "EIGHT 1 ? 1 1 0 et\n"
         "FIVE 1 ? 1 1 0 fYv\n"
         "FOUR 1 ? 1 1 0 fOr\n"
         "HAVE 1 ? 1 1 0 h{v\n"
         "HELLO 1 ? 2 10 0 3 helo\n"
         "HUNDRED 1 ? 2 10 0 3 hVndrEd\n"
         "I 1 ? 1 1 0 Y\n"
         "NINE 1 ? 1 1 0 nYn\n"
         "ONE 1 ? 1 1 0 wVn\n"
         "POINT 1 ? 1 1 0 pynt\n"
         "READ 2 ? 1 1 0 rid\n"
         "? 1 1 0 rEd\n"
         "ROCK 1 ? 1 1 0 rAk\n"
         "SEVEN 1 ? 2 10 0 2 sEv@n\n"
         "SIX 1 ? 1 1 0 sIks\n"
         "THOUSAND 1 ? 2 10 0 3 TWz@nd\n"
         "THREE 1 ? 1 1 0 Tri\n"
         "TWO 1 ? 1 1 0 tu\n"
         "WORLD 1 ? 1 1 0 wRld\n"
         "ZERO 1 ? 2 10 0 2 zIro\n";
}

// Copies the texts in sentence order, so that a whole parse can be compared with one expected
// list. A sentence without words gives an empty list.
Words TextsOf(const ParsedSentence& sentence) {
  Words texts;
  for (int i = 0; i < sentence.GetNumOfWords(); ++i) texts.push_back(sentence.GetWord(i).GetText());
  return texts;
}

// One dictionary per language, loaded quietly.
class DictionaryTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can take all three
  // dictionaries as loaded. The capture ends with this function, and a test that checks messages
  // starts its own.
  void SetUp() override {
    pemu::DiagCapture quiet;
    ASSERT_TRUE(english.Load(folder.Write("en.txt", MiniEnglish())));
    ASSERT_TRUE(mandarin.Load(kFixtureFolder + "QCN-UTF8Order.txt"));
    ASSERT_TRUE(japanese.Load(kFixtureFolder + "QJP-UTF8Order.txt"));
  }

  // Anything but English and Mandarin falls through to the Japanese dictionary.
  const SonexDictionary& Of(LanguageType language) const {
    return language == English ? english : language == Mandarin ? mandarin : japanese;
  }

  ScratchFolder folder;
  SonexDictionary english, mandarin, japanese;
};

// ---------------------------------------------------------------------------
// Pronunciation entries.

struct EntryCase {
  int kind;
  std::string entry;
  // What ReadAPronunEntry returns: 0 for an accepted entry, -1 for a refused one.
  int result;
  std::string phonemes;
  // An empty starts list means that neither list is compared, as in the case with 64 syllables.
  std::vector<int> starts, marks;
};

// Builds an entry of n one-letter syllables, each marked 1. For n = 3 it gives "? 3 111 0 1 2
// bbb": the syllable count, one mark digit per syllable, the start of each syllable, then the
// code.
std::string ManySyllables(int n) {
  std::string marks(n, '1'), starts, code;
  for (int i = 0; i < n; ++i) starts += std::to_string(i) + " ", code += 'b';
  return "? " + std::to_string(n) + " " + marks + " " + starts + code;
}

TEST(DictionaryEntry, ReadsConvertsAndValidates) {
  constexpr int en = SonexDictionary::kKindEnglish, cn = SonexDictionary::kKindMandarin,
                jp = SonexDictionary::kKindJapanese;
  // Starts in an entry count code letters, while the expected starts count expanded phonemes. In
  // "helo" with starts 0 and 3, e becomes EI and o becomes @U, so the o at index 3 lands at index
  // 4 of "hEIl@U". With "#helo" and starts 0 and 4 the o first lands at 5, and dropping the mark
  // brings it back to 4. A Japanese entry whose syllable count is 0 or negative has no marks or
  // starts and becomes one syllable at 0 with mark 1.
  const EntryCase cases[] = {
      {en, "? 2 10 0 3 helo", 0, "hEIl@U", {0, 4}, {1, 0}},
      {en, "? 3 102 0 1 2 WYy", 0, "AUAIOI", {0, 2, 4}, {1, 0, 2}},
      {en, "? 1 1 0 R", 0, "3", {0}, {1}},
      {cn, "? 1 3 0 zA", 0, "zan", {0}, {3}},
      {cn, "? 1 1 0 #A", 0, "an", {0}, {1}},
      {cn, "? 2 12 0 2 ZIg[", 0, "ZoMguo", {0, 3}, {1, 2}},
      {jp, "? 0 koNniCiwa", 0, "konniCiwa", {0}, {1}},
      {jp, "? -3 koNniCiwa", 0, "konniCiwa", {0}, {1}},
      {jp, "? 2 11 0 3 nihoN", 0, "nihon", {0, 3}, {1, 1}},
      // A leading '#' goes and the later syllables move back with it.
      {en, "? 2 10 0 4 #helo", 0, "hEIl@U", {0, 4}, {1, 0}},
      {jp, "? 2 11 0 3 #nihoN", 0, "nihon", {0, 2}, {1, 1}},
      {en, "? 2 10 0 1 #helo", -1, "", {}, {}},  // the first syllable was only the mark
      {cn, "? 2 11 0 1 #A", -1, "", {}, {}},     // '#' alone expands to nothing
      {en, ManySyllables(64), 0, std::string(64, 'b'), {}, {}},
      {en, ManySyllables(65), -1, "", {}, {}},
      {en, "? 0 koNniCiwa", -1, "", {}, {}},  // only Japanese has entries without syllables
      {cn, "? 0 zA", -1, "", {}, {}},
      {en, "? 2 1 0 3 helo", -1, "", {}, {}},    // mark count differs from S
      {en, "? 2 1x 0 3 helo", -1, "", {}, {}},   // a mark that is no digit
      {en, "? 2 10 0 helo", -1, "", {}, {}},     // a start missing
      {en, "? 2 10 1 3 helo", -1, "", {}, {}},   // first start not 0
      {en, "? 2 10 0 0 helo", -1, "", {}, {}},   // starts not increasing
      {en, "? 2 10 0 4 helo", -1, "", {}, {}},   // start past the end
      {en, "? 2 10 0 -1 helo", -1, "", {}, {}},  // negative start
      {en, "? x 1 0 helo", -1, "", {}, {}},      // S is no number
      {en, "? 1 1 0x helo", -1, "", {}, {}},     // start is no number
      {en, "? 1 1 0 hQlo", -1, "", {}, {}},      // Q is no English phoneme
      {jp, "? 0 Ria", -1, "", {}, {}},           // R is no Japanese phoneme
      {cn, "? 1 1 0 Vo", -1, "", {}, {}},        // V is no Mandarin phoneme
      {SonexDictionary::kKindNone, "? 1 1 0 a", -1, "", {}, {}},
      {en, "", -1, "", {}, {}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.entry);
    pemu::DiagCapture quiet;
    DictPronunciation pronunciation;
    // Fatal, because the checks below would be pointless on a pronunciation that was not filled as
    // expected; the trace names the entry that stopped the loop.
    ASSERT_EQ(SonexDictionary::ReadAPronunEntry(c.kind, c.entry, pronunciation), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(pronunciation.GetPhonemes(), c.phonemes);
    if (!c.starts.empty()) {
      EXPECT_EQ(pronunciation.GetSyllableStarts(), c.starts);
      EXPECT_EQ(pronunciation.GetSyllableMarks(), c.marks);
    }
  }
}

TEST(DictionaryEntry, EmptyPronunciationIsReported) {
  pemu::DiagCapture capture;
  DictPronunciation pronunciation;
  // The entry ends after its only start, so the counts agree but no phoneme code follows. This
  // case has a message of its own, compared here in full.
  EXPECT_EQ(SonexDictionary::ReadAPronunEntry(SonexDictionary::kKindEnglish, "? 1 1 0", pronunciation), -1);
  EXPECT_EQ(capture.error(), "Error, empty pronunciation in SonexDictionary::ReadAPronunEntry()\n");
}

// ---------------------------------------------------------------------------
// Loading.

TEST(DictionaryLoad, HeaderWordsAndMessage) {
  ScratchFolder folder;
  // The lines end in "\r\n", so the carriage return must not end up in the header, the phonemes or
  // a word. HELLO has two pronunciations, and its second line carries no word, only the entry.
  const std::string path = folder.Write("d.txt",
                                        "x 5 EN_QEP5 2\r\n"
                                        "HELLO 2 ? 2 10 0 3 helo\r\n"
                                        "? 2 01 0 2 h@lo\r\n"
                                        "WORLD 1 ? 1 1 0 wRld\r\n");
  pemu::DiagCapture capture;
  SonexDictionary dictionary;
  ASSERT_TRUE(dictionary.Load(path));
  // Comparing the whole text also shows that a clean load says nothing about dropped
  // pronunciations or words.
  EXPECT_EQ(capture.error(), "SonexDictionary: 2\twords loaded from <" + path + ">\n");
  EXPECT_EQ(dictionary.GetPhonemeSetKind(), SonexDictionary::kKindEnglish);
  ASSERT_EQ(dictionary.GetNumOfWords(), 2);
  EXPECT_EQ(dictionary.GetWord(1)->GetText(), L"WORLD");
  // Valid indexes run from 0 to the word count less one; an index on either side gives null.
  EXPECT_EQ(dictionary.GetWord(2), nullptr);
  EXPECT_EQ(dictionary.GetWord(-1), nullptr);
  // Stored words are in capitals, and the lookup finds them whatever the case of the text asked
  // for.
  const auto hello = dictionary.LookupWord(L"hello");
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->GetNumOfPronunciations(), 2);
  EXPECT_EQ(hello->GetPronunciation(0).GetPhonemes(), "hEIl@U");
  EXPECT_EQ(hello->GetPronunciation(1).GetPhonemes(), "h@l@U");
  // The second entry "h@lo" starts its syllable at code letter 2. Nothing before it expands to two
  // characters, so the start stays 2.
  EXPECT_EQ(hello->GetPronunciation(1).GetSyllableStarts(), (std::vector<int>{0, 2}));
  EXPECT_EQ(dictionary.LookupWord(L"World")->GetText(), L"WORLD");
}

TEST(DictionaryLoad, FixturesOfMandarinAndJapanese) {
  pemu::DiagCapture quiet;
  SonexDictionary mandarin, japanese;
  ASSERT_TRUE(mandarin.Load(kFixtureFolder + "QCN-UTF8Order.txt"));
  ASSERT_TRUE(japanese.Load(kFixtureFolder + "QJP-UTF8Order.txt"));
  EXPECT_EQ(mandarin.GetPhonemeSetKind(), SonexDictionary::kKindMandarin);
  EXPECT_EQ(japanese.GetPhonemeSetKind(), SonexDictionary::kKindJapanese);
  // The counts 8 and 5 belong to the fixture files; LoadFromFolder expects the same numbers, so a
  // word added there changes both tests.
  EXPECT_EQ(mandarin.GetNumOfWords(), 8);
  EXPECT_EQ(japanese.GetNumOfWords(), 5);
  EXPECT_EQ(mandarin.LookupWord(L"你好")->GetPronunciation(0).GetPhonemes(), "nihau");
  EXPECT_EQ(mandarin.LookupWord(L"好")->GetNumOfPronunciations(), 2);
  EXPECT_EQ(japanese.LookupWord(L"こんにちは")->GetPronunciation(0).GetPhonemes(), "konniCiwa");
}

struct MalformedCase {
  const char* name;
  std::string text;
  // The return value of Load. A file can load and still report trouble, so this is independent of
  // the message.
  bool loaded;
  int words;
  std::string message;  // part of what is written
};

TEST(DictionaryLoad, MalformedFiles) {
  // 15 characters and 250 codes make a line of 265 characters. LONG is expected to end up without
  // a pronunciation and be dropped, while the word before it stays.
  const std::string longLine = "LONG 1 ? 1 1 0 " + std::string(250, 'b') + "\n";
  // Two kinds of trouble are told apart. An unknown phoneme set, an empty file, or words that are
  // out of order or repeated make Load fail and leave no words. Other faults cost only what they
  // touch: a bad pronunciation is dropped, a word goes when none is left, and a different version
  // number is merely reported. The header count is an upper limit, so 2000000000 with two words in
  // the file loads 2, and -5 loads none.
  const MalformedCase cases[] = {
      {"unknown tag", "x 5 XX_QEP5 1\nHELLO 1 ? 1 1 0 h\n", false, 0,
       "Error: Unknown Sonex Dictionary phoneme set in SonexDictionary::SonexDictionary()\n"},
      {"empty file", "", false, 0, "Error: Wrong Sonex Dictionary version\n"},
      {"binary", std::string("\x00\xff\xfe\n\x01\x02", 6), false, 0, "Unknown Sonex Dictionary"},
      {"wrong version", "x 7 EN_QEP5 1\nHELLO 1 ? 1 1 0 h\n", true, 1,
       "Error: Wrong Sonex Dictionary version\n"},
      {"count beyond the file", "x 5 EN_QEP5 2000000000\nA 1 ? 1 1 0 @\nB 1 ? 1 1 0 b\n", true, 2,
       "2\twords"},
      {"negative count", "x 5 EN_QEP5 -5\nA 1 ? 1 1 0 @\n", true, 0, "0\twords"},
      {"count below the words", "x 5 EN_QEP5 1\nA 1 ? 1 1 0 @\nB 1 ? 1 1 0 b\n", true, 1, "1\twords"},
      {"out of order", "x 5 EN_QEP5 2\nWORLD 1 ? 1 1 0 w\nHELLO 1 ? 1 1 0 h\n", false, 0,
       "is out of order at line 3\n"},
      {"duplicate", "x 5 EN_QEP5 2\nA 1 ? 1 1 0 @\nA 1 ? 1 1 0 e\n", false, 0, "out of order"},
      {"invalid only pronunciation",
       "x 5 EN_QEP5 2\nA 1 ? 1 1 0 Q\nB 1 ? 1 1 0 b\n", true, 1,
       "dropped 1 invalid pronunciations and 1 words without one"},
      {"one of two invalid", "x 5 EN_QEP5 1\nA 2 ? 1 1 0 @\n? 2 1 0 1 ee\n", true, 1,
       "dropped 1 invalid pronunciations and 0 words"},
      {"no pronunciations", "x 5 EN_QEP5 2\nA 0\nB 1 ? 1 1 0 b\n", true, 1, "1 words without one"},
      {"file ends inside a word", "x 5 EN_QEP5 2\nA 1 ? 1 1 0 @\nB 5 ? 1 1 0 b\n", true, 2,
       "2\twords"},
      {"line too long", "x 5 EN_QEP5 2\nA 1 ? 1 1 0 @\n" + longLine, true, 1, "1 words without one"},
      {"Japanese entry in English", "x 5 EN_QEP5 1\nA 1 ? 0 koNniCiwa\n", true, 0, "1 words without one"},
      {"blank lines", "x 5 EN_QEP5 2\n\nA 1 ? 1 1 0 @\n  \r\nB 1 ? 1 1 0 b\n\n", true, 2, "2\twords"},
      {"no final line end", "x 5 EN_QEP5 1\nA 1 ? 1 1 0 @", true, 1, "1\twords"},
  };
  ScratchFolder folder;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Write("bad.txt", c.text);
    SonexDictionary dictionary;
    {
      // This inner capture takes the message of the first load, so that the later one holds only
      // what the malformed file causes.
      pemu::DiagCapture quiet;
      // Starting from a filled dictionary shows that Load replaces the old content: none of these
      // five words may survive, even when the new file is refused.
      ASSERT_TRUE(dictionary.Load(kFixtureFolder + "QJP-UTF8Order.txt"));
    }
    pemu::DiagCapture capture;
    EXPECT_EQ(dictionary.Load(path), c.loaded);
    EXPECT_EQ(dictionary.GetNumOfWords(), c.words);
    if (!c.loaded) {
      EXPECT_EQ(dictionary.GetPhonemeSetKind(), SonexDictionary::kKindNone);
    }
    EXPECT_NE(capture.error().find(c.message), std::string::npos) << capture.error();
  }
}

TEST(DictionaryLoad, MissingFileLeavesAnEmptyDictionary) {
  pemu::DiagCapture capture;
  SonexDictionary dictionary;
  ASSERT_TRUE(dictionary.Load(kFixtureFolder + "QCN-UTF8Order.txt"));
  // Drops the message of the successful load, since the next check looks at the very start of the
  // text.
  capture.Clear();
  EXPECT_FALSE(dictionary.Load("/nonexistent/QEN-UTF8Order.txt"));
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix
  // and allows further text after it.
  EXPECT_EQ(capture.error().rfind("Error: Fail to open Sonex Dictionary </nonexistent/QEN-UTF8Order.txt>\n", 0), 0u);
  EXPECT_EQ(dictionary.GetNumOfWords(), 0);
  ParsedSentence sentence;
  // After the failed load the dictionary has no phoneme set, so the search for the next valid
  // character reports that, and the parse finds no word.
  EXPECT_EQ(dictionary.ParseSentence(L"你好", sentence), SonexDictionary::kParseNoWord);
  EXPECT_NE(capture.error().find("Error, unknown phoneme set in SonexDictionary::GetNextIndexOfVaildChar()\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Tokens.

struct Token {
  std::wstring text;
  bool isNumber;
  // Lets whole token lists be compared with one EXPECT_EQ.
  bool operator==(const Token&) const = default;
};

struct TokenCase {
  LanguageType language;
  std::wstring text;
  std::vector<Token> tokens;
};

TEST_F(DictionaryTest, Tokens) {
  // A comma or dot inside a number stays in the token, but a leading dot is skipped, so ".5" gives
  // "5". Only one of the two apostrophes after "rock" is kept. A span that starts with "|1" runs
  // past its closing bar to the end of the word behind it, whereas a "|3" span ends at the bar. An
  // unclosed span takes the rest of the text, spaces included.
  const TokenCase cases[] = {
      {English, L"hello, world", {{L"hello", false}, {L"world", false}}},
      {English, L"don't", {{L"don't", false}}},
      {English, L"rock''", {{L"rock'", false}}},
      {English, L"I have 2,500 apples.",
       {{L"I", false}, {L"have", false}, {L"2,500", true}, {L"apples", false}}},
      {English, L"3.14 1.2.3", {{L"3.14", true}, {L"1.2.3", true}}},
      {English, L".5", {{L"5", true}}},
      {English, L"|1 1 ? 2 10 0 3 helo|Hello world",
       {{L"|1 1 ? 2 10 0 3 helo|Hello", false}, {L"world", false}}},
      {English, L"say |3 12 cats| now", {{L"say", false}, {L"|3 12 cats|", false}, {L"now", false}}},
      {English, L"an |open span", {{L"an", false}, {L"|open span", false}}},
      {English, L" \t.,!? ", {}},
      {English, L"", {}},
      {Mandarin, L"你好，世界。", {{L"你好", false}, {L"世界", false}}},
      {Mandarin, L"「我」是 学生！", {{L"我", false}, {L"是", false}, {L"学生", false}}},
      {Japanese, L"こんにちは、日本・私　学生", {{L"こんにちは", false}, {L"日本", false}, {L"私", false}, {L"学生", false}}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(pemu::WideToUtf8(c.text));
    std::vector<Token> tokens;
    // GetNextToken moves this forward past each token, so the same variable must be passed to
    // every call on one text.
    int position = 0;
    bool isNumber = false;
    // An empty token marks the end of the text. The flag is read only after a token was returned,
    // as it describes that token.
    for (std::wstring t; !(t = Of(c.language).GetNextToken(c.text, position, isNumber)).empty();) {
      tokens.push_back({t, isNumber});
      // Stops a tokenizer that no longer advances from looping forever; the longest expected list
      // has four tokens.
      ASSERT_LT(tokens.size(), 20u);
    }
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST_F(DictionaryTest, NextValidCharacter) {
  // Two spaces and a comma are skipped, giving 3. When nothing valid follows, the result is the
  // text length: 5 for "a ..." and 3 for "abc", even from position 99.
  EXPECT_EQ(english.GetNextIndexOfVaildChar(L"  ,hello", 0), 3);
  EXPECT_EQ(english.GetNextIndexOfVaildChar(L"hello", 2), 2);
  EXPECT_EQ(english.GetNextIndexOfVaildChar(L"a ...", 1), 5);
  EXPECT_EQ(mandarin.GetNextIndexOfVaildChar(L"。、你", 0), 2);
  EXPECT_EQ(english.GetNextIndexOfVaildChar(L"abc", 99), 3);
}

// ---------------------------------------------------------------------------
// Numbers.

TEST(DictionaryNumbers, IntegerToWords) {
  // In these cases a number has at most one AND, placed before its last nonzero hundreds or
  // tens-and-units part. So 123456 has none within its thousands, 101000 has it between ONE
  // HUNDRED and ONE THOUSAND, and 2500 has it before FIVE HUNDRED. Only a single "0" is ZERO; "00"
  // gives nothing. Up to 15 digits are read, and a longer text or one with another character gives
  // an empty list.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"0", L"ZERO"},
      {L"7", L"SEVEN"},
      {L"00", L""},
      {L"", L""},
      {L"13", L"THIRTEEN"},
      {L"40", L"FORTY"},
      {L"100", L"ONE HUNDRED"},
      {L"105", L"ONE HUNDRED AND FIVE"},
      {L"115", L"ONE HUNDRED AND FIFTEEN"},
      {L"120", L"ONE HUNDRED AND TWENTY"},
      {L"999", L"NINE HUNDRED AND NINETY NINE"},
      {L"1005", L"ONE THOUSAND AND FIVE"},
      {L"1015", L"ONE THOUSAND AND FIFTEEN"},
      {L"2500", L"TWO THOUSAND AND FIVE HUNDRED"},
      {L"11000", L"ELEVEN THOUSAND"},
      {L"21000", L"TWENTY ONE THOUSAND"},
      {L"101000", L"ONE HUNDRED AND ONE THOUSAND"},
      {L"123456", L"ONE HUNDRED TWENTY THREE THOUSAND FOUR HUNDRED AND FIFTY SIX"},
      {L"1000000", L"ONE MILLION"},
      {L"1000021", L"ONE MILLION AND TWENTY ONE"},
      {L"2000000000", L"TWO BILLION"},
      {L"300000000000000", L"THREE HUNDRED TRILLION"},
      {L"999999999999999",
       L"NINE HUNDRED NINETY NINE TRILLION NINE HUNDRED NINETY NINE BILLION NINE HUNDRED NINETY "
       L"NINE MILLION NINE HUNDRED NINETY NINE THOUSAND NINE HUNDRED AND NINETY NINE"},
      {L"1234567890123456", L""},
      {L"12a", L""},
  };
  for (const auto& [digits, expected] : cases) {
    std::wstring said;
    // Joins the words with single spaces, so the expected value can be written as one phrase.
    for (const std::wstring& w : SonexDictionary::IntegerToWords(digits)) said += (said.empty() ? L"" : L" ") + w;
    EXPECT_EQ(said, expected) << pemu::WideToUtf8(digits);
  }
}

TEST_F(DictionaryTest, NumbersInSentences) {
  // The number of dots decides how they are read: one dot is POINT, with the digits after it said
  // one by one, while several are each DOT. A single dot at the end is not spoken. Commas are
  // dropped before reading, so "2,500" is read as 2500. A number word that the dictionary lacks is
  // skipped like any other unknown word.
  const std::pair<std::wstring, Words> cases[] = {
      {L"I have 2,500 apples.",
       {L"I", L"HAVE", L"TWO", L"THOUSAND", L"AND", L"FIVE", L"HUNDRED", L"APPLES"}},
      {L"3.14", {L"THREE", L"POINT", L"ONE", L"FOUR"}},
      {L"1.2.3", {L"ONE", L"DOT", L"TWO", L"DOT", L"THREE"}},
      {L"3.", {L"THREE"}},
      {L"1..2", {L"ONE", L"DOT", L"DOT", L"TWO"}},
      {L"hello 1234567890123456", {L"HELLO"}},  // too long to read out
      {L"hello 12", {L"HELLO"}},  // TWELVE is not in the dictionary
  };
  for (const auto& [text, expected] : cases) {
    pemu::DiagCapture quiet;
    ParsedSentence sentence;
    EXPECT_EQ(english.ParseSentence(text, sentence), SonexDictionary::kParseOk) << pemu::WideToUtf8(text);
    EXPECT_EQ(TextsOf(sentence), expected) << pemu::WideToUtf8(text);
  }
}

// ReadNumber is also called directly; whatever follows the digits and dots
// ends the number.
TEST_F(DictionaryTest, ReadNumberStopsAtTheFirstOtherCharacter) {
  const std::pair<std::wstring, Words> cases[] = {
      {L"1.x", {L"ONE"}},
      {L"3.1x4", {L"THREE", L"POINT", L"ONE"}},
      {L"2,5a00", {L"FIVE"}},  // 25: TWENTY is not in the dictionary
      {L"x12", {}},
      {L"1.\u0660", {L"ONE"}},  // an Arabic-Indic zero is no digit here
      {L"1.2.\uffff3", {L"ONE", L"DOT", L"TWO", L"DOT"}},
  };
  for (const auto& [digits, expected] : cases) {
    pemu::DiagCapture quiet;
    ParsedSentence sentence;
    // The result is 0 even when nothing could be read, as for "x12"; only the sentence shows
    // whether words were added.
    EXPECT_EQ(english.ReadNumber(digits, sentence), 0) << pemu::WideToUtf8(digits);
    EXPECT_EQ(TextsOf(sentence), expected) << pemu::WideToUtf8(digits);
  }
}

// ---------------------------------------------------------------------------
// Spans and results.

struct ParseCase {
  LanguageType language;
  std::wstring text;
  int result;
  Words words;
};

TEST_F(DictionaryTest, ParseResults) {
  // Unknown words are skipped, and kParseNoWord is returned only if nothing at all was found.
  // Errors in a span are stricter: they end the parse and leave the sentence empty, even if
  // "hello" was already accepted. An unknown word such as "pears" is an error inside a "|3" span,
  // though it would be skipped outside one. A "|1" span gives its own pronunciation to the word
  // behind it, which keeps its spelling, as in "Hello".
  const ParseCase cases[] = {
      {English, L"hello, world", 0, {L"HELLO", L"WORLD"}},
      {English, L"Don't rock''", 0, {L"DON'T", L"ROCK"}},
      {English, L"hello blorp world", 0, {L"HELLO", L"WORLD"}},
      {English, L"|1 1 ? 2 10 0 3 helo|Hello world", 0, {L"Hello", L"WORLD"}},
      {English, L"|3 2 apples| now", 0, {L"TWO", L"APPLES"}},
      {English, L"|3 |x 2|", 0, {L"TWO"}},
      {English, L"hello |3 ", 0, {L"HELLO"}},
      {English, L"| hello", SonexDictionary::kParseSpanAtStart, {}},
      {English, L"|1 0 ? 1 1 0 hel|X", SonexDictionary::kParseBadSpecifiedWord, {}},
      {English, L"hello |1 1 ? 1 1 0 hQl|X", SonexDictionary::kParseBadSpecifiedWord, {}},
      {English, L"|1 1 ? 1 1 0 hel", SonexDictionary::kParseBadSpecifiedWord, {}},
      {English, L"|1 1 ? 0 koNniCiwa|X", SonexDictionary::kParseBadSpecifiedWord, {}},
      {English, L"|1 1 x 1 1 0 hel|X", SonexDictionary::kParseBadSpecifiedWord, {}},
      {English, L"|2 x|", SonexDictionary::kParseUnknownSpan, {}},
      {English, L"hello |x|", SonexDictionary::kParseUnknownSpan, {}},
      {English, L"|3 2 pears|", SonexDictionary::kParseBadDigitSpan, {}},
      {English, L"|3|", SonexDictionary::kParseBadDigitSpan, {}},
      {English, L"blorp zzz", SonexDictionary::kParseNoWord, {}},
      {English, L"", SonexDictionary::kParseNoWord, {}},
      {English, L"1234567890123456", SonexDictionary::kParseNoWord, {}},
      {Mandarin, L"你好，世界。", 0, {L"你好", L"世界"}},
      {Mandarin, L"我 2 是", 0, {L"我", L"是"}},
      {Mandarin, L"2", SonexDictionary::kParseNoWord, {}},
      {Japanese, L"こんにちは、日本。", 0, {L"こんにちは", L"日本"}},
      {Japanese, L"|1 1 ? 0 koNniCiwa|今日は", 0, {L"今日は"}},
      {Japanese, L"2020", SonexDictionary::kParseNoWord, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(pemu::WideToUtf8(c.text));
    pemu::DiagCapture quiet;
    ParsedSentence sentence;
    // A word from before the call shows that ParseSentence clears the sentence first, on success
    // and on each kind of failure.
    sentence.AddWord(std::make_shared<DictWord>(L"LEFTOVER"), true);
    EXPECT_EQ(Of(c.language).ParseSentence(c.text, sentence), c.result);
    EXPECT_EQ(TextsOf(sentence), c.words);
  }
}

TEST_F(DictionaryTest, SpecifiedPronunciationIsAnOwnedWord) {
  ParsedSentence sentence;
  ASSERT_EQ(english.ParseSentence(L"|1 1 ? 2 10 0 3 helo|Hello world", sentence), 0);
  ASSERT_EQ(sentence.GetNumOfWords(), 2);
  // The word built from the span belongs to the sentence, not the dictionary; the plain word after
  // it comes from the dictionary and is not marked as owned.
  EXPECT_TRUE(sentence.IsOwnedWord(0));
  EXPECT_FALSE(sentence.IsOwnedWord(1));
  const DictPronunciation& p = sentence.GetWord(0).GetPronunciation(0);
  // Codes in a span go through the same conversion as those in a file, so "helo" with starts 0 and
  // 3 becomes "hEIl@U" with starts 0 and 4.
  EXPECT_EQ(p.GetPhonemes(), "hEIl@U");
  EXPECT_EQ(p.GetSyllableStarts(), (std::vector<int>{0, 4}));
  EXPECT_EQ(p.GetSyllableMarks(), (std::vector<int>{1, 0}));
  SonexDictionary::ReleaseParsedSentence(sentence);
  EXPECT_EQ(sentence.GetNumOfWords(), 0);
}

// The process locale stays "C" here: Chinese punctuation and the case of 'ö'
// are known only through the dictionary's own locale.
TEST_F(DictionaryTest, MessagesOfFailedWordsAndSpans) {
  pemu::DiagCapture capture;
  ParsedSentence sentence;
  EXPECT_EQ(english.ParseSentence(L"|1 0 ? 1 1 0 hel|X", sentence), SonexDictionary::kParseBadSpecifiedWord);
  EXPECT_EQ(capture.output(),
            "Error in SonexDictionary::AllocateSpecifiedWord(), illegal specified pronunciation!\n");
  EXPECT_EQ(english.ParseSentence(L"hello blörp", sentence), SonexDictionary::kParseOk);
  // The capture was not cleared in between, so the exact match also shows that the span failure
  // above wrote nothing to the error text. The word is reported in capitals.
  EXPECT_EQ(capture.error(), "*** Error: Word <BLÖRP> not found in SonexDictionary::LookupWord()\n");
}

TEST_F(DictionaryTest, SentenceHoldsAtMost256Words) {
  std::wstring full;
  for (int i = 0; i < ParsedSentence::kMaxWords; ++i) full += L"hello ";
  ParsedSentence sentence;
  EXPECT_EQ(english.ParseSentence(full, sentence), SonexDictionary::kParseOk);
  EXPECT_EQ(sentence.GetNumOfWords(), ParsedSentence::kMaxWords);
  // Each text goes over the limit by a different route: a plain word, a number, a "|3" span and a
  // word with its own pronunciation. All must give the same result and an empty sentence, not the
  // first 256 words.
  const std::wstring over[] = {full + L"world", full + L"2,500", full + L"|3 2 apples|",
                               full + L"|1 1 ? 1 1 0 hel|X"};
  for (const std::wstring& text : over) {
    EXPECT_EQ(english.ParseSentence(text, sentence), SonexDictionary::kParseTooManyWords);
    EXPECT_EQ(sentence.GetNumOfWords(), 0);
  }
  ParsedSentence direct;
  // AddWord enforces the limit itself, so callers other than ParseSentence must check its result.
  for (int i = 0; i < ParsedSentence::kMaxWords; ++i) ASSERT_TRUE(direct.AddWord(english.LookupWord(L"hello"), false));
  EXPECT_FALSE(direct.AddWord(english.LookupWord(L"world"), false));
}

// ---------------------------------------------------------------------------
// Reloading and the engine-wide dictionaries.

TEST_F(DictionaryTest, ReloadKeepsEarlierParsesValid) {
  pemu::DiagCapture quiet;
  ParsedSentence sentence;
  ASSERT_EQ(english.ParseSentence(L"hello world", sentence), 0);
  // Holds one word directly, without a sentence, to show that a looked-up word also outlives its
  // dictionary's content.
  const auto read = english.LookupWord(L"read");
  // One load that replaces the words and one that fails and empties the dictionary: the sentence
  // and the held word must survive both.
  ASSERT_TRUE(english.Load(folder.Write("other.txt", "x 5 EN_QEP5 1\nOTHER 1 ? 1 1 0 VD@\n")));
  EXPECT_FALSE(english.Load(folder.path() + "missing.txt"));
  EXPECT_EQ(english.GetNumOfWords(), 0);
  EXPECT_EQ(TextsOf(sentence), (Words{L"HELLO", L"WORLD"}));
  EXPECT_EQ(sentence.GetWord(0).GetPronunciation(0).GetPhonemes(), "hEIl@U");
  EXPECT_EQ(read->GetNumOfPronunciations(), 2);
  EXPECT_EQ(read->GetPronunciation(1).GetPhonemes(), "rEd");
}

TEST(EngineDictionaries, LoadFromFolder) {
  ScratchFolder folder;
  folder.Write("QEN-UTF8Order.txt", MiniEnglish());
  // LoadDictionaries takes a single folder, so the two fixtures are copied next to the small
  // English file, in binary mode to keep their bytes unchanged.
  for (const char* name : {"QCN-UTF8Order.txt", "QJP-UTF8Order.txt"}) {
    std::ifstream in(kFixtureFolder + name, std::ios::binary);
    folder.Write(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  pemu::DiagCapture capture;
  EXPECT_EQ(GetDictionary(static_cast<LanguageType>(4)), nullptr);
  // The result is the number of dictionaries loaded. The folder is joined directly with the file
  // names, so it has to end in a separator.
  ASSERT_EQ(LoadDictionaries(folder.path()), 3);
  EXPECT_EQ(GetDictionary(English)->GetNumOfWords(), 23);
  EXPECT_EQ(GetDictionary(Mandarin)->GetNumOfWords(), 8);
  EXPECT_EQ(GetDictionary(Japanese)->GetNumOfWords(), 5);
  ParsedSentence sentence;
  ASSERT_EQ(GetDictionary(English)->ParseSentence(L"hello", sentence), 0);

  capture.Clear();
  // A path that is too long is refused before anything is replaced: the result is -1 and the
  // English dictionary still has its 23 words.
  EXPECT_EQ(LoadDictionaries(std::string(1010, 'x') + "/"), -1);
  EXPECT_NE(capture.error().find("too long"), std::string::npos);
  EXPECT_EQ(GetDictionary(English)->GetNumOfWords(), 23);

  // A folder without the files is a different case: each load fails, the result is 0 and the old
  // words are gone. The sentence parsed earlier still has its word.
  EXPECT_EQ(LoadDictionaries(folder.path() + "none/"), 0);
  EXPECT_EQ(GetDictionary(Mandarin)->GetNumOfWords(), 0);
  EXPECT_EQ(sentence.GetWord(0).GetText(), L"HELLO");
}

TEST(DictionaryConcurrency, ReloadWhileParsing) {
  ScratchFolder folder;
  const std::string path = folder.Write("en.txt", MiniEnglish());
  SonexDictionary dictionary;
  pemu::DiagCapture quiet;
  ASSERT_TRUE(dictionary.Load(path));
  // Written by the loader thread and read by the parsing loop, hence atomic.
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 50; ++i) dictionary.Load(path);
    done = true;
  });
  int parsed = 0;
  // Copies of every tenth sentence outlive the dictionary content they were parsed from.
  std::vector<ParsedSentence> kept;
  // The second condition guarantees at least 50 parses, and so at least five kept sentences, even
  // if the loader finishes first.
  while (!done || parsed < 50) {
    ParsedSentence sentence;
    // "worlds" is not in the dictionary, so each parse also takes the path of a failed lookup
    // while a reload may be running.
    ASSERT_EQ(dictionary.ParseSentence(L"hello 2,500 worlds", sentence), 0);
    ASSERT_EQ(sentence.GetWord(0).GetText(), L"HELLO");
    if (++parsed % 10 == 0) kept.push_back(sentence);
  }
  // After the join no reload is running, and the kept words are read once more to show that they
  // are still intact.
  loader.join();
  for (const ParsedSentence& sentence : kept) EXPECT_EQ(sentence.GetWord(1).GetText(), L"TWO");
}

}  // namespace
