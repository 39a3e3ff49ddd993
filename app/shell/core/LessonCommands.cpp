// The lesson and playback commands: fetching the exercise's sentences into
// the pool, making sentences current, playing the tutor, the learner's take
// and sound effects, and stopping and clearing.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "app/lesson/FileManager.h"
#include "app/lesson/KVRecorder.h"
#include "app/lesson/SoundEffectPlayer.h"
#include "app/lesson/WavePlayback.h"
#include "app/lesson/ZwvPool.h"
#include "app/shell/core/CommandAttributes.h"
#include "app/shell/core/DelayedReply.h"
#include "app/shell/core/KivoCommandHandler.h"
#include "app/shell/core/ReplyText.h"
#include "engine/core/AlignedAudio.h"
#include "engine/grading/GradedAudio.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace {

// The page's sentence indexes: a preload entry outside them is refused.
constexpr int kLastSentenceIndex = CZwvPool::kMaxSentences;

std::wstring SystemError(int failIndex, int result) {
  return L"<FlashGame APReturn='SYS_ERROR' ErrCode='" + ReplyNumber(failIndex) + L"' ErrMsg='" +
         ReplyNumber(result) + L"' />";
}

// Puts url at position, growing the list with empty entries as needed.
void PlaceUrl(std::vector<std::wstring>& urls, size_t position, std::wstring url) {
  if (position >= urls.size()) urls.resize(position + 1);
  urls[position] = std::move(url);
}

