// The speech-to-text commands: a free-speech take streamed to the recogniser,
// graded on pronunciation alone against the recognised sentence.
#include <tinyxml2.h>

#include "app/lesson/KVRecorder.h"
#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/ReplyText.h"
#include "engine/grading/GradedAudio.h"

namespace {

CRTEndPointDetection::LanguageCode_t SpeechLanguage(const std::wstring& value) {
  if (value == L"JP") return CRTEndPointDetection::kJapanese;
  if (value == L"ZH_TW") return CRTEndPointDetection::kMandarin;
  return CRTEndPointDetection::kEnglish;
}

LanguageType GradingLanguage(CRTEndPointDetection::LanguageCode_t code) {
  if (code == CRTEndPointDetection::kJapanese) return Japanese;
  if (code == CRTEndPointDetection::kMandarin) return Mandarin;
  return English;
}

// The pronunciation-only score of a take against one sentence, 0 when the
// take cannot be aligned to it.
int PronunciationScore(LanguageType language, const std::wstring& sentence, int16_t* samples,
                       int32_t count) {
  GradedAudio student(language);
  student.AddPossibleSentence(sentence);
  if (count <= 0 || student.Align(static_cast<uint32_t>(count), samples) < 0) return 0;
  student.AnalyzePronunOnly(samples);
  return student.GradePronunOnly();
}

}  // namespace

std::wstring KivoCommandHandler::OnSetCombineServer(const tinyxml2::XMLElement& command, std::int32_t*) {
  const CommandAttributes attributes(command);
  if (attributes.IsPresent("Url")) m_combineServerUrl = attributes.Text("Url");
  return L"<FlashGame APReturn='SET_COMBINE_SVR_OK' />";
}

std::wstring KivoCommandHandler::OnStartStt(const tinyxml2::XMLElement& command, std::int32_t*) {
  const CommandAttributes attributes(command);
  const std::wstring language = attributes.IsPresent("Lang") ? attributes.Text("Lang") : L"EN";
  m_recorder->Detection().PrepareSpeechToText(SpeechLanguage(language), m_combineServerUrl);
  m_recorder->SetMaxSeconds(30.0);
  return AutoRecStateReply(m_recorder->StartAutoRecord(20, 1500));
}

std::wstring KivoCommandHandler::OnGetSttStatus(const tinyxml2::XMLElement&, std::int32_t*) {
  double level = 0.0;
  m_recorder->PollAutoRecordState(&level);
  const bool ready = m_recorder->Detection().IsTextReady();
  return L"<FlashGame APReturn='VOLUME' Value='" + ReplyDecimal(level) + L"' Status='" +
         (ready ? L"-1" : L"0") + L"' />";
}

// The texts are read after the take has been handed over, so that they are
// those of this take's end and not of a phrase still being recognised. A take
// without sound is dropped, as GETSCORE drops it; a take that kept nothing
// is then saved as a take that matched no sentence, as GETSCORE saves it:
// the student playback of the last take finds none, and sentence 0's own
// take stays.
std::wstring KivoCommandHandler::OnGetSttResult(const tinyxml2::XMLElement&, std::int32_t*) {
  CRTEndPointDetection::SpeechTexts texts;
  int score = -1;
  m_recorder->GradeTake([&](int16_t* samples, int32_t count) {
    CRTEndPointDetection& detection = m_recorder->Detection();
    texts = detection.GetSpeechTexts();
    if (!texts.recognized.empty()) {
      score = PronunciationScore(GradingLanguage(detection.GetLanguage()), texts.toGrade, samples, count);
    }
    return count > 0 ? 0 : -1;
  });
  return L"<FlashGame APReturn='STTRESULT' Score='-1," + ReplyNumber(score) +
         L",-1,-1,-1'><sentence_text>" + ReplyText(texts.recognized) +
         L"</sentence_text></FlashGame>";
}

std::wstring KivoCommandHandler::OnStopStt(const tinyxml2::XMLElement&, std::int32_t*) {
  return L"<FlashGame APReturn= 'STT_STATE' State='0' />";
}
