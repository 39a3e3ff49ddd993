// Pronunciation dictionary files, as the engine loads them from the
// installation or the user's folder: the loader, then the words it took and
// a few sentences parsed against them.
#include <cstddef>
#include <cstdint>

#include "engine/lexicon/SonexDictionary.h"
#include "fuzz/FuzzInput.h"
#include "platform/base/Diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BytePath file(data, size);
  if (file.path().empty()) return 0;
  pemu::DiagCapture quiet;
  SonexDictionary dictionary;
  const bool loaded = dictionary.Load(file.path());
  if (!loaded && dictionary.GetNumOfWords() != 0) __builtin_trap();  // refused means empty
  for (int i = 0; i < dictionary.GetNumOfWords() && i < 64; ++i) {
    const auto word = dictionary.GetWord(i);
    if (!word) __builtin_trap();
    dictionary.LookupWord(word->GetText());  // found unless the file wrote it in lower case
  }
  for (const wchar_t* sentence :
       {L"Hello, world 3.14", L"|1 1 ? 1 1 0 a|A a", L"|3 12 a| b", L"\u4f60\u597d", L"a b c"}) {
    ParsedSentence parsed;
    dictionary.ParseSentence(sentence, parsed);
  }
  return 0;
}
