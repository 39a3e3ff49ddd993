#include "app/lesson/PhonemePositions.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace {

// One conversion: the engine phonemes of a code and its display symbol.
struct DisplayCode {
  std::string_view phonemes;
  char symbol;
};

constexpr DisplayCode kDiphthongs[] = {
    {"EI", 'e'}, {"@U", 'o'}, {"AI", 'Y'}, {"AU", 'W'}, {"OI", 'y'},
};

constexpr DisplayCode kMandarinFinals[] = {
    {"iaM", 'T'}, {"iai", 'Y'}, {"iau", 'w'}, {"iou", 'V'}, {"iEn", 'v'}, {"Uan", '<'},
    {"ioM", 'X'}, {"uai", 'K'}, {"u@i", '}'}, {"uan", '{'}, {"uaM", 'H'}, {"ai", 'y'},
    {"Ei", 'e'},  {"au", 'W'},  {"ou", 'O'},  {"an", 'A'},  {"@n", 'N'},  {"aM", 'P'},
    {"@M", 'M'},  {"ia", 'G'},  {"iE", 'Q'},  {"in", 'B'},  {"iM", 'D'},  {"ua", 'L'},
    {"uo", '['},  {"un", 'J'},  {"oM", 'I'},  {"UE", 'F'},  {"io", ']'},
};

// Converts a syllable with the first code of the table that occurs in it,
// replaced at every occurrence. The code, or nullptr when none occurs. When
// symbolsAt is given it receives the position in converted of each symbol
// put in.
const DisplayCode* ConvertSyllable(std::span<const DisplayCode> table, std::string_view syllable,
                                   std::string& converted,
                                   std::vector<size_t>* symbolsAt = nullptr) {
  converted.assign(syllable);
  const auto code = std::find_if(table.begin(), table.end(), [&](const DisplayCode& c) {
    return syllable.find(c.phonemes) != std::string_view::npos;
  });
  if (code == table.end()) return nullptr;
  converted.clear();
  size_t from = 0;
  for (size_t at = syllable.find(code->phonemes); at != std::string_view::npos;
       at = syllable.find(code->phonemes, from)) {
    converted.append(syllable.substr(from, at - from));
    if (symbolsAt != nullptr) symbolsAt->push_back(converted.size());
    converted.push_back(code->symbol);
    from = at + code->phonemes.size();
  }
  converted.append(syllable.substr(from));
  return &*code;
}

int ConvertWith(std::span<const DisplayCode> table, std::string_view syllable,
                std::string& converted) {
  const DisplayCode* code = ConvertSyllable(table, syllable, converted);
  return code == nullptr ? -1 : static_cast<int>(syllable.find(code->phonemes));
}

std::wstring Widen(std::string_view phonemes) {
  std::wstring wide;
  wide.reserve(phonemes.size());
  for (char c : phonemes) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

// The engine's phonemes one to one.
PhonemePositions RawPositions(AlignedAudio& utterance) {
  PhonemePositions positions;
  positions.displayPhonemes = Widen(utterance.GetPhonemes());
  positions.phonemesPerDisplay.assign(positions.displayPhonemes.size(), 1);
  for (int i = 0; i < utterance.GetNumOfSyllables(); ++i) {
    positions.syllableStarts.push_back(
        static_cast<uint32_t>(utterance.GetSyllableStartPosition(i)));
  }
  for (int i = 0; i < utterance.GetNumOfWords(); ++i) {
    positions.wordStarts.push_back(static_cast<uint32_t>(utterance.GetWordStartPosition(i)));
  }
  return positions;
}

// English diphthongs or Mandarin finals converted syllable by syllable.
PhonemePositions ConvertedPositions(AlignedAudio& utterance, std::span<const DisplayCode> table) {
  PhonemePositions positions;
  const std::string_view phonemes = utterance.GetPhonemes();
  const int syllables = utterance.GetNumOfSyllables();
  const int64_t length = static_cast<int64_t>(phonemes.size());
  auto syllableStart = [&](int i) -> size_t {
    return i < syllables ? std::clamp<int64_t>(utterance.GetSyllableStartPosition(i), 0, length)
                         : length;
  };
  std::string converted;
  std::vector<size_t> symbolsAt;
  std::vector<size_t> displayStartOfSyllable;
  for (int i = 0; i < syllables; ++i) {
    const size_t p = positions.displayPhonemes.size();
    positions.syllableStarts.push_back(static_cast<uint32_t>(p));
    displayStartOfSyllable.push_back(p);
    const size_t start = syllableStart(i);
    const size_t end = std::max(start, syllableStart(i + 1));
    symbolsAt.clear();
    const DisplayCode* code =
        ConvertSyllable(table, phonemes.substr(start, end - start), converted, &symbolsAt);
    positions.phonemesPerDisplay.resize(p + converted.size(), 1);
    for (size_t at : symbolsAt) {
      positions.phonemesPerDisplay[p + at] = static_cast<uint32_t>(code->phonemes.size());
    }
    positions.displayPhonemes += Widen(converted);
  }
  // A word starts at the syllable that starts at its first phoneme.
  const int words = utterance.GetNumOfWords();
  int w = 0;
  for (int i = 0; i < syllables && w < words; ++i) {
    if (utterance.GetSyllableStartPosition(i) == utterance.GetWordStartPosition(w)) {
      positions.wordStarts.push_back(static_cast<uint32_t>(displayStartOfSyllable[i]));
      ++w;
    }
  }
  return positions;
}

}  // namespace

