// Grading a take against the candidate sentences, the SCORE reply, grading
// an MP3 file against a sentence file.
#include <array>
#include <cstdio>

#include "app/lesson/LessonProtocol.h"
#include "app/lesson/PhonemePositions.h"
#include "app/lesson/ScoreDetailXml.h"
#include "app/lesson/ZwvPool.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "platform/files/RegularFile.h"
#include "platform/notifier/Notifier.h"
#include "platform/zwv5/record/ZWVFile.h"

namespace {

using Scores = std::array<int, 5>;  // total, pronunciation, pitch, timing, intensity

const std::wstring kFailureReply = L"<FlashGame APReturn='SCORE' Score='-1' />";

Scores ScoresOf(const GradedAudio& grading) {
  return {grading.GetTotalScore(), grading.GetPronunScore(), grading.GetPitchScore(),
          grading.GetTimingScore(), grading.GetIntensityScore()};
}

std::wstring ScoreReply(int matched, const Scores& scores, const std::wstring& body) {
  std::wstring score;
  for (int s : scores) score += (score.empty() ? L"" : L", ") + std::to_wstring(s);
  return L"<FlashGame APReturn='SCORE' SentenceIdx='" + std::to_wstring(matched) + L"' Score='" +
         score + L"' VData='1111' Crabby='" + std::wstring(kCrabby) + L"' RecQuality='2'>" + body +
         L"</FlashGame>";
}

// The display phonemes' scores: one per engine phoneme when they are the
// engine's own (Japanese, or raw), else per display phoneme the truncated
// single-precision mean of the engine phonemes it stands for.
void FillDisplayScores(GradedAudio& grading, PhonemePositions& positions, bool raw) {
  const int phonemes = grading.GetNumOfPhonemes();
  positions.displayScores.clear();
  if (raw || grading.GetLanguageType() == Japanese) {
    for (int i = 0; i < phonemes; ++i) {
      positions.displayScores.push_back(static_cast<uint32_t>(grading.GetPhonemePonunScore(i)));
    }
    return;
  }
  int first = 0;
  for (const uint32_t count : positions.phonemesPerDisplay) {
    int sum = 0, taken = 0;
    for (; taken < static_cast<int>(count) && first + taken < phonemes; ++taken) {
      sum += grading.GetPhonemePonunScore(first + taken);
    }
    first += taken;
    const float mean = taken > 0 ? static_cast<float>(sum) / static_cast<float>(taken) : 0.0f;
    positions.displayScores.push_back(static_cast<uint32_t>(mean));
  }
}

// What only the detailed reply carries: where the tutor's utterance lies in
// its recording, and both envelopes over whole recordings.
std::wstring DetailedTail(AlignedAudio& tutor, ZWVFile& tutorRecord, const int16_t* samples,
                          int count) {
  return L"<t_audio_head_offset>" + std::to_wstring(tutor.GetUttStartSampleNum()) +
         L"</t_audio_head_offset><t_audio_tail_offset>" +
         std::to_wstring(tutor.GetNumOfSamples() - tutor.GetUttEndSampleNum()) +
         L"</t_audio_tail_offset><t_wave_full_y>" +
         pemu::Utf8ToWide(BuildWaveFullY(
             std::span<const int16_t>(tutorRecord.GetSamples(), tutorRecord.GetNumOfSamples()))) +
         L"</t_wave_full_y><s_wave_full_y>" +
         pemu::Utf8ToWide(BuildWaveFullY(std::span<const int16_t>(samples, count))) +
         L"</s_wave_full_y>";
}

}  // namespace

std::wstring CZwvPool::GradeStudentUtterance(int16_t* samples, int count,
                                             std::span<const uint32_t> candidates, int& matched,
                                             bool detailed) {
  const std::wstring reply = GradeChecked(samples, count, candidates, matched, detailed);
  // Kept as the engine left them (filtered), for the student debug playback.
  m_lastStudentSamples.assign(samples, samples + std::max(count, 0));
  return reply;
}

