/*
 * Turns a sentence into dictionary words. Parse repeatedly takes a token from NextToken and sends
 * it on by its form: marked spans to SpecifiedWord or Digits, numbers to Number, and other text to
 * Lookup. Words are added to the result as they are found, so a failure can leave earlier ones
 * there; SonexDictionary::ParseSentence clears them. Everything reads the one content held by the
 * reader, so a reload during a parse has no effect on it.
 */
#include "engine/lexicon/SentenceReader.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "engine/lexicon/NumberWords.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

// Case mapping and character classes come from one C.UTF-8 locale, never from
// the process locale, which the desktop shell sets to the user's. It classifies
// the Chinese and Japanese punctuation (、。「」！) as well as ASCII's.
locale_t TextLocale() {
  // Created once and never freed, since the handle is needed as long as text is parsed.
  static const locale_t handle = [] {
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    return utf8 ? utf8 : newlocale(LC_ALL_MASK, "C", locale_t{});
  }();
  return handle;
}

bool IsSpace(wchar_t c) { return iswspace_l(static_cast<wint_t>(c), TextLocale()) != 0; }
bool IsPunct(wchar_t c) { return iswpunct_l(static_cast<wint_t>(c), TextLocale()) != 0; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

std::wstring ToUpper(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), TextLocale()));
  return upper;
}

}  // namespace

int SentenceReader::NextValid(std::wstring_view text, int position) const {
  const int length = static_cast<int>(text.size());
  if (m_content->kind == SonexDictionary::kKindNone) {
    pemu::DiagError()
        << "Error, unknown phoneme set in SonexDictionary::GetNextIndexOfVaildChar()\n";
    // Reporting the end of the text makes NextToken return an empty token, so Parse stops at once
    // with kParseNoWord.
    return length;
  }
  int i = std::clamp(position, 0, length);
  while (i < length && (IsSpace(text[i]) || IsPunct(text[i]))) ++i;
  return i;
}

std::wstring SentenceReader::NextToken(std::wstring_view text, int& position,
                                       bool& isNumber) const {
  isNumber = false;
  const int length = static_cast<int>(text.size());
  const int start = NextValid(text, position);
  if (start >= length) return {};
  // The character that ended the token is passed over too. After a word it is white space or
  // punctuation.
  auto resumeAfter = [&](int end) { position = std::min(end + 1, length); };

  // NextValid has skipped the '|' as punctuation, so it is looked for just before start. It must
  // lie at or after position: in "cat|1" the '|' ended the word and was already passed over, so no
  // span begins there.
  if (start > position && text[start - 1] == L'|') {
    // A marked span: from its '|' over the next '|' to the next white space.
    int end = start;
    while (end < length && text[end] != L'|') ++end;
    while (end < length && !IsSpace(text[end])) ++end;
    resumeAfter(end);
    // The token starts at the '|' itself and keeps any white space before the second '|', so "|3
    // 12 34|x" stays one token.
    return std::wstring(text.substr(start - 1, end - start + 1));
  }
  int end = start;
  if (!IsDigit(text[start])) {
    while (end < length && !IsSpace(text[end]) && (text[end] == L'\'' || !IsPunct(text[end]))) ++end;
    resumeAfter(end);
    // An apostrophe inside a word stays, as in don't, but one at its end is dropped. The first
    // character is never punctuation, so the token cannot become empty.
    const int last = text[end - 1] == L'\'' ? end - 1 : end;
    return std::wstring(text.substr(start, last - start));
  }
  while (end < length && (IsDigit(text[end]) || text[end] == L',' || text[end] == L'.')) ++end;
  resumeAfter(end);
  isNumber = true;
  return std::wstring(text.substr(start, end - start));
}

std::shared_ptr<const DictWord> SentenceReader::Lookup(std::wstring_view text) const {
  const std::wstring key = ToUpper(text);
  const std::vector<DictWord>& words = m_content->words;
  // Binary search works only because ReadContent accepts a file only in strictly rising order of
  // this same comparison. Just the key is put in upper case; the entries are compared as stored.
  const auto it = std::lower_bound(words.begin(), words.end(), key,
                                   [](const DictWord& w, const std::wstring& k) { return w.GetText() < k; });
  if (it != words.end() && it->GetText() == key) {
    return std::shared_ptr<const DictWord>(m_content, &*it);  // shares the content's lifetime
  }
  pemu::DiagError() << "*** Error: Word <" << key << "> not found in SonexDictionary::LookupWord()\n";
  return nullptr;
}

