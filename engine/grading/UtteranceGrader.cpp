/*
 * Grades a student's recording against a tutor's with equal phoneme, syllable and word counts, and
 * fills one shared result with scores for pronunciation, pitch, timing and intensity.
 * GradeAgainstTutor runs the four steps, which write syllable arrays that the word step then
 * reads. The total is a weighted sum, lowered at the end by a factor for doubtful recordings.
 * GradePronunOnly takes a shorter path without a tutor. Timing is marked by ranking syllables in
 * each language; so are pitch and intensity, except for Mandarin, which compares tone
 * probabilities and loudness ratios.
 */
#include "engine/grading/UtteranceGrader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "engine/grading/PhonProbGrader.h"
#include "engine/grading/ToneScore.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"

namespace {

// ---------------------------------------------------------------------------
// Tables

// Rows: one syllable, two, three, any other count.
constexpr GradingWeights kMandarinWeights[4] = {
    {0.7, 0.3, 0, 0}, {0.7, 0.2, 0.05, 0.05}, {0.65, 0.2, 0.1, 0.05}, {0.5, 0.2, 0.2, 0.1}};
// Each row adds up to 1, so four scores of at most 100 give a total of at most 100.
constexpr GradingWeights kOtherWeights[4] = {
    {1, 0, 0, 0}, {0.85, 0.05, 0.05, 0.05}, {0.75, 0.1, 0.1, 0.05}, {0.5, 0.2, 0.2, 0.1}};

// Product of the three timing-shape ratios above which the student's timing
// counts as good, per language.
float TimingShapeThreshold(LanguageType language) {
  switch (language) {
    case English: return 0.38418f;
    case Mandarin: return 0.403479f;
    case Japanese: return 0.399598f;
  }
  // Zero stands for a language without a threshold; CalculateProbOfGoodTiming tests for it before
  // it divides.
  return 0;
}

// How the student's three peak syllables (highest, longest or loudest) are
// marked against the tutor's. A mark deducts from the syllable's score (or
// zeroes it) and sets its advice.
struct Mark {
  int deduction;
  char advice;
  bool zeroes = false;
};

struct PeakRule {
  // The student's first peak is the tutor's second, third, or neither.
  Mark firstIsSecond, firstIsThird, firstElsewhere;
  // Points off the utterance score, separate from the syllable deductions above. The penalties for
  // the second peak are not in the table: MarkPeaks adds 1 or 4 whatever the rule.
  int penaltyFirstIsSecond, penaltyFirstIsThird, penaltyFirstElsewhere;
  // The student's second peak is the tutor's first, or elsewhere.
  Mark secondIsFirst, secondElsewhere;
  // Four or more syllables: the tutor's first or second peak is none of the
  // student's three.
  Mark tutorFirstMissed, tutorSecondMissed;
};

// Initialisers follow the field order: three marks for the first peak, its three penalties, two
// marks for the second peak, two for missed tutor peaks. A student's highest syllable that is the
// tutor's second highest thus loses 11 points, gets 'h' and costs the utterance 4.
constexpr PeakRule kPitchPeaks = {
    {11, 'h'}, {22, 'h'}, {44, 'H'}, 4, 8, 16, {8, 'l'}, {30, 'h'}, {43, 'L'}, {21, 'l'}};
// With four or more syllables, a tutor's longest or second longest syllable that is not among the
// student's three longest drops to 0 rather than losing points.
constexpr PeakRule kTimingPeaks = {
    {11, 'l'}, {22, 'l'}, {44, 'L'}, 4, 8, 16, {3, 's'}, {12, 'l'}, {0, 'S', true}, {0, 's', true}};
constexpr PeakRule kIntensityPeaks = {
    {11, 'h'}, {22, 'h'}, {44, 'H'}, 5, 10, 20, {8, 'l'}, {30, 'h'}, {44, 'L'}, {22, 'l'}};

// How a word whose strongest syllable differs between student and tutor is
// marked: the student's strongest gets one advice, the tutor's the other, each
// loses `deduction`, and the word counts as misplaced when the tutor's contrast
// between the two exceeds `contrastLimit`.
struct WordStressRule {
  char studentAdvice, tutorAdvice;
  int deduction;
  // Decides only whether the word counts as misplaced; the deduction and the advice apply below
  // the limit too. With the pitch limit of 1.48588, tutor pitches of 300 and 200 (1.5) count and
  // 280 and 200 (1.4) do not.
  double contrastLimit;
};

constexpr WordStressRule kPitchStress = {'h', 'l', 30, 1.48588};
constexpr WordStressRule kTimingStress = {'l', 's', 25, 1.78571};
constexpr WordStressRule kIntensityStress = {'h', 'l', 20, 3.55139};

// Far above the three contrast limits, so stressing a syllable where the tutor has 0 counts as
// misplaced when the tutor's strongest lies elsewhere.
constexpr double kNoContrast = 1e10;  // the tutor's value at the student's stress is 0

// Student gap before a syllable that counts as a pause (half a second), and the
// tutor gap at or below which the tutor makes none (a quarter of a second).
constexpr int kLongPauseSamples = 11025;
// A tutor gap above this, such as 6000 samples, excuses a student pause of any length before the
// same syllable.
constexpr int kTutorNoPauseSamples = 5512;

// Mandarin intensity: ratios of student to tutor loudness, normalised, outside
// of which a syllable is marked.
constexpr double kSylIntensityLow = 0.00065;
constexpr double kSylIntensityHigh = 0.015152;

// Mandarin frame-probability adjustments: when m4 falls below m4Below the
// factor B falls along h(bFrom, bTo, m4, bExp); when m1 rises above m1Above
// and m4 is below m4Gate the factor A falls along h(aFrom, aTo, m1, aExp).
struct FrameProbRule {
  // In the three rules below, m4Below equals bFrom and m1Above equals aFrom, so each factor leaves
  // 1 at its limit without a jump. Keep the pairs equal when tuning them.
  double m4Below, bFrom, bTo, bExp;
  double m1Above, m4Gate, aFrom, aTo, aExp;
};

// Every finite m4 lies below infinity, so under kShortWithR the factor A depends on m1 alone.
constexpr double kNoGate = std::numeric_limits<double>::infinity();
constexpr FrameProbRule kLongUtterance = {-4, -4, -7, 0.3, 0.45, -3, 0.45, 0.55, 0.35};
constexpr FrameProbRule kShortWithR = {-6, -6, -8, 0.2, 0.56, kNoGate, 0.56, 1, 0.2};
constexpr FrameProbRule kShortWithoutR = {-4.5, -4.5, -6, 0.2, 0.4, -4, 0.4, 0.65, 0.35};

constexpr int kMaxPhonemesPerSyllable = 7;

// ---------------------------------------------------------------------------
// Compute functions

// Falls smoothly from 1 at a to 0 at b.
double Ramp(double a, double b, double x, double e) {
  const bool rising = a < b;
  if (rising ? x < a : x > a) return 1;
  if (rising ? x > b : x < b) return 0;
  // The two tests above keep the base within 0..1, so the fractional power is defined. For a =
  // 0.45, b = 0.55, x = 0.5 and e = 0.35, u is about 0.785 and the result about 0.12; an exponent
  // below 1 makes the fall steep near a.
  const double u = std::pow((x - a) / (b - a), e);
  return 1 - (3 * u * u - 2 * u * u * u);
}

// Percents of a near-silent tutor syllable can exceed any int.
int ClampToInt(double v) {
  // Converting NaN or an out-of-range double to int is undefined, and std::clamp would pass NaN
  // through, so NaN is caught first and becomes 0.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN),
                                     static_cast<double>(INT_MAX)));
}