// A page's sample position counted from an utterance start, as a position of
// the recording, kept within int so that playback can clamp it.
int FromUtteranceStart(std::int32_t position, int uttStart) {
  const std::int64_t sample = std::int64_t{position} + uttStart;
  return static_cast<int>(std::clamp<std::int64_t>(sample, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
}

}  // namespace

std::wstring KivoCommandHandler::OnPreload(const tinyxml2::XMLElement& command, std::int32_t*) {
  m_maxTutorSamples = 0;
  m_pool->Player().Stop();
  const tinyxml2::XMLElement* list = command.FirstChildElement();
  const bool packages = list != nullptr && CommandAttributes(*list).Utf8("Ext") == "rezi";
  const std::wstring prefix = list != nullptr ? CommandAttributes(*list).Text("UrlPrefix") : L"";

  std::vector<std::wstring> urls;
  int total = 0;
  int ordinal = 0;
  for (const tinyxml2::XMLElement* entry = list ? list->FirstChildElement() : nullptr; entry != nullptr;
       entry = entry->NextSiblingElement(), ++ordinal) {
    const CommandAttributes attributes(*entry);
    const std::wstring url = prefix + attributes.Text("ZWVUrl");
    if (packages) {
      const std::int32_t first = attributes.Int("IdxS");
      const std::int32_t last = attributes.Int("IdxE");
      if (first < 0 || first > last || last > kLastSentenceIndex) return SystemError(ordinal, -1);
      total = static_cast<int>(std::min<std::int64_t>(std::int64_t{total} + last - first + 1,
                                                      std::numeric_limits<int>::max()));
      PlaceUrl(urls, static_cast<size_t>(ordinal), url);
    } else {
      const std::int32_t index = attributes.Int("Index");
      if (index < 0 || index > kLastSentenceIndex) return SystemError(ordinal, -1);
      PlaceUrl(urls, static_cast<size_t>(index), url);
    }
  }
  int failIndex = 0;
  const int result = packages ? m_pool->PreLoadPackedSentences(urls, total, failIndex)
                              : m_pool->PreLoadSentences(urls, failIndex);
  if (result == 0) return L"<FlashGame APReturn='SENTENCES_READY' />";
  return SystemError(failIndex, result);
}

std::wstring KivoCommandHandler::OnRenew(const tinyxml2::XMLElement& command, std::int32_t*) {
  m_maxTutorSamples = 0;
  const CommandAttributes attributes(command);
  const std::int32_t session = attributes.Int("APSessionID");
  m_sentenceIndexes.clear();
  std::int32_t last = -1;
  std::wstring block;
  for (std::int32_t index : ReadIndexList(attributes.Utf8("SentenceIdxArray"))) {
    m_sentenceIndexes.push_back(static_cast<std::uint32_t>(index));
    block = m_pool->Renew(index, m_processTag, session);
    if (block.rfind(L"<FlashGame", 0) == 0) return block;
    last = index;
    if (ZWVFile* record = m_pool->Record(index)) {
      m_maxTutorSamples = std::max<std::int32_t>(
          m_maxTutorSamples,
          static_cast<std::int32_t>(std::min<std::uint32_t>(record->GetNumOfSamples(), INT32_MAX)));
    }
  }
  if (m_sentenceIndexes.empty()) {
    return L"<FlashGame APReturn='TEACHER_WAVE' LineIdx='-1' ErrCode='902' ErrMsg='1007'/>";
  }
  return L"<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='" + ReplyNumber(last) + L"'> " + block +
         L" </FlashGame>";
}

std::wstring KivoCommandHandler::OnPlayTeacherWave(const tinyxml2::XMLElement& command,
                                                   std::int32_t* delayMs) {
  const CommandAttributes attributes(command);
  float speed = 1.0f;
  if (attributes.IsPresent("Speed")) {
    speed = attributes.Utf8("Speed") == "Slow" ? 0.7f : 1.0f;
  } else if (attributes.IsPresent("SpeedFactor")) {
    speed = static_cast<float>(attributes.Double("SpeedFactor"));
  }
  const int result = m_pool->PlayTeacherWave(attributes.Int("LineIdx"), attributes.Int("WordIdx"), speed);
  if (result >= 0) {
    *delayMs = result;
    return L"<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />";
  }
  return L"<FlashGame APReturn='PLAY_TEACHER_WAVE_FAIL' LineIdx='" + ReplyAttribute(attributes.Utf8("LineIdx")) +
         (result == -3 ? L"' ErrCode='903' ErrMsg='1003'/>" : L"' ErrCode='902' ErrMsg='1003'/>");
}

std::wstring KivoCommandHandler::OnStopPlay(const tinyxml2::XMLElement&, std::int32_t*) {
  DelayedReply::CancelPending();
  m_pool->Player().Stop();
  return L"<FlashGame APReturn = 'PLAY_STATE' State = '0' / >";
}

std::wstring KivoCommandHandler::OnClear(const tinyxml2::XMLElement&, std::int32_t*) {
  return m_pool->ReleaseSentences() ? L"<FlashGame APReturn='YES' />" : L"<FlashGame APReturn='NO' />";
}

std::wstring KivoCommandHandler::OnDeleteCachedData(const tinyxml2::XMLElement&, std::int32_t*) {
  CFileManager files;
  return files.DeleteCacheFiles(files.GetCacheFolder(), {L"vdas", L"vda", L"mp3"})
             ? L"<FlashGame APReturn='DEL_CACHED_DATA_OK' />"
             : L"<FlashGame APReturn='DEL_CACHED_DATA_FAIL' />";
}

std::wstring KivoCommandHandler::OnPlaySound(const tinyxml2::XMLElement& command, std::int32_t* delayMs) {
  const CommandAttributes attributes(command);
  const int result = m_soundEffectPlayer->Play(attributes.Text("File"), attributes.Text("Url"));
  *delayMs = result;
  if (result == -3) return L"<FlashGame APReturn='PLAY_SOUND_FAILED'  ErrCode='903' ErrMsg='1004'/>";
  if (result < 0) return L"<FlashGame APReturn='PLAY_SOUND_FAILED'  ErrCode='902' ErrMsg='1005'/>";
  return L"<FlashGame APReturn='PLAY_SOUND_OK' />";
}

std::wstring KivoCommandHandler::OnStopSound(const tinyxml2::XMLElement&, std::int32_t*) {
  DelayedReply::CancelPending();
  m_soundEffectPlayer->Player().Stop();
  return L"<FlashGame APReturn='STOP_SOUND_OK' />";
}

std::wstring KivoCommandHandler::OnPlayStudentWave(const tinyxml2::XMLElement& command,
                                                   std::int32_t* delayMs) {
  const CommandAttributes attributes(command);
  std::int32_t index = attributes.Int("LineIdx");
  if (!attributes.IsPresent("LineIdx") || index == -1) index = m_recorder->GetLastSavedIndex();
  const std::wstring& folder = m_recorder->GetCacheFolderPath();
  int result = -1;
  if (!folder.empty()) {
    result = m_pool->PlayStudentWave(index, attributes.Int("WordIdx"),
                                     folder + L"KivoAutoRecord" + ReplyNumber(index) + L".wav");
  }
  *delayMs = result;
  return result < 0 ? L"<FlashGame APReturn= 'PLAY_STUDENT_WAVE_NOT_OK' />"
                    : L"<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />";
}

// Plays a stretch of the tutor counted from its utterance start; a sentence
// without a tutor analysis (not renewed, or outside the pool) plays nothing.
std::wstring KivoCommandHandler::OnPlayTeacherWaveDebug(const tinyxml2::XMLElement& command,
                                                        std::int32_t* delayMs) {
  const CommandAttributes attributes(command);
  const std::int32_t index = attributes.Int("LineIdx");
  AlignedAudio* tutor = m_pool->Tutor(index);
  ZWVFile* record = m_pool->Record(index);
  if (tutor != nullptr && record != nullptr) {
    const float speed =
        attributes.IsPresent("SpeedFactor") ? static_cast<float>(attributes.Double("SpeedFactor")) : 1.0f;
    const int start = tutor->GetUttStartSampleNum();
    *delayMs = PlayWaveBuffer(&m_pool->Player(), record->GetSamples(), record->GetNumOfSamples(),
                              FromUtteranceStart(attributes.Int("StartSample"), start),
                              FromUtteranceStart(attributes.Int("EndSample"), start), speed);
  }
  return L"<FlashGame APReturn= 'PLAY_TEACHER_WAVE_OK' />";
}

// Plays a stretch of the last graded take counted from its utterance start; a
// sentence without a grading plays nothing.
std::wstring KivoCommandHandler::OnPlayStudentWaveDebug(const tinyxml2::XMLElement& command,
                                                        std::int32_t* delayMs) {
  const CommandAttributes attributes(command);
  GradedAudio* grading = m_pool->Grading(attributes.Int("LineIdx"));
  int result = 0;
  if (grading != nullptr) {
    const std::vector<int16_t>& samples = m_pool->LastStudentSamples();
    const int start = grading->GetUttStartSampleNum();
    result = PlayWaveBuffer(&m_pool->Player(), samples.data(), static_cast<unsigned>(samples.size()),
                            FromUtteranceStart(attributes.Int("StartSample"), start),
                            FromUtteranceStart(attributes.Int("EndSample"), start), 1.0f);
  }
  *delayMs = result;
  return result < 0 ? L"<FlashGame APReturn= 'PLAY_STUDENT_WAVE_NOT_OK' />"
                    : L"<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />";
}