int ConvertDiphthongCode(std::string_view syllable, std::string& converted) {
  return ConvertWith(kDiphthongs, syllable, converted);
}

int ConvertMandarinFinal(std::string_view syllable, std::string& converted) {
  return ConvertWith(kMandarinFinals, syllable, converted);
}

PhonemePositions BuildPhonemePositions(AlignedAudio& utterance, bool raw) {
  const LanguageType language = utterance.GetLanguageType();
  if (language == Japanese || raw) return RawPositions(utterance);
  if (language == English) return ConvertedPositions(utterance, kDiphthongs);
  if (language == Mandarin) return ConvertedPositions(utterance, kMandarinFinals);
  return {};
}

std::vector<uint32_t> GetPhonemeSampleRanges(AlignedAudio& utterance,
                                             const PhonemePositions& positions) {
  std::vector<uint32_t> ranges;
  const LanguageType language = utterance.GetLanguageType();
  const int phonemes = utterance.GetNumOfPhonemes();
  if (phonemes <= 0 || (language != English && language != Mandarin && language != Japanese)) {
    return ranges;
  }
  const int64_t u = utterance.GetUttStartSampleNum();
  auto fromStart = [u](int sample) { return static_cast<uint32_t>(sample - u); };
  if (language == Japanese) {
    ranges.reserve(2 * static_cast<size_t>(phonemes));
    for (int i = 0; i < phonemes; ++i) {
      ranges.push_back(fromStart(utterance.GetPhonemeStartSampleNum(i)));
      ranges.push_back(fromStart(utterance.GetPhonemeEndSampleNum(i)));
    }
    return ranges;
  }
  const size_t display = positions.displayPhonemes.size();
  const int64_t lastPhoneme = phonemes - 1;
  ranges.reserve(2 * display);
  int64_t s = 0;  // first engine phoneme of display phoneme d
  for (size_t d = 0; d < display; ++d) {
    const int64_t count =
        d < positions.phonemesPerDisplay.size() ? positions.phonemesPerDisplay[d] : 1;
    const int first = static_cast<int>(std::min(s, lastPhoneme));
    const int last = d + 1 < display
                         ? static_cast<int>(std::clamp<int64_t>(s + count - 1, 0, lastPhoneme))
                         : static_cast<int>(lastPhoneme);
    ranges.push_back(fromStart(utterance.GetPhonemeStartSampleNum(first)));
    ranges.push_back(fromStart(utterance.GetPhonemeEndSampleNum(last)));
    s += count;
  }
  return ranges;
}

std::string FormatPhonemePositions(AlignedAudio& utterance, const PhonemePositions& positions,
                                   bool absolute) {
  const std::vector<uint32_t> ranges = GetPhonemeSampleRanges(utterance, positions);
  std::string text;
  if (ranges.empty()) return text;
  const uint32_t offset =
      absolute ? static_cast<uint32_t>(utterance.GetPhonemeStartSampleNum(0)) : 0;
  text.reserve(ranges.size() * 7);
  char digits[16];
  for (uint32_t value : ranges) {
    if (!text.empty()) text.push_back(' ');
    const auto end = std::to_chars(digits, digits + sizeof digits, value + offset).ptr;
    text.append(digits, end);
  }
  return text;
}

int GetWordSampleRange(AlignedAudio& utterance, int word, const PhonemePositions& positions,
                       SampleRange& range) {
  const std::vector<uint32_t>& starts = positions.wordStarts;
  if (word < 0 || static_cast<size_t>(word) >= starts.size()) return -1;
  const std::vector<uint32_t> ranges = GetPhonemeSampleRanges(utterance, positions);
  const size_t first = 2 * static_cast<size_t>(starts[word]);
  if (first >= ranges.size()) return -1;
  range.start = ranges[first];
  if (static_cast<size_t>(word) + 1 == starts.size()) {
    range.end = ranges.back();
    return 0;
  }
  const size_t next = 2 * static_cast<size_t>(starts[word + 1]);
  if (next >= ranges.size()) return -1;
  range.end = ranges[next];
  return 0;
}