// The cast truncates towards zero: 85 at 0.9 becomes 76. Repeated scaling can therefore lose a
// fraction each time.
int ScaleScore(int score, double factor) { return static_cast<int>(score * factor); }

// A peak finder that finds no peak answers -1; a mark outside the syllables
// is skipped.
void ApplyMark(const Mark& mark, int syllable, std::vector<int>& scores, char* advice) {
  if (syllable < 0 || syllable >= static_cast<int>(scores.size())) return;
  // Deductions add up when a syllable is marked twice, and the score may go below 0 here;
  // ScaleSyllableScores lifts it back to 0. The advice of the last mark wins.
  scores[syllable] = mark.zeroes ? 0 : scores[syllable] - mark.deduction;
  advice[syllable] = mark.advice;
}

bool IsOneOf(int x, const int (&set)[3]) { return x == set[0] || x == set[1] || x == set[2]; }

// Marks the student's peak syllables against the tutor's; returns the
// utterance penalty.
int MarkPeaks(const PeakRule& rule, const int (&s)[3], int (&t)[3], int numSyllables,
              std::vector<int>& scores, char* advice) {
  // With pitch peaks of 2, 0, 1 for the student and 0, 2, 1 for the tutor, syllable 2 loses 11
  // (penalty 4), then syllable 0 loses 8 (penalty 1), and the function returns 5. Penalties count
  // even where ApplyMark skips a syllable out of range.
  int p = 0;
  if (s[0] != t[0]) {
    if (s[0] == t[1]) {
      ApplyMark(rule.firstIsSecond, s[0], scores, advice);
      p = rule.penaltyFirstIsSecond;
    } else if (s[0] == t[2]) {
      ApplyMark(rule.firstIsThird, s[0], scores, advice);
      p = rule.penaltyFirstIsThird;
    } else {
      ApplyMark(rule.firstElsewhere, s[0], scores, advice);
      p = rule.penaltyFirstElsewhere;
    }
  }
  if (numSyllables >= 2 && s[1] != t[1]) {
    if (s[1] == t[0]) {
      ApplyMark(rule.secondIsFirst, s[1], scores, advice);
      p += 1;
    } else {
      ApplyMark(rule.secondElsewhere, s[1], scores, advice);
      p += 4;
    }
  }
  if (numSyllables >= 4) {
    // Caps the tutor's peaks at the last syllable, in the caller's own array. A peak of -1 stays
    // as it is and ApplyMark skips it.
    for (int& peak : t) peak = std::min(peak, numSyllables - 1);
    if (!IsOneOf(t[0], s)) ApplyMark(rule.tutorFirstMissed, t[0], scores, advice);
    if (!IsOneOf(t[1], s)) ApplyMark(rule.tutorSecondMissed, t[1], scores, advice);
  }
  return p;
}

// The syllable of a word with the largest value, ties going to the later one.
int Strongest(int first, int count, const std::function<double(int)>& value) {
  int best = first;
  for (int j = first + 1; j < first + count; ++j)
    if (value(j) >= value(best)) best = j;
  return best;
}

