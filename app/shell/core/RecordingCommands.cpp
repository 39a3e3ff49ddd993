// The recording, grading and upload commands: a take is started with limits
// from the current tutor sentence, polled, stopped, taken over and graded.
#include <tinyxml2.h>

#include "app/lesson/KVRecorder.h"
#include "app/lesson/StudentAudioUploader.h"
#include "app/lesson/ZwvPool.h"
#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/Log.h"
#include "app/shell/core/RecordingLimits.h"
#include "app/shell/core/ReplyText.h"
#include "engine/core/AlignedAudio.h"
#include "platform/notifier/Notifier.h"

std::wstring KivoCommandHandler::OnStopRec(const tinyxml2::XMLElement&, std::int32_t*) {
  m_recorder->StopAutoRecord();
  return AutoRecStateReply(false);
}

std::wstring KivoCommandHandler::OnGetStatus(const tinyxml2::XMLElement&, std::int32_t*) {
  double level = 0.0;
  const int state = m_recorder->PollAutoRecordState(&level);
  return L"<FlashGame APReturn='VOLUME' Value='" + ReplyDecimal(level) + L"' Status='" +
         ReplyNumber(state) + L"' Type='1' />";
}

std::wstring KivoCommandHandler::OnStartRec(const tinyxml2::XMLElement&, std::int32_t*) {
  const int current = m_pool->CurrentSentence();
  AlignedAudio* tutor = current >= 0 ? m_pool->Tutor(current) : nullptr;
  const std::string where = "CZwvPool::GetMaxPauaseDurationFromTuttor()\n";
  auto box = [&](const char* what) {
    pemu::ShowMessageBox({.text = where + what + pemu::SupportRequestLine(), .icon = pemu::BoxIcon::kError});
  };
  std::int32_t words = -1;
  if (current < 0) {
    box("No current sentence. ");
  } else if (tutor == nullptr) {
    box("Tutor wave not preloaded. ");
  } else {
    words = tutor->GetNumOfWords();
  }
  // The pause length's own check names the missing sentence again: a STARTREC
  // before any RENEW shows this box twice.
  if (current < 0) box("No current sentence. ");
  const std::int32_t pause = MaxPauseMs(LongestInnerGapMs(tutor), m_maxTutorSamples);
  WriteLog(L"GetMaxRec utt begin forced ON");
  m_recorder->SetMaxSeconds(MaxTakeSeconds(m_maxTutorSamples, m_sentenceIndexes.size()));
  return AutoRecStateReply(m_recorder->StartAutoRecord(static_cast<std::uint32_t>(words), pause));
}

// Takes the take over from the record thread (a take still running is
// stopped), grades it against the candidates of the last RENEW, which the
// pool checks, and saves it under the matched sentence's index.
std::wstring KivoCommandHandler::OnGetScore(const tinyxml2::XMLElement&, std::int32_t*) {
  std::wstring reply;
  m_recorder->GradeTake([&](int16_t* samples, int32_t count) {
    int matched = -1;
    reply = m_pool->GradeStudentUtterance(samples, count, m_sentenceIndexes, matched, false);
    return matched;
  });
  return reply;
}

// Sends saved takes to the page's URL on a thread of their own; the reply
// does not wait for the transfer, whose problems only boxes tell.
std::wstring KivoCommandHandler::OnUploadStudentAudio(const tinyxml2::XMLElement& command, std::int32_t*) {
  const CommandAttributes attributes(command);
  UploadStudentAudioJob job{.url = attributes.Text("URL"),
                            .filePrefix = attributes.Text("FilePrefix"),
                            .indexes = ReadIndexList(attributes.Utf8("SentenceIdxArray")),
                            .cacheFolder = m_recorder->GetCacheFolderPath(),
                            .lastSavedIndex = m_recorder->GetLastSavedIndex(),
                            .unsavedTakes = m_recorder->UnsavedTakes()};
  if (!m_uploader->Start(std::move(job))) {
    pemu::ShowMessageBox({.text = "Error: Cannot create thread in KVRecorder::UploadStudentAudio()",
                          .icon = pemu::BoxIcon::kError});
    return L"<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_FAIL' />";
  }
  return L"<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />";
}
