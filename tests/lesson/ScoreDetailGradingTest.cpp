// The SCORE body of a real grading: the engine's synthetic "sea shoe man"
// takes, aligned, analysed and graded, read through the GradedAudio overload.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/lesson/PhonemePositions.h"
#include "app/lesson/ScoreDetailXml.h"
#include "engine/grading/GradedAudio.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/SyntheticGrading.h"

namespace {

// Prepares the tutor and the student in the same way, differing only in the class.
template <typename Audio>
std::unique_ptr<Audio> Analyzed(synthetic::Take& take) {
  auto audio = std::make_unique<Audio>(English);
  audio->AddPossibleSentence(L"Sea shoe man.");
  const auto n = static_cast<uint32_t>(take.samples.size());
  pemu::DiagCapture quiet;
  // Analyze runs only once Align has returned 0, on the same samples. Any other result from either
  // gives a null pointer, which the caller has to test.
  if (audio->Align(n, take.samples.data()) != 0 || audio->Analyze(n, take.samples.data()) != 0) {
    return nullptr;
  }
  return audio;
}

// Looks only at direct children of the root. A missing element and an empty one both give "".
std::string ElementText(const tinyxml2::XMLDocument& doc, const char* tag) {
  const tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement(tag);
  return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
}

TEST(ScoreDetailGrading, ReadsTheGradedUtteranceAndItsSoundsLikeSymbols) {
  // Has to come first, before any take is aligned or analysed.
  synthetic::LoadSyntheticGradingEngine();
  synthetic::Take tutorTake = synthetic::SeaShoeMan(7);
  synthetic::Take studentTake = synthetic::SeaShoeMan(8, 'u');
  const auto tutor = Analyzed<AnalyzedAudio>(tutorTake);
  // Declared after the tutor and so destroyed before it, while the plain pointer lent to
  // GradeAgainstTutor is still valid.
  const auto student = Analyzed<GradedAudio>(studentTake);
  ASSERT_TRUE(tutor && student);
  // A negative result means that grading failed. The scores read below exist only after this call,
  // so the test stops here in that case.
  ASSERT_GE(student->GradeAgainstTutor(tutor.get()), 0);

  PhonemePositions positions = BuildPhonemePositions(*student, false);
  // Engine scores can serve as display scores here because the sentence has no diphthong, so both
  // kinds of phoneme match one to one.
  for (int i = 0; i < student->GetNumOfPhonemes(); ++i) {
    positions.displayScores.push_back(student->GetPhonemePonunScore(i));
  }
  const std::string xml = "<FlashGame>" + BuildScoreDetailXml(*student, *tutor, positions) +
                          "</FlashGame>";
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;

  // No diphthong: one display phoneme per engine phoneme.
  const std::string phonemes = student->GetPhonemes();
  std::string soundsLike, probabilities;
  for (size_t i = 0; i < phonemes.size(); ++i) {
    // A blank goes before every symbol but the first, so the expected text has no blank at its
    // end.
    soundsLike += (i ? " " : "") + std::string(1, student->GetSoundsLikePhonemes()[i]);
    char value[32];
    // Zero and NaN both fail the comparison and become -1, the value the body writes for a
    // probability it cannot use.
    const double p = student->GetSoundsLikePhonProb(static_cast<int>(i));
    snprintf(value, sizeof value, "%s%.2f", i ? " " : "", p > 0 ? p : -1.0);
    probabilities += value;
  }
  EXPECT_EQ(ElementText(doc, "phoneme"), phonemes);
  EXPECT_EQ(ElementText(doc, "sounds_like_phoneme"), soundsLike);
  EXPECT_EQ(ElementText(doc, "phon_pronun_prob"), probabilities);
  EXPECT_EQ(ElementText(doc, "sentence_text"), "SEA SHOE MAN");
  EXPECT_EQ(ElementText(doc, "total_score"), std::to_string(student->GetTotalScore()));
  EXPECT_EQ(ElementText(doc, "number_of_syllable"), "3");
}

}  // namespace