// Compares the strongest syllable of every word of several syllables between
// student and tutor; returns the percent of words whose stress is misplaced.
int MarkWordStress(const WordStressRule& rule, StudentAnalysis& analysis, int numWords,
                   const std::function<double(int)>& student,
                   const std::function<double(int)>& tutor, double* contrast,
                   std::vector<int>& scores, char* advice) {
  // Runs after MarkPeaks in the callers: it subtracts from the scores that step has left and
  // overwrites its advice. A differing stress costs both syllables points, the one the student
  // stressed and the one the tutor did.
  int misplaced = 0;
  for (int i = 0; i < numWords; ++i) {
    const int first = analysis.GetWordStartSyllable(i);
    const int count = analysis.GetWordNumOfSyllables(i);
    if (count < 2) {
      contrast[i] = 1;
      continue;
    }
    const int b = Strongest(first, count, student);
    const int d = Strongest(first, count, tutor);
    const double atB = tutor(b);
    // The tutor's strongest value over the tutor's value where the student put the stress: 1 when
    // both agree on a nonzero value, and larger the clearer the tutor's stress is.
    const double x = atB == 0 ? kNoContrast : tutor(d) / atB;
    contrast[i] = x;
    if (b != d) {
      advice[b] = rule.studentAdvice;
      advice[d] = rule.tutorAdvice;
      scores[b] -= rule.deduction;
      scores[d] -= rule.deduction;
      if (x > rule.contrastLimit) ++misplaced;
    }
  }
  // Truncated percent over all words, those of one syllable included: 1 misplaced word of 3 gives
  // 33.
  return numWords > 0 ? misplaced * 100 / numWords : 0;
}

// Start of a fresh syllable score array: every score 100, every advice '-'.
void ResetSyllables(int numSyllables, std::vector<int>& scores, char* advice) {
  scores.assign(numSyllables, 100);
  std::memset(advice, '-', numSyllables);
  advice[numSyllables] = '\0';
}

// Relative place of phoneme q between the utterance's start and end.
double RelativePosition(AlignedAudio& audio, int q) {
  const int start = audio.GetUttStartSampleNum();
  // Dividing by the span takes out the speaking rate, so a slow student and a fast tutor can be
  // compared.
  const int span = audio.GetUttEndSampleNum() - start;
  if (span <= 0) return 0;
  return (audio.GetPhonemeStartSampleNum(q) - start) / static_cast<double>(span);
}

double PositionRatio(double student, double tutor) {
  const double larger = std::max(student, tutor);
  if (larger <= 0) return 1;  // both at the start: the same place
  if (student == tutor) return student / tutor;
  return std::min(student, tutor) / larger;
}

int SumPhonemeLengths(AlignedAudio& audio) {
  // Adds phoneme lengths only, so gaps between phonemes do not enter the speaking-rate ratio in
  // CalculateSylTimingPercent.
  int sum = 0;
  for (int i = 0; i < audio.GetNumOfPhonemes(); ++i)
    sum += audio.GetPhonemeEndSampleNum(i) - audio.GetPhonemeStartSampleNum(i);
  return sum;
}

void PrintList(pemu::DiagLine& out, const char* title, const std::vector<int>& values) {
  out << title;
  for (int v : values) out << v << ' ';
  out << "]\n";
}

}  // namespace

GradingWeights GetGradingWeights(LanguageType language, int numSyllables) {
  const int row = numSyllables >= 1 && numSyllables <= 3 ? numSyllables - 1 : 3;
  return language == Mandarin ? kMandarinWeights[row] : kOtherWeights[row];
}

double ComputeWeightedTotal(const GradingWeights& w, int pronun, int pitch, int timing,
                            int intensity) {
  return w.pronun * pronun + w.pitch * pitch + w.timing * timing + w.intensity * intensity;
}

// ---------------------------------------------------------------------------
// Flow

int UtteranceGrader::GradeAgainstTutor(AlignedAudio* tutor) {
  // Returns the total, 0 for different languages, or -1 for a missing tutor, counts that do not
  // match, failed pronunciation or a negative alignment probability. This method sets m_bGraded
  // only once a total is reached.
  GradingResult& r = m_result;
  // Always: a grading that failed earlier leaves its arrays behind.
  r.ReleaseMemory();
  if (!tutor) {
    pemu::DiagError() << "ERROR in GradedAudio::GradeAgainstTutor(): no tutor.\n";
    return -1;
  }
  if (tutor->GetLanguageType() != m_student.GetLanguageType()) {
    pemu::DiagError() << "ERROR in GradedAudio::GradeAgainstTutor(): the language types of "
                         "tutor and student do not match.\n";
    return 0;
  }
  if (!CountsMatch(*tutor)) return -1;

  // Comes first because GradeTiming multiplies its score by this value. GradeWords comes last
  // because it reads the syllable arrays that the four steps before it fill.
  r.m_dProbOfGoodTiming = CalculateProbOfGoodTiming(tutor);
  GradeTiming(tutor);
  GradeIntensity(tutor);
  GradePitch(tutor);
  if (GradePronunciation(tutor) < 0) return -1;
  GradeWords();

  const LanguageType language = m_student.GetLanguageType();
  // Taken from the four scores before ApplyPenalty lowers them, then multiplied by the same factor
  // once. Computing it afterwards would apply the penalty twice.
  double total =
      ComputeWeightedTotal(GetGradingWeights(language, m_student.GetNumOfSyllables()),
                           r.m_nPronunScore, r.m_nPitchScore, r.m_nTimingScore,
                           r.m_nIntensityScore);
  if (total > 100) pemu::DiagError() << "Error! Total score more than 100!\n";

  // A negative probability: the analysis could not be judged (a model is
  // missing), so the scores mean nothing.
  const double p = m_analysis.GetProbOfGoodAlignment();
  if (p < 0) return -1;
  // Softens the probability: 1 stays 1, 0.5 becomes about 0.59 and 0.1 about 0.30. At 0 the
  // logarithm is minus infinity and the result is 0.
  r.m_dProbOfGoodUtt = 1 / (1 - std::log(p));
  if (language == Mandarin) {
    double m1 = 0, m2 = 0, m3 = 0, m4 = 0, adjA = 1, adjB = 1;
    ComputeAdjustmentsDueToFrameProbRelatedMetrics(m1, m2, m3, m4, adjA, adjB);
    // The strictest of the three judgements wins; they are not multiplied together.
    r.m_dProbOfGoodUtt = std::min({r.m_dProbOfGoodUtt, adjA, adjB});
  }
  if (r.m_dProbOfGoodUtt < 1) {
    ApplyPenalty(r.m_dProbOfGoodUtt);
    total *= r.m_dProbOfGoodUtt;
  }
  r.m_bGraded = true;
  r.m_nTotalScore = static_cast<int>(total);
  return r.m_nTotalScore;
}

