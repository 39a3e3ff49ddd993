// The pronunciation dictionary of one language and the sentence parser that
// turns a candidate sentence into words with their pronunciations.
//
// Dictionary file (UTF-8, LF or CRLF line ends, lines of at most 255 bytes,
// tokens separated by blanks):
//   line 1:   <unused> <version 1..5> <EN_QEP5|TW_QCP|JP_QJP> <word count>
//   per word: <TEXT> <N> <entry>        followed by N - 1 lines <entry>
//   entry:    <unused> <S> <S mark digits> <S syllable starts> <pronunciation>
//             (Japanese only: <unused> <S <= 0> <pronunciation>, one syllable)
// Texts are upper case and strictly ascending in code-point order. The
// pronunciation is written in the file's phoneme codes, which the loader
// expands into phoneme symbols (see the code tables in the source).
//
// Loading replaces the content as a whole. Words handed out (LookupWord,
// ParsedSentence) keep the content they came from alive, so a later Load never
// invalidates them. The content pointer is guarded, so a load may run beside
// parses on other threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/LanguageType.h"
#include "engine/lexicon/DictWord.h"
#include "engine/lexicon/ParsedSentence.h"

class SonexDictionary {
 public:
  // Phoneme-set kinds: the identifiers of the phoneme sets.
  static constexpr int kKindNone = 0;
  static constexpr int kKindEnglish = 11;   // "EN_QEP5"
  static constexpr int kKindMandarin = 7;   // "TW_QCP"
  static constexpr int kKindJapanese = 10;  // "JP_QJP"

  // Results of ParseSentence.
  static constexpr int kParseOk = 0;
  static constexpr int kParseSpanAtStart = -1;       // sentence begins with "| "
  static constexpr int kParseBadSpecifiedWord = -100; // a |1 span that cannot be read
  static constexpr int kParseUnknownSpan = -200;     // a span other than |1 and |3
  static constexpr int kParseBadDigitSpan = -300;    // a |3 span with an unknown word
  static constexpr int kParseTooManyWords = -400;    // more than ParsedSentence::kMaxWords
  static constexpr int kParseNoWord = -999;          // no word at all

  static constexpr int kMaxSyllables = 64;
  static constexpr int kMaxLineLength = 255;

  SonexDictionary();
  ~SonexDictionary();
  SonexDictionary(const SonexDictionary&) = delete;
  SonexDictionary& operator=(const SonexDictionary&) = delete;

  // Replaces the content by the file's. False, with an empty dictionary, when
  // the phoneme-set tag is unknown (also for a missing file) or the words are
  // out of order. Invalid pronunciations are dropped, and words left without
  // one.
  bool Load(const std::string& path);

  int GetNumOfWords() const;
  int GetPhonemeSetKind() const;  // kKind...; kKindNone when empty
  // Word i in text order; null unless 0 <= i < GetNumOfWords().
  std::shared_ptr<const DictWord> GetWord(int i) const;

  // The word of the upper-cased text; null, with a message, when missing.
  std::shared_ptr<const DictWord> LookupWord(std::wstring_view text) const;

  // Parses a sentence into result (emptied first): kParseOk, or a negative
  // kParse... code with result left empty. Spans: "|1 N ? <entry>|TEXT" gives
  // the word TEXT with the pronunciation <entry> (dictionary codes);
  // "|3 ...|" reads out its numbers and words. English digit strings are read
  // out as number words; in Mandarin and Japanese they add nothing.
  int ParseSentence(std::wstring_view sentence, ParsedSentence& result) const;

  // The next token of text from position, or "" at the end; moves position
  // past it. isNumber is set for a run of digits, ',' and '.'.
  std::wstring GetNextToken(std::wstring_view text, int& position, bool& isNumber) const;
  // Index of the first character at or after position that is neither white
  // space nor punctuation, or the text length.
  int GetNextIndexOfVaildChar(std::wstring_view text, int position) const;
  // The word of a "|1 N ? <entry>|TEXT" token; null when it cannot be read or
  // its pronunciation is invalid.
  std::unique_ptr<DictWord> AllocateSpecifiedWord(std::wstring_view token) const;
  // Reads out a "|3 ..." token into result: 0, -1 for a malformed token or an
  // unknown word, kParseTooManyWords when the sentence is full.
  int LookupDigits(std::wstring_view token, ParsedSentence& result) const;
  // Adds the English number words of a digit token (digits, ',' and '.'; any
  // other character ends the number); adds nothing in the other languages. 0,
  // or kParseTooManyWords when full.
  int ReadNumber(std::wstring_view digits, ParsedSentence& result) const;

  // The English words of a digit string of at most 15 digits ("2500": TWO
  // THOUSAND AND FIVE HUNDRED); nothing for a longer one.
  static std::vector<std::wstring> IntegerToWords(std::wstring_view digits);

  // Reads one pronunciation entry (from its unused first token on) of a
  // dictionary of the given kind: 0, or -1 when it is malformed or invalid.
  static int ReadAPronunEntry(int kind, std::string_view entry, DictPronunciation& out);

  // Drops the words of a parsed sentence (the owned ones are freed).
  static void ReleaseParsedSentence(ParsedSentence& sentence) { sentence.Release(); }

  // What one load produced; words handed out keep it alive.
  struct Content {
    int kind = kKindNone;
    std::vector<DictWord> words;  // strictly ascending by text
  };

 private:
  std::shared_ptr<const Content> Snapshot() const;

  mutable std::mutex m_mutex;
  std::shared_ptr<const Content> m_content;  // never null
};

// The engine-wide dictionary of a language, empty until loaded; null for a
// value that is no language. It lives as long as the process.
SonexDictionary* GetDictionary(LanguageType language);

// Loads "QEN-UTF8Order.txt", "QCN-UTF8Order.txt" and "QJP-UTF8Order.txt" from
// folder (which ends in a path separator) into the engine-wide dictionaries.
// Returns how many loaded, or -1 (nothing loaded) when a path would reach 1024
// characters. Sentences parsed before stay valid.
int LoadDictionaries(const std::string& folder);
