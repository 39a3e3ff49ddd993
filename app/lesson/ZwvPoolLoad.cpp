// Loading a sentence (its record and the tutor's aligned utterance) and RENEW.
#include <cstdio>
#include <optional>

#include "app/lesson/LessonProtocol.h"
#include "app/lesson/PhonemePositions.h"
#include "app/lesson/TeacherWaveXml.h"
#include "app/lesson/ZwvPool.h"
#include "engine/analysis/AnalyzedAudio.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/files/RegularFile.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace {

// The engine's language of a record's L2Type; nothing for a value that has
// no language.
std::optional<LanguageType> LanguageOf(ZWVFile& record) {
  switch (record.GetL2Type()) {
    case ZWVFile::L2English:
      return English;
    case ZWVFile::L2Mandarin:
      return Mandarin;
    case ZWVFile::L2Japanese:
      return Japanese;
  }
  return std::nullopt;
}

void ShowLoadBox(const std::string& text) {
  pemu::ShowMessageBox({.text = text + pemu::SupportRequestLine(), .icon = pemu::BoxIcon::kError});
}

// The tutor of a file older than version 5: the engine aligns and analyses
// the recording against the file's own sentence.
std::unique_ptr<AlignedAudio> AnalyzeTutor(ZWVFile& record, LanguageType language) {
  const std::wstring sentence = record.GetSentence();
  if (sentence.empty()) return nullptr;
  auto tutor = std::make_unique<AnalyzedAudio>(language);
  const uint32_t count = record.GetNumOfSamples();
  if (tutor->AddPossibleSentence(sentence) < 0 || tutor->AlignForAnalysis(count, record.GetSamples()) < 0 ||
      tutor->Analyze(count, record.GetSamples()) < 0) {
    return nullptr;
  }
  return tutor;
}

std::unique_ptr<AlignedAudio> StoredTutor(ZWVFile& record, LanguageType language) {
  auto tutor = std::make_unique<SavedAlignedAudio>(language);
  if (tutor->LoadFromZWV(&record) != 0) return nullptr;
  return tutor;
}

std::wstring TeacherWaveError(int index, int code, int message) {
  return L"<FlashGame APReturn='TEACHER_WAVE' LineIdx='" + std::to_wstring(index) + L"' ErrCode='" +
         std::to_wstring(code) + L"' ErrMsg='" + std::to_wstring(message) + L"'/>";
}

}  // namespace

bool CZwvPool::LoadSentence(int index) {
  if (!InPool(index)) return false;
  if (m_pRezi[index] && m_tutors[index]) return true;
  m_pRezi[index].reset();
  m_tutors[index].reset();

  const std::string& path = m_localPaths[index];
  const pemu::StdioFile file = m_openByName ? pemu::OpenRegularFileForReading(path) : pemu::StdioFile();
  return LoadSentenceFrom(index, file.get(), path);
}

bool CZwvPool::LoadSentenceFrom(int index, std::FILE* file, const std::string& name) {
  if (!file) {
    ShowLoadBox("Not able to open zwv file : \"" + name + "\". \n");
    return false;
  }
  auto record = std::make_unique<ZWVFile>();
  const int loaded = record->LoadFromZWVFile(file);
  if (loaded != 0) {
    ShowLoadBox("Not able to load zwv file : \"" + name + "\".(" + std::to_string(loaded) + ") \n");
    return false;
  }
  const std::optional<LanguageType> language = LanguageOf(*record);
  if (!language) return false;
  std::unique_ptr<AlignedAudio> tutor = record->GetZWVVersion() >= 5
                                            ? StoredTutor(*record, *language)
                                            : AnalyzeTutor(*record, *language);
  if (!tutor) return false;
  m_pRezi[index] = std::move(record);
  m_tutors[index] = std::move(tutor);
  return true;
}

std::wstring CZwvPool::Renew(int index, int processTag, int sessionValue) {
  if (!m_preloaded) {
    pemu::ShowMessageBox({.text = "CZwvPool::Renew(): Error! m_pRezi cannot be null",
                          .icon = pemu::BoxIcon::kError});
    return TeacherWaveError(index, 901, 1006);
  }
  m_sessionCheckPassed = sessionValue == SessionCheck(processTag);
  // A failed load leaves the sentence current; an index outside the pool
  // leaves no current sentence, so nothing reads past the sentence slots.
  m_currentSentence = InPool(index) ? index : -1;
  if (!LoadSentence(index)) return TeacherWaveError(index, 902, 1007);
  AlignedAudio& tutor = *m_tutors[index];
  return BuildTeacherWaveXml(tutor, BuildPhonemePositions(tutor, false));
}