bool UtteranceGrader::CountsMatch(AlignedAudio& tutor) {
  const int phonemes = m_student.GetNumOfPhonemes();
  const int syllables = m_student.GetNumOfSyllables();
  const int words = m_student.GetNumOfWords();
  // Beyond equality, the counts must be positive and within the limits: later steps index both
  // recordings with the student's numbers and divide by the syllable and word counts.
  const bool ok = phonemes == tutor.GetNumOfPhonemes() &&
                  syllables == tutor.GetNumOfSyllables() && words == tutor.GetNumOfWords() &&
                  phonemes > 0 && phonemes <= kMaxGradedPhonemes && syllables > 0 &&
                  syllables <= kMaxGradedSyllables && words > 0 && words <= kMaxGradedWords;
  if (!ok) {
    pemu::DiagError() << "ERROR in GradedAudio::GradeAgainstTutor(): tutor and student do not "
                         "match (phonemes "
                      << tutor.GetNumOfPhonemes() << "/" << phonemes << ", syllables "
                      << tutor.GetNumOfSyllables() << "/" << syllables << ", words "
                      << tutor.GetNumOfWords() << "/" << words << ").\n";
  }
  return ok;
}

void UtteranceGrader::ScaleSyllableScores(std::vector<int>& scores, int n) {
  // A pitch score of 100 - 44 - 30 = 26 with a probability of 0.5 ends at 13, and one that
  // deductions took to -5 ends at 0.
  for (int i = 0; i < n; ++i)
    scores[i] = std::max(ScaleScore(scores[i], m_analysis.ProbGoodSyllable(i)), 0);
}

void UtteranceGrader::ApplyPenalty(double factor) {
  // Works on the stored scores in place, so a second call would lower them again. Each score is
  // truncated by itself, so the weighted sum of the stored scores can differ a little from the
  // stored total.
  GradingResult& r = m_result;
  for (int* score : {&r.m_nPronunScore, &r.m_nPitchScore, &r.m_nTimingScore,
                     &r.m_nIntensityScore})
    *score = ScaleScore(*score, factor);
  // The syllable pronunciation scores stay as they are.
  for (std::vector<int>* array :
       {&r.m_nWordPronunScoreArry, &r.m_nWordPitchScoreArry, &r.m_nWordTimingScoreArry,
        &r.m_nWordIntensityScoreArry, &r.m_nWordScoreArry, &r.m_nSyllablePitchScoreArry,
        &r.m_nSyllableTimingScoreArry, &r.m_nSyllableIntensityScoreArry,
        &r.m_nPhonemePronunScoreArry})
    for (int& score : *array) score = ScaleScore(score, factor);
}

int UtteranceGrader::GradePronunOnly() {
  // Needs no tutor, since the pronunciation step reads only the student's data. The word arrays
  // and the other syllable arrays are not filled on this path.
  GradingResult& r = m_result;
  r.ReleaseMemory();
  // A failed grading scores 0 rather than keep a score of an earlier take.
  if (GradePronunciation(nullptr) < 0) r.m_nPronunScore = 0;
  const double p = m_analysis.GetProbOfGoodAlignment();
  if (p < 0) return -1;  // not judged: see GradeAgainstTutor
  // Not measured on this path; the three values do not enter the total.
  r.m_nPitchScore = r.m_nTimingScore = r.m_nIntensityScore = 100;
  r.m_bGraded = true;
  // The plain probability is the factor here, without the logarithm of GradeAgainstTutor: 0.5 and
  // a score of 80 give 40. The stored pronunciation score itself stays at 80.
  r.m_nTotalScore = static_cast<int>(p * r.m_nPronunScore);
  return r.m_nTotalScore;
}

void UtteranceGrader::ComputeAdjustmentsDueToFrameProbRelatedMetrics(double& m1, double& m2,
                                                                     double& m3, double& m4,
                                                                     double& adjA,
                                                                     double& adjB) {
  adjA = adjB = 1;
  if (m_student.GetLanguageType() != Mandarin) return;
  m_analysis.ComputeFrameProbabilityMetrics(m1, m2, m3, m4);

  const char* phonemes = m_student.GetPhonemes();
  // The syllable count is tested before the phonemes, so from five syllables on an 'R' makes no
  // difference.
  const FrameProbRule& rule = m_student.GetNumOfSyllables() >= 5   ? kLongUtterance
                              : std::strchr(phonemes, 'R') != nullptr ? kShortWithR
                                                                      : kShortWithoutR;
  // With fewer than five syllables and no 'R', an m4 of -4.5 or above keeps B at 1, and one below
  // -6 makes it 0, which brings the total to 0.
  if (m4 < rule.m4Below) adjB = Ramp(rule.bFrom, rule.bTo, m4, rule.bExp);
  if (m1 > rule.m1Above && m4 < rule.m4Gate) adjA = Ramp(rule.aFrom, rule.aTo, m1, rule.aExp);
}

// ---------------------------------------------------------------------------
// Timing