std::wstring CZwvPool::GradeChecked(int16_t* samples, int count,
                                    std::span<const uint32_t> candidates, int& matched,
                                    bool detailed) {
  if (!m_preloaded) {
    pemu::ShowMessageBox(
        {.text = "CZwvPool::GradeStudentUtterance(): Error! m_pRezi cannot be null",
         .icon = pemu::BoxIcon::kError});
    return kFailureReply;
  }
  if (count <= 0 || candidates.empty()) return kFailureReply;
  std::unique_ptr<GradedAudio> grading = GradeAgainstCandidates(samples, count, candidates, matched);
  if (!grading) return kFailureReply;
  m_gradings[matched] = std::move(grading);
  GradedAudio& graded = *m_gradings[matched];
  AlignedAudio& tutor = *m_tutors[matched];

  PhonemePositions positions = BuildPhonemePositions(graded, detailed);
  FillDisplayScores(graded, positions, detailed);
  std::wstring body = pemu::Utf8ToWide(BuildScoreDetailXml(graded, tutor, positions));
  if (detailed) body += DetailedTail(tutor, *m_pRezi[matched], samples, count);
  const Scores scores = m_sessionCheckPassed || detailed ? ScoresOf(graded) : DecoyScores();
  return ScoreReply(matched, scores, body);
}

// The engine picks the candidate the take matches and grades it against that
// sentence's tutor. The first candidate must be a loaded sentence (it gives
// the language); later ones the pool does not hold are left out. The engine
// numbers its match by AddPossibleSentence call, refused calls included.
std::unique_ptr<GradedAudio> CZwvPool::GradeAgainstCandidates(int16_t* samples, int count,
                                                              std::span<const uint32_t> candidates,
                                                              int& matched) {
  AlignedAudio* first = Tutor(candidates.front());
  if (!first) return nullptr;
  const LanguageType language = first->GetLanguageType();
  auto grading = std::make_unique<GradedAudio>(language);
  std::vector<int> calls;  // the sentence of each call
  for (const uint32_t candidate : candidates) {
    if (!Record(candidate)) continue;
    grading->AddPossibleSentence(m_pRezi[candidate]->GetSentence());
    calls.push_back(static_cast<int>(candidate));
  }
  const auto n = static_cast<uint32_t>(count);
  if (grading->AlignForAnalysis(n, samples) < 0) return nullptr;
  const int call = grading->GetMatchedSentenceCallIndex();
  if (call < 0 || call >= static_cast<int>(calls.size())) return nullptr;
  matched = calls[call];

  AlignedAudio* tutor = Tutor(matched);
  if (!tutor || tutor->GetLanguageType() != language || grading->Analyze(n, samples) < 0 ||
      grading->GradeAgainstTutor(tutor) < 0) {
    return nullptr;
  }
  return grading;
}

// Scores for a page that failed the session check: plausible, and never the
// same twice in a row, so that a copied page learns nothing from them.
std::array<int, 5> CZwvPool::DecoyScores() {
  std::uniform_int_distribution<int> score(35, 95);
  std::array<int, 5> decoys;
  do {
    for (int& s : decoys) s = score(m_decoys);
  } while (decoys == m_lastDecoys);
  m_lastDecoys = decoys;
  return decoys;
}

std::wstring CZwvPool::GradeStudentMP3File(const std::wstring& tutorPath,
                                           const std::wstring& studentPath) {
  const std::string tutor = pemu::WideToUtf8(tutorPath);
  const std::string student = pemu::WideToUtf8(studentPath);
  const pemu::StdioFile tutorFile = pemu::OpenRegularFileForReading(tutor);
  const pemu::StdioFile studentFile = pemu::OpenRegularFileForReading(student);
  std::wstring reply = GradeStudentMP3File(tutorFile.get(), tutor, studentFile.get(), student);
  m_openByName = true;  // a failed load may be tried again by name
  return reply;
}

std::wstring CZwvPool::GradeStudentMP3File(std::FILE* tutor, const std::string& tutorName,
                                           std::FILE* student, const std::string& studentName) {
  ReleaseSentences();
  m_lastUrls.clear();  // a later preload of any list replaces this pool
  m_localPaths = {tutorName};  // named in the messages of a later load
  m_openByName = false;
  StartSentences(1);
  m_currentSentence = 0;
  m_mp3Student = std::make_unique<ZWVFile>();
  LoadSentenceFrom(0, tutor, tutorName);  // a tutor that cannot be loaded fails the grading below

  if (!student) {
    pemu::DiagError() << "Cannot open MP3 file: " << studentName << "\n";
    return {};
  }
  m_mp3Student->LoadFromMP3File(student);  // no samples end in the failure reply
  const uint32_t candidate = 0;
  int matched = -1;
  return GradeStudentUtterance(m_mp3Student->GetSamples(),
                               static_cast<int>(m_mp3Student->GetNumOfSamples()),
                               std::span(&candidate, 1), matched, true);
}