std::unique_ptr<DictWord> SentenceReader::SpecifiedWord(std::wstring_view token) const {
  // "|1 N ? <entry>|TEXT": the entry runs from the '?' to the next '|'.
  const bool wellFormed = token.size() >= 7 && token[0] == L'|' && token[1] == L'1' &&
                          token[2] == L' ' && token[3] != L'0' && token[4] == L' ' &&
                          token[5] == L'?' && token[6] == L' ';
  const size_t bar = wellFormed ? token.find(L'|', 5) : std::wstring_view::npos;
  DictPronunciation pronunciation;
  // The bar test must come first: for a malformed token bar is npos, and taking the entry from
  // such a token could go out of range.
  if (bar == std::wstring_view::npos || bar - 5 > SonexDictionary::kMaxLineLength ||
      SonexDictionary::ReadAPronunEntry(m_content->kind, pemu::WideToUtf8(token.substr(5, bar - 5)),
                                        pronunciation) != 0) {
    pemu::DiagOutput()
        << "Error in SonexDictionary::AllocateSpecifiedWord(), illegal specified pronunciation!\n";
    return nullptr;
  }
  // The text after the second '|' is kept as written, without upper-casing or a dictionary lookup.
  auto word = std::make_unique<DictWord>(std::wstring(token.substr(bar + 1)));
  word->AddPronunciation(std::move(pronunciation));
  return word;
}

int SentenceReader::Digits(std::wstring_view token, ParsedSentence& result) const {
  if (token.size() < 3 || token[0] != L'|' || token[1] != L'3' || token[2] != L' ') return -1;
  // Whatever runs from a '|' to the next white space is no part of the reading.
  std::wstring inside(token.substr(3));
  // "|3 12 34|1234" leaves "12 34" and blanks, read as two numbers. As no '|' remains, NextToken
  // cannot return a span in the loop below.
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != L'|') continue;
    for (; i < inside.size() && !IsSpace(inside[i]); ++i) inside[i] = L' ';
  }
  int position = 0;
  bool isNumber = false;
  for (;;) {
    const std::wstring part = NextToken(inside, position, isNumber);
    if (part.empty()) return 0;
    if (isNumber) {
      if (Number(part, result) != 0) return SonexDictionary::kParseTooManyWords;
      continue;
    }
    const auto word = Lookup(part);
    // Stricter than Parse, which skips a word that is not in the dictionary: here it fails the
    // whole span.
    if (!word) return -1;
    if (AddKnown(word, result) != 0) return SonexDictionary::kParseTooManyWords;
  }
}

int SentenceReader::Number(std::wstring_view token, ParsedSentence& result) const {
  // In the other languages a number adds no words and is no error.
  if (m_content->kind != SonexDictionary::kKindEnglish) return 0;
  for (const std::wstring& word : NumberWords(token)) {
    // A number word missing from the dictionary is skipped, because AddKnown accepts null.
    if (AddKnown(Lookup(word), result) != 0) return SonexDictionary::kParseTooManyWords;
  }
  return 0;
}

int SentenceReader::Parse(std::wstring_view sentence, ParsedSentence& result) const {
  if (sentence.size() >= 2 && sentence[0] == L'|' && sentence[1] == L' ') {
    return SonexDictionary::kParseSpanAtStart;
  }
  int position = 0;
  bool isNumber = false;
  for (;;) {
    std::wstring token = NextToken(sentence, position, isNumber);
    // NextToken returns an empty token only when no further text can be read, so this is the
    // normal end.
    if (token.empty()) break;
    int status = 0;
    if (token[0] == L'|') {
      // A span token has at least one character after its '|', so token[1] exists.
      if (token[1] == L'1') {
        std::shared_ptr<const DictWord> word = SpecifiedWord(token);
        if (!word) return SonexDictionary::kParseBadSpecifiedWord;
        if (!result.AddWord(std::move(word), true)) status = SonexDictionary::kParseTooManyWords;
      } else if (token[1] == L'3') {
        status = Digits(token, result);
        if (status < 0 && status != SonexDictionary::kParseTooManyWords) {
          status = SonexDictionary::kParseBadDigitSpan;
        }
      } else {
        status = SonexDictionary::kParseUnknownSpan;
      }
    } else if (isNumber) {
      status = Number(token, result);
    } else {
      // NextToken has already removed one final apostrophe; this takes off a second, as in dogs''.
      if (token.size() > 1 && token.back() == L'\'') token.pop_back();
      status = AddKnown(Lookup(token), result);
    }
    if (status < 0) return status;
  }
  // Skipped words do not count, so a sentence made up only of unknown words ends as kParseNoWord.
  return result.GetNumOfWords() == 0 ? SonexDictionary::kParseNoWord : SonexDictionary::kParseOk;
}