double UtteranceGrader::CalculateProbOfGoodTiming(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const float threshold = TimingShapeThreshold(m_student.GetLanguageType());
  if (threshold == 0)
    pemu::DiagError() << "Error in GradedAudio::CalculateProbOfGoodTiming(), unknown "
                         "LanguageType.\n";

  const int n = tutor->GetNumOfPhonemes();
  // Up to six phonemes the timing shape is not judged and the full factor of 1 is returned.
  if (n <= 6) {
    r.m_dTimingRatio25 = r.m_dTimingRatio50 = r.m_dTimingRatio75 = 1;
    return 1;
  }
  double* ratios[3] = {&r.m_dTimingRatio25, &r.m_dTimingRatio50, &r.m_dTimingRatio75};
  const double quarters[3] = {0.25, 0.5, 0.75};
  for (int k = 0; k < 3; ++k) {
    // Picks the phonemes at a quarter, half and three quarters of the count, truncated: indices 1,
    // 3 and 5 of 7.
    const int q = static_cast<int>(quarters[k] * n);
    *ratios[k] = PositionRatio(RelativePosition(m_student, q), RelativePosition(*tutor, q));
  }
  if (threshold == 0) return 1;
  const double product = r.m_dTimingRatio25 * r.m_dTimingRatio50 * r.m_dTimingRatio75;
  // For English, ratios of 0.9, 0.8 and 0.5 give 0.36, below 0.38418, so the factor is about 0.94.
  // Above the threshold it is exactly 1 rather than larger.
  return product > threshold ? 1 : product / threshold;
}

int UtteranceGrader::GradeTiming(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  ResetSyllables(n, r.m_nSyllableTimingScoreArry, r.m_cTimingAdvice);
  // The order matters: GradeUttTiming scales the syllable scores before GradeWordTiming deducts
  // from them. At a probability of 0.5 a score of 100 becomes 50, then 25 after a stress mark,
  // then 12.
  const int u = GradeUttTiming(tutor);
  const int w = m_student.GetLanguageType() == English ? GradeWordTiming(tutor) : 0;
  ScaleSyllableScores(r.m_nSyllableTimingScoreArry, n);
  r.m_nTimingScore = std::max(static_cast<int>((100 - w - u) * r.m_dProbOfGoodTiming), 0);
  return r.m_nTimingScore;
}

int UtteranceGrader::GradeUttTiming(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  CalculateSylTimingPercent(tutor);
  const int n = m_student.GetNumOfSyllables();
  int s[3], t[3];
  m_student.FindLongDurationSyallbles(&s[0], &s[1], &s[2]);
  tutor->FindLongDurationSyallbles(&t[0], &t[1], &t[2]);
  int p = MarkPeaks(kTimingPeaks, s, t, n, r.m_nSyllableTimingScoreArry, r.m_cTimingAdvice);
  r.m_cTimingAdvice[n] = '\0';

  // GradeTiming applies the goodness factor once more, so timing carries it
  // squared.
  for (int i = 0; i < n; ++i)
    r.m_nSyllableTimingScoreArry[i] =
        ScaleScore(r.m_nSyllableTimingScoreArry[i], m_analysis.ProbGoodSyllable(i));

  FindUnnecessaryPauses(tutor);
  for (int i = 1; i < n; ++i) {
    if (r.m_bUnnecessaryPause[i]) {
      // Written after the scaling and the peak marks, so a pause overrides both. Each one also
      // costs the utterance 30 points, so four of them bring the timing score to 0.
      r.m_nSyllableTimingScoreArry[i] = 0;
      p += 30;
    }
  }
  return p;
}

void UtteranceGrader::FindUnnecessaryPauses(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  // The first syllable has nothing before it, so it gets no pause and the loop starts at 1; a - 1
  // below is then the last phoneme of the syllable before.
  r.m_bUnnecessaryPause[0] = false;
  const int n = m_student.GetNumOfSyllables();
  for (int i = 1; i < n; ++i) {
    r.m_bUnnecessaryPause[i] = false;
    const int a = m_student.GetSyllableStartPosition(i);
    const int gap = m_student.GetPhonemeStartSampleNum(a) - m_student.GetPhonemeEndSampleNum(a - 1);
    if (gap > kLongPauseSamples) {
      const int tutorGap = tutor->GetPhonemeStartSampleNum(a) - tutor->GetPhonemeEndSampleNum(a - 1);
      r.m_bUnnecessaryPause[i] = tutorGap <= kTutorNoPauseSamples;
    }
  }
}

int UtteranceGrader::GradeWordTiming(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  return MarkWordStress(
      kTimingStress, m_analysis, m_student.GetNumOfWords(),
      [this](int i) { return static_cast<double>(m_student.GetSyllableDuration(i)); },
      [tutor](int i) { return static_cast<double>(tutor->GetSyllableDuration(i)); },
      r.m_dWordTimingContrast, r.m_nSyllableTimingScoreArry, r.m_cTimingAdvice);
}

void UtteranceGrader::CalculateSylTimingPercent(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int tutorLength = SumPhonemeLengths(*tutor);
  const int studentLength = SumPhonemeLengths(m_student);
  // Becomes student length over tutor length. Dividing by it judges each syllable at the student's
  // own pace: with x = 2, a syllable of 3000 samples against 2000 gives 150 percent, stored as 75.
  float x = 1;
  if (tutorLength == 0) {
    pemu::DiagError()
        << "ERROR! nTutorUttLength==0 in GradedAudio::CalculateSylTimingPercent()\n";
  } else {
    x = static_cast<float>(studentLength) / static_cast<float>(tutorLength);
    // Keeps the division below from dividing by 0 when the student's phonemes have no length.
    if (x == 0) x = 0.0001f;
  }
  const int n = m_student.GetNumOfSyllables();
  r.m_nSyllableTimingPercentArry.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    const int tutorDuration = tutor->GetSyllableDuration(i);
    if (tutorDuration == 0) {
      r.m_nSyllableTimingPercentArry[i] = 1000;
      continue;
    }
    // Uses 64 bits because samples times 100 can pass the range of int.
    const std::int64_t percent =
        static_cast<std::int64_t>(m_student.GetSyllableDuration(i)) * 100 / tutorDuration;
    r.m_nSyllableTimingPercentArry[i] = ClampToInt(static_cast<float>(percent) / x);
  }
}

