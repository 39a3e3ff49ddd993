// The answer of the phoneme web service, read as raw bytes rather than as
// XML: the text between the first <GenSentencePhonemeDataResult> and the next
// </GenSentencePhonemeDataResult> holds a small JSON-like text, and the value
// of its key "Phoneme" is the phoneme sentence.
//
// The value starts four bytes after the end of the word Phoneme (the service
// writes "Phoneme": "value") and runs to the next double quote; every text
// that does not have this shape gives an empty result.
#pragma once

#include <string>
#include <string_view>

std::wstring ParseGenSentencePhonemeDataResult(std::string_view reply);
