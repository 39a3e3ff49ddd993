/*
 * Spells out numbers as English words. NumberWords drops the commas, splits the token at its dots
 * and passes the whole-number parts to IntegerWords, which walks the digits in groups of three and
 * gets from AndPosition the one place where AND may go. Digits after a single dot are read one by
 * one instead. No state is kept between calls.
 */
#include "engine/lexicon/NumberWords.h"

#include <algorithm>

namespace {

constexpr const wchar_t* kDigitWords[] = {L"ZERO", L"ONE", L"TWO",   L"THREE", L"FOUR",
                                          L"FIVE", L"SIX", L"SEVEN", L"EIGHT", L"NINE"};
constexpr const wchar_t* kTeenWords[] = {L"TEN",     L"ELEVEN",  L"TWELVE",    L"THIRTEEN",
                                         L"FOURTEEN", L"FIFTEEN", L"SIXTEEN",   L"SEVENTEEN",
                                         L"EIGHTEEN", L"NINETEEN"};
constexpr const wchar_t* kTensWords[] = {nullptr,  nullptr, L"TWENTY",  L"THIRTY", L"FORTY",
                                         L"FIFTY", L"SIXTY", L"SEVENTY", L"EIGHTY", L"NINETY"};
constexpr const wchar_t* kScaleWords[] = {nullptr, L"THOUSAND", L"MILLION", L"BILLION", L"TRILLION"};
constexpr int kMaxNumberDigits = 15;

// Index of the digit before whose word "AND" is said, or -1.
int AndPosition(std::wstring_view digits) {
  const int length = static_cast<int>(digits.size());
  if (length < 3) return -1;
  int k = length - 1;
  while (k >= 1 && digits[k] == L'0') --k;
  // No digit after the first is non-zero, as in 100 or 2000, so there is nothing to join with AND.
  if (k < 1) return -1;
  // In 123 the tens word also covers the units, so AND goes before TWENTY (index 1); in 105 it
  // goes before FIVE (index 2).
  if (k == length - 1 && digits[k - 1] != L'0') return k - 1;
  return k;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

std::vector<std::wstring> IntegerWords(std::wstring_view digits) {
  std::vector<std::wstring> words;
  const int length = static_cast<int>(digits.size());
  if (length > kMaxNumberDigits || !std::all_of(digits.begin(), digits.end(), IsDigit)) return words;
  const int andAt = AndPosition(digits);
  bool groupSaid = false;
  auto say = [&](int at, const wchar_t* word) {
    // A units digit covered by a tens or teen word never gets here as a position: for 12000 andAt
    // is 1, but TWELVE is said at 0, so no AND appears.
    if (at == andAt) words.emplace_back(L"AND");
    words.emplace_back(word);
    groupSaid = true;
  };
  for (int i = 0; i < length; ++i) {
    const int digit = digits[i] - L'0';
    switch ((length - 1 - i) % 3) {
      case 2:  // hundreds
        if (digit != 0) {
          say(i, kDigitWords[digit]);
          words.emplace_back(L"HUNDRED");
        }
        break;
      case 1:  // tens; a teen or tens word also covers the units digit
        if (digit != 0) {
          const int units = digits[i + 1] - L'0';
          say(i, digit == 1 ? kTeenWords[units] : kTensWords[digit]);
          if (digit >= 2 && units != 0) words.emplace_back(kDigitWords[units]);
          // Steps over the units digit, so that digitsToCome below still sees the end of the
          // group.
          ++i;
        }
        break;
      default:  // units on its own
        if (digit != 0) {
          say(i, kDigitWords[digit]);
        } else if (length == 1) {
          say(i, L"ZERO");
        }
    }
    const int digitsToCome = length - 1 - i;
    if (digitsToCome % 3 == 0) {
      // A group of zeros gets no scale word: 1000000 is ONE MILLION, without THOUSAND. The
      // 15-digit limit keeps the index at 4 or less.
      if (groupSaid && digitsToCome > 0) words.emplace_back(kScaleWords[digitsToCome / 3]);
      groupSaid = false;
    }
  }
  return words;
}

std::vector<std::wstring> NumberWords(std::wstring_view token) {
  std::wstring digits;
  for (wchar_t c : token) {
    if (c == L',') continue;
    if (c != L'.' && !IsDigit(c)) break;  // anything else ends the number
    digits += c;
  }
  std::vector<std::wstring> words;
  auto append = [&words](std::wstring_view integer) {
    if (integer.empty()) return;
    auto said = IntegerWords(integer);
    words.insert(words.end(), said.begin(), said.end());
  };
  const size_t dots = std::count(digits.begin(), digits.end(), L'.');
  const size_t firstDot = digits.find(L'.');
  if (dots == 0) {
    append(digits);
  } else if (dots == 1) {
    append(std::wstring_view(digits).substr(0, firstDot));
    // A full stop that ended up in the token, as in "2500.", adds no POINT.
    if (firstDot + 1 < digits.size()) words.emplace_back(L"POINT");
    for (size_t i = firstDot + 1; i < digits.size(); ++i) words.emplace_back(kDigitWords[digits[i] - L'0']);
  } else {
    // Each dot is said even beside an empty part: "1..2" gives ONE DOT DOT TWO.
    size_t from = 0;
    for (size_t dot = firstDot; dot != std::wstring::npos; from = dot + 1, dot = digits.find(L'.', from)) {
      append(std::wstring_view(digits).substr(from, dot - from));
      words.emplace_back(L"DOT");
    }
    append(std::wstring_view(digits).substr(from));
  }
  return words;
}