// ---------------------------------------------------------------------------
// Intensity

int UtteranceGrader::GradeIntensity(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  ResetSyllables(n, r.m_nSyllableIntensityScoreArry, r.m_cIntensityAdvice);
  // Must come before the switch, since GradeSylIntensity reads these percents.
  CalculateSylIntensityPercent(tutor);
  int u = 0, w = 0;
  switch (m_student.GetLanguageType()) {
    case English:
      u = GradeUttIntensity(tutor);
      w = GradeWordIntensity(tutor);
      break;
    case Mandarin: u = GradeSylIntensity(); break;
    case Japanese: u = GradeUttIntensity(tutor); break;
    default:
      pemu::DiagError() << "Error in GradedAudio::GradeIntensity(), unknown LanguageType.\n";
  }
  ScaleSyllableScores(r.m_nSyllableIntensityScoreArry, n);
  r.m_nIntensityScore = std::max(100 - w - u, 0);
  return r.m_nIntensityScore;
}

void UtteranceGrader::CalculateSylIntensityPercent(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  double tutorSum = 0, studentSum = 0;
  for (int i = 0; i < n; ++i) {
    tutorSum += tutor->GetSyllableIntensity(i);
    studentSum += m_student.GetSyllableIntensity(i);
  }
  double ratio = 1;
  if (tutorSum == 0) {
    pemu::DiagError() << "ERROR! nTutorUttTotalIntensity==0 in GradedAudio::GradeIntensity()\n";
  } else {
    // Takes out the overall loudness difference: a recording twice as loud throughout gives 200 /
    // 2 = 100 percent for each syllable where the tutor's intensity is not 0.
    ratio = studentSum / tutorSum;
    if (ratio == 0) ratio = 0.0001;
  }
  r.m_nSyllableIntensityPercentArry.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    const double tutorIntensity = tutor->GetSyllableIntensity(i);
    r.m_nSyllableIntensityPercentArry[i] =
        tutorIntensity == 0
            ? 1000
            : ClampToInt(m_student.GetSyllableIntensity(i) * 100 / tutorIntensity / ratio);
  }
}

int UtteranceGrader::GradeUttIntensity(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  int s[3], t[3];
  m_student.FindHighIntensitySyallbles(&s[0], &s[1], &s[2]);
  tutor->FindHighIntensitySyallbles(&t[0], &t[1], &t[2]);
  return MarkPeaks(kIntensityPeaks, s, t, m_student.GetNumOfSyllables(),
                   r.m_nSyllableIntensityScoreArry, r.m_cIntensityAdvice);
}

int UtteranceGrader::GradeWordIntensity(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  return MarkWordStress(
      kIntensityStress, m_analysis, m_student.GetNumOfWords(),
      [this](int i) { return m_student.GetSyllableIntensity(i); },
      [tutor](int i) { return tutor->GetSyllableIntensity(i); }, r.m_dWordIntensityContrast,
      r.m_nSyllableIntensityScoreArry, r.m_cIntensityAdvice);
}

int UtteranceGrader::GradeSylIntensity() {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  if (n <= 0) return 0;
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    const int q = r.m_nSyllableIntensityPercentArry[i];
    // Folds louder and softer into one ratio up to 1; the branch also keeps a percent of 0 away
    // from the division 100.0 / q.
    const bool softer = q <= 100;
    const double ratio = softer ? q / 100.0 : 100.0 / q;
    double value = 100;
    if (ratio < kSylIntensityLow) {
      value = 0;
      r.m_cIntensityAdvice[i] = softer ? 'L' : 'H';
    } else if (ratio <= kSylIntensityHigh) {
      // Rises linearly from 0 to 100 between the limits. A percent of 20000 gives a ratio of
      // 0.005, a value just under 30 and the advice 'h'; above the upper limit the value stays
      // 100.
      value = 100 * (ratio - kSylIntensityLow) / (kSylIntensityHigh - kSylIntensityLow);
      if (value < 60) r.m_cIntensityAdvice[i] = softer ? 'l' : 'h';
    }
    sum += static_cast<int>(value);
  }
  // Returned as points to deduct, like the penalty of MarkPeaks. The syllable scores are left
  // alone, so for Mandarin they show only the scaling by probability.
  return 100 - sum / n;
}

// ---------------------------------------------------------------------------
// Pitch and tone

int UtteranceGrader::GradePitch(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  r.m_nSyllablePitchScoreArry.assign(m_student.GetNumOfSyllables(), 0);
  const int tutorSegments = tutor->GetUttNumOfPitchSegments();
  r.m_dPitchSegmentRatio =
      tutorSegments == 0 ? 100 : m_student.GetUttNumOfPitchSegments() / tutorSegments;
  switch (m_student.GetLanguageType()) {
    case English:
    case Japanese: return GradeENPitch(tutor);
    case Mandarin: return GradeZHPitch(tutor);
  }
  pemu::DiagError() << "Error in GradedAudio::GradePhonemePronunMFCC(), unknown LanguageType.\n";
  return -1;
}

int UtteranceGrader::GradeENPitch(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  ResetSyllables(n, r.m_nSyllablePitchScoreArry, r.m_cPitchAdvice);
  int u = GradeENUttPitch(tutor);
  int w = 0;
  if (m_student.GetLanguageType() == English) {
    w = GradeENWordPitch(tutor);
    // A misplaced peak weighs more in a sentence of one word.
    if (m_student.GetNumOfWords() <= 1) {
      // A reversed pair in a two-syllable English word has a penalty of 4 + 1 = 5, which the two
      // factors raise to 80. The pitch score is then 20 at most.
      u *= 4;
      if (n == 2) u *= 4;
    }
  }
  ScaleSyllableScores(r.m_nSyllablePitchScoreArry, n);
  r.m_nPitchScore = std::max(100 - w - u, 0);
  return r.m_nPitchScore;
}

