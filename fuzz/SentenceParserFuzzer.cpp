// Sentence texts, which reach the parser from sentence files and from the
// speech service: each language's dictionary parses the input (UTF-8) whole,
// and the parser's parts read it one by one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lexicon/SonexDictionary.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"

namespace {

// A small English dictionary with number words, and the Mandarin and
// Japanese fixtures of the tests.
struct Dictionaries {
  SonexDictionary english, mandarin, japanese;

  Dictionaries() {
    pemu::DiagCapture quiet;
    const std::string data = std::string(PEMU_SOURCE_DIR) + "/tests/engine/data/";
    english.Load(std::string(PEMU_SOURCE_DIR) + "/fuzz/seeds/MiniEnglish.txt");
    mandarin.Load(data + "QCN-UTF8Order.txt");
    japanese.Load(data + "QJP-UTF8Order.txt");
  }
};

void ReadByParts(const SonexDictionary& dictionary, std::wstring_view text) {
  int position = 0;
  bool isNumber = false;
  for (int tokens = 0; tokens < 1000; ++tokens) {
    const int before = position;
    const std::wstring token = dictionary.GetNextToken(text, position, isNumber);
    if (token.empty()) break;
    if (position <= before) __builtin_trap();  // every token moves on
    ParsedSentence parts;
    if (isNumber) dictionary.ReadNumber(token, parts);
    if (token[0] == L'|') {
      dictionary.LookupDigits(token, parts);
      dictionary.AllocateSpecifiedWord(token);
    }
  }
  // The parts are public: each also takes the whole text directly.
  ParsedSentence whole;
  dictionary.ReadNumber(text, whole);
  dictionary.LookupDigits(text, whole);
  dictionary.AllocateSpecifiedWord(text);
  SonexDictionary::IntegerToWords(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Dictionaries dictionaries;
  pemu::DiagCapture quiet;
  const std::wstring text =
      pemu::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const SonexDictionary* dictionary :
       {&dictionaries.english, &dictionaries.mandarin, &dictionaries.japanese}) {
    ParsedSentence sentence;
    const int result = dictionary->ParseSentence(text, sentence);
    if (result != SonexDictionary::kParseOk && sentence.GetNumOfWords() != 0) __builtin_trap();
    ReadByParts(*dictionary, text);
  }
  return 0;
}