int UtteranceGrader::GradeENUttPitch(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  const int n = m_student.GetNumOfSyllables();
  int s[3], t[3];
  m_student.FindHighPitchSyallbles(&s[0], &s[1], &s[2]);
  tutor->FindHighPitchSyallbles(&t[0], &t[1], &t[2]);
  const int p = MarkPeaks(kPitchPeaks, s, t, n, r.m_nSyllablePitchScoreArry, r.m_cPitchAdvice);
  r.m_cPitchAdvice[n] = '\0';
  return p;
}

int UtteranceGrader::GradeENWordPitch(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  return MarkWordStress(
      kPitchStress, m_analysis, m_student.GetNumOfWords(),
      [this](int i) { return static_cast<double>(m_student.GetSyllablePitch(i)); },
      [tutor](int i) { return static_cast<double>(tutor->GetSyllablePitch(i)); },
      r.m_dWordPitchContrast, r.m_nSyllablePitchScoreArry, r.m_cPitchAdvice);
}

int UtteranceGrader::GradeZHPitch(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  // Tutor and student have equal syllable counts (GradeAgainstTutor checks);
  // the arrays follow the student's.
  const int n = std::min(tutor->GetNumOfSyllables(), m_student.GetNumOfSyllables());
  if (n <= 0) return r.m_nPitchScore = 0;
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    double t[kNumOfTones], s[kNumOfTones];
    int best = 0;
    for (int k = 0; k < kNumOfTones; ++k) {
      t[k] = tutor->GetSylToneProb(i, k);
      s[k] = m_student.GetSylToneProb(i, k);
      // The comparison is strict, so of equally likely tones the lowest index wins. The advice
      // holds that index as a digit, '0' to '4', instead of the letters used for the other
      // languages.
      if (s[k] > s[best]) best = k;
    }
    r.m_cPitchAdvice[i] = static_cast<char>('0' + best);
    // Stored as it is: unlike the other syllable scores, a Mandarin pitch score is not scaled by
    // ProbGoodSyllable.
    r.m_nSyllablePitchScoreArry[i] = ComputeToneScore(t, s);
    sum += r.m_nSyllablePitchScoreArry[i];
  }
  r.m_cPitchAdvice[n] = '\0';
  r.m_nPitchScore = sum / n;
  return r.m_nPitchScore;
}

// ---------------------------------------------------------------------------
// Pronunciation

int UtteranceGrader::GradePronunciation(AlignedAudio* tutor) {
  GradingResult& r = m_result;
  // Phonemes come first, then syllables, then the utterance, as each level averages the one below.
  // The tutor is passed along but not read, which lets GradePronunOnly pass null.
  GradePhonemePronunInUtt(tutor);
  const int n = m_student.GetNumOfSyllables();
  if (GradeSyllablePronun() < 0 || n <= 0) return -1;
  int sum = 0;
  for (int score : r.m_nSyllablePronunScoreArry) sum += score;
  r.m_nPronunScore = std::max(sum / n, 0);
  return r.m_nPronunScore;
}

int UtteranceGrader::GradePhonemePronunInUtt(AlignedAudio* tutor) {
  m_result.m_nPhonemePronunScoreArry.assign(m_student.GetNumOfPhonemes(), 0);
  for (int i = 0; i < m_student.GetNumOfPhonemes(); ++i) GradePhonemePronunMFCC(i, tutor);
  return 0;
}

int UtteranceGrader::GradePhonemePronunMFCC(int index, AlignedAudio*) {
  const PhonProbGrader* grader = GetPhonProbGrader(m_student.GetLanguageType());
  if (!grader) {
    pemu::DiagError() << "Unkonwn Language Type in GradedAudio::GradePhonemePronunMFCC()\n";
    return 0;
  }
  m_result.m_nPhonemePronunScoreArry[index] = grader->ComputePhonScore(
      m_student.GetPhonemes()[index], m_analysis.GetPhonProbDistrArry(index));
  return 0;
}

int UtteranceGrader::GradeSyllablePronun() {
  GradingResult& r = m_result;
  const LanguageType language = m_student.GetLanguageType();
  const CPhonemeSet* set = GetPhonemeSet(language);
  const int n = m_student.GetNumOfSyllables();
  const int numPhonemes = m_student.GetNumOfPhonemes();
  const char* phonemes = m_student.GetPhonemes();
  r.m_nSyllablePronunScoreArry.assign(std::max(n, 0), 0);
  if (!set) return -1;  // the phoneme step has reported the language

  for (int i = 0; i < n; ++i) {
    const int s = m_student.GetSyllableStartPosition(i);
    const int end = i + 1 < n ? m_student.GetSyllableStartPosition(i + 1) : numPhonemes;
    int m = end - s;
    if (m > kMaxPhonemesPerSyllable) {
      pemu::DiagError() << "WARNING! Too many phonemes in a syllable:" << m << "\n";
      // Phonemes past the seventh keep their own score but do not count in the syllable's.
      m = kMaxPhonemesPerSyllable;
    }
    int sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};  // onset, vowel, coda
    for (int j = s; j < s + m; ++j) {
      // Consonants before the first vowel are onset, those after it coda. In consonant, vowel,
      // consonant, vowel the three groups get 1, 2 and 1 phonemes.
      const int group = set->IsVowel(phonemes[j]) ? 1 : count[1] > 0 ? 2 : 0;
      sum[group] += r.m_nPhonemePronunScoreArry[j];
      ++count[group];
    }
    int score;
    if (count[1] > 0) {
      // Onset 80, vowel 90 and coda 60 give 45 + 20 + 15 = 80; without the coda the vowel weighs
      // more, 54 + 32 = 86.
      const int V = sum[1] / count[1];
      const int O = count[0] ? sum[0] / count[0] : 0;
      const int C = count[2] ? sum[2] / count[2] : 0;
      if (count[0] && count[2])
        score = static_cast<int>(0.5 * V + 0.25 * O + 0.25 * C);
      else if (count[0])
        score = static_cast<int>(0.6 * V + 0.4 * O);
      else if (count[2])
        score = static_cast<int>(0.6 * V + 0.4 * C);
      else
        score = V;
    } else if ((language == Japanese && m == 1) || (language == English && m >= 1)) {
      // Without a vowel each phoneme went to the onset group, and m is at least 1 here, so the
      // count is not 0.
      score = sum[0] / count[0];  // a syllabic consonant
    } else {
      // An empty syllable, or one without a vowel that the test above does not admit, fails the
      // whole step: GradeAgainstTutor then returns -1.
      return -1;
    }
    r.m_nSyllablePronunScoreArry[i] = ScaleScore(score, m_analysis.ProbGoodSyllable(i));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Words

void UtteranceGrader::GradeWords() {
  GradingResult& r = m_result;
  const int numWords = m_student.GetNumOfWords();
  std::vector<int>* kinds[4] = {&r.m_nWordPronunScoreArry, &r.m_nWordPitchScoreArry,
                                &r.m_nWordTimingScoreArry, &r.m_nWordIntensityScoreArry};
  const std::vector<int>* syllables[4] = {
      &r.m_nSyllablePronunScoreArry, &r.m_nSyllablePitchScoreArry,
      &r.m_nSyllableTimingScoreArry, &r.m_nSyllableIntensityScoreArry};
  for (std::vector<int>* kind : kinds) kind->assign(numWords, 0);
  r.m_nWordScoreArry.assign(numWords, 0);

  for (int i = 0; i < numWords; ++i) {
    const int f = m_analysis.GetWordStartSyllable(i);
    const int k = m_analysis.GetWordNumOfSyllables(i);
    if (k <= 0) continue;  // nothing to grade: the word scores 0
    for (int kind = 0; kind < 4; ++kind) {
      const std::vector<int>& syl = *syllables[kind];
      if (k == 1) {
        (*kinds[kind])[i] = syl[f];
        continue;
      }
      // Syllables of 90 and 70 add up to 160, and 2 * 160 / 2 - 100 = 60. A mean of 50 or less
      // gives 0.
      int sum = 0;
      for (int j = f; j < f + k; ++j) sum += syl[j];
      // A word loses twice its syllables' mean shortfall from 100.
      (*kinds[kind])[i] = std::max(2 * sum / k - 100, 0);
    }
    const int pronun = r.m_nWordPronunScoreArry[i], pitch = r.m_nWordPitchScoreArry[i];
    const int timing = r.m_nWordTimingScoreArry[i], intensity = r.m_nWordIntensityScoreArry[i];
    // These weights are the same for all languages and separate from GetGradingWeights. Pitch 60,
    // pronunciation 80, timing 50 and intensity 100 give 12 + 40 + 10 + 10 = 72; a word of one
    // syllable counts pronunciation alone.
    r.m_nWordScoreArry[i] =
        k == 1 ? pronun
               : static_cast<int>(0.2 * pitch + 0.5 * pronun + 0.2 * timing + 0.1 * intensity);
  }
}

// ---------------------------------------------------------------------------
// Print-out

void UtteranceGrader::PrintScores() {
  // Prints what the result holds at the time of the call; after a penalty those are the lowered
  // scores.
  GradingResult& r = m_result;
  pemu::DiagLine out = pemu::DiagOutput();
  if (r.m_dProbOfGoodTiming < 1)
    out << "// m_dProbOfGoodTiming = " << r.m_dProbOfGoodTiming << "\n";
  if (m_student.GetLanguageType() == English) {
    out << "Sentence Text=[";
    for (int i = 0; i < m_student.GetNumOfWords(); ++i)
      out << m_analysis.GetWordOfMatchedSentence(i) << " ";
    out << "]\n";
  }
  out << "================== Scores ==================\n";
  out << "** UGC Penalty (m_dProbOfGoodUtt) = " << r.m_dProbOfGoodUtt << "\n";
  out << "** S/N Ratio = " << m_analysis.GetSignalNoiseRatio() << "\n";
  out << "Total Score =[" << r.m_nTotalScore << "]\n";
  out << "Pronunciation Score =[" << r.m_nPronunScore << "]\n";
  out << "Pitch Score =[" << r.m_nPitchScore << "]\n";
  out << "Timing Score =[" << r.m_nTimingScore << "]\n";
  out << "Intensity Score =[" << r.m_nIntensityScore << "]\n";
  out << "---\n";
  // Each title opens a bracket that PrintList closes.
  PrintList(out, "Pronun Score of Phoneme =[", r.m_nPhonemePronunScoreArry);
  PrintList(out, "Pronun Score of Syllable =[", r.m_nSyllablePronunScoreArry);
  PrintList(out, "Pitch Score of Syllable =[", r.m_nSyllablePitchScoreArry);
  PrintList(out, "Timing Score of Syllable =[", r.m_nSyllableTimingScoreArry);
  PrintList(out, "Intensity Score of Syllable =[", r.m_nSyllableIntensityScoreArry);
  out << "---\n";
  PrintList(out, "Pronun Score of Word =[", r.m_nWordPronunScoreArry);
  PrintList(out, "Pitch Score of Word =[", r.m_nWordPitchScoreArry);
  PrintList(out, "Timing Score of Word =[", r.m_nWordTimingScoreArry);
  PrintList(out, "Intensity Score of Word =[", r.m_nWordIntensityScoreArry);
  PrintList(out, "Total Score of Word =[", r.m_nWordScoreArry);
}
