// Token passing on frame x phone-state probabilities fed straight to the
// decoder, and the alignment result filled from the winner.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/decoder/ViterbiAligner.h"
#include "engine/lexicon/PhonemeSet.h"
#include "platform/base/Diagnostics.h"
#include "tests/engine/SentenceBuilder.h"

namespace {

// The call needs `::English` because the plain name would find this function itself.
const CPhonemeSet& English() { return *GetPhonemeSet(::English); }

// One frame per character: the three states of that symbol get `level`,
// every other state 0.001.
void Score(AlignResult& result, const std::string& frames, double level = 0.3) {
  const CPhonemeSet& set = English();
  // Allocates only an empty result, so one that already has frames keeps its size and must have at
  // least as many frames as the string has characters.
  if (result.GetNumFrames() == 0)
    result.Allocate(static_cast<int>(frames.size()), set.GetNumOfPhoneStates());
  for (size_t f = 0; f < frames.size(); ++f) {
    double* row = result.GetFrameStateProbs(static_cast<int>(f));
    for (int i = 0; i < set.GetNumOfPhoneStates(); ++i) row[i] = 0.001;
    for (int s = 0; s < 3; ++s) row[set.GetPhonStateIndex(frames[f], s)] = level;
  }
}

AlignResult Scored(const std::string& frames) {
  AlignResult result;
  Score(result, frames);
  return result;
}

// Writes each entry as symbol, state, `@` and the sample at which the state was entered, with a
// trailing space that the expected strings must include.
std::string PathText(const VToken& token) {
  std::string out;
  for (const auto& e : token.path) {
    out +=
        std::string(1, e.symbol) + std::to_string(e.state) + "@" + std::to_string(e.sample) + " ";
  }
  return out;
}

const auto kSee = Word(L"SEE", {Pron("si")});
const auto kSue = Word(L"SUE", {Pron("su")});
const auto kMa = Word(L"MA", {Pron("mA")});

// Frames are 220 samples apart and a path enters at most one new state per frame: s0 in frame 0,
// s1 in frame 1, s2 in frame 2 and the end node in frame 3. A phoneme ends where the next node is
// entered, here 3 * 220 = 660.
TEST(ViterbiDecoder, OnePhonemeInFourFrames) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"S", {Pron("s")})}));
  AlignResult result = Scored("ssss");  // 1211 samples
  ASSERT_EQ(aligner.AlignScoredFrames(English(), result), 0);
  ASSERT_NE(result.GetWinnerToken(), nullptr);
  EXPECT_EQ(PathText(*result.GetWinnerToken()), "*0@0 s0@0 s1@220 s2@440 $0@660 ");
  EXPECT_EQ(result.GetPhonemeString(), "s");
  EXPECT_EQ(result.GetPhonemeStart(0), 0);
  EXPECT_EQ(result.GetPhonemeEnd(0), 660);
  EXPECT_EQ(result.GetNumOfWords(), 1);
  EXPECT_EQ(result.GetWord(0), L"S");
  EXPECT_EQ(result.GetWordStart(0), 0);
  EXPECT_EQ(result.GetNumOfSyllables(), 1);
  EXPECT_EQ(result.GetMatchedSentenceIndex(), 0);
}

// A sentence needs three frames per phoneme plus one to enter the end node, so a single phoneme
// takes four. The failed run must leave no winner, phonemes or matched index behind.
TEST(ViterbiDecoder, ThreeFramesAreTooFewForOnePhoneme) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"S", {Pron("s")})}));
  AlignResult result = Scored("sss");
  pemu::DiagCapture capture;
  EXPECT_EQ(aligner.AlignScoredFrames(English(), result), -1);
  EXPECT_EQ(capture.error(), "ERROR! No Winner Token  in VTokenList::GetWinnerToken().\n");
  EXPECT_EQ(result.GetWinnerToken(), nullptr);
  EXPECT_EQ(result.GetMatchedSentenceIndex(), -1);
  EXPECT_EQ(result.GetNumOfPhonemes(), 0);
  EXPECT_EQ(result.GetNumFrames(), 3);  // the probabilities stay
}

// The frames spell `u`, so the second pronunciation of SOUP wins and brings its own syllables, at
// phonemes 0 and 2 with stresses 1 and 0. MA starts at phoneme 4, so its syllable start of 0
// becomes 4 in the result.
TEST(ViterbiDecoder, SyllablesComeFromThePronunciationTaken) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"SOUP", {Pron("sip"), Pron("sup@", {0, 2}, {1, 0})}),
                                    Word(L"MA", {Pron("mA", {0}, {2})})}));
  AlignResult result = Scored("---sssuuuppp@@@mmmAAA---");
  ASSERT_EQ(aligner.AlignScoredFrames(English(), result), 0);
  EXPECT_EQ(result.GetPhonemeString(), "sup@mA");
  ASSERT_EQ(result.GetNumOfSyllables(), 3);
  EXPECT_EQ(result.GetSyllableStart(0), 0);
  EXPECT_EQ(result.GetSyllableStart(1), 2);
  EXPECT_EQ(result.GetSyllableStart(2), 4);
  EXPECT_EQ(result.GetSyllableToneOrStress(0), 1);
  EXPECT_EQ(result.GetSyllableToneOrStress(1), 0);
  EXPECT_EQ(result.GetSyllableToneOrStress(2), 2);
  EXPECT_EQ(result.GetWordStart(1), 4);
}

struct MatchCase {
  const char* name;
  std::vector<std::vector<std::shared_ptr<const DictWord>>> candidates;
  std::string frames;
  int matched;
};

// GoogleTest finds this by its name and signature and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class ViterbiDecoderMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ViterbiDecoderMatch, ReturnsTheCandidateOfTheWinningPath) {
  const MatchCase& c = GetParam();
  ViterbiAligner aligner;
  for (const auto& words : c.candidates) aligner.AddSentence(MakeSentence(words));
  AlignResult result = Scored(c.frames);
  EXPECT_EQ(aligner.AlignScoredFrames(English(), result), c.matched);
  EXPECT_EQ(result.GetMatchedSentenceIndex(), c.matched);
}

// The lambda turns each case name into part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViterbiDecoderMatch,
    ::testing::Values(MatchCase{"FirstOfTwo", {{kSee, kMa}, {kSue, kMa}}, "sssiiimmmAAA-", 0},
                      MatchCase{"SecondOfTwo", {{kSee, kMa}, {kSue, kMa}}, "sssuuummmAAA-", 1},
                      MatchCase{"ThirdOfThree", {{kSee}, {kSue}, {kMa}}, "mmmAAA-", 2},
                      // Identical candidates: the path passes shared words only.
                      MatchCase{"IdenticalGiveTheLast", {{kSee}, {kSee}, {kSee}}, "sssiii-", 2},
                      MatchCase{"OneCandidateIsZero", {{kSee}}, "sssiii-", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViterbiDecoder, PausesBelongToNoPhonemeAndGapsMeasureThem) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({kSee, kMa}));
  AlignResult result;
  Score(result, "---sssiii---mmmAAA----");
  // The pause level differs from the 0.3 of the phonemes so that the two can be told apart: a
  // phoneme's three states sum to 0.9, a pause's to 0.75.
  for (int f : {0, 1, 2, 9, 10, 11, 18, 19, 20, 21}) {  // pauses at 0.25 a state
    double* row = result.GetFrameStateProbs(f);
    for (int s = 0; s < 3; ++s) row[English().GetPhonStateIndex('-', s)] = 0.25;
  }
  ASSERT_EQ(aligner.AlignScoredFrames(English(), result), 0);
  EXPECT_EQ(result.GetPhonemeString(), "simA");
  const std::vector<int> starts = {660, 1320, 2640, 3300}, ends = {1320, 1980, 3300, 3960};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(result.GetPhonemeStart(i), starts[i]);
    EXPECT_EQ(result.GetPhonemeEnd(i), ends[i]);
    EXPECT_NEAR(result.GetPhonemeGoodness(i), 0.9, 1e-12);
  }
  // Gap i lies before phoneme i and gap 4 after the last one. Gaps 0, 2 and 4 cover the three
  // pauses; `s` runs straight into `i` and `m` into `A`, so gaps 1 and 3 are empty and score 1.
  for (int gap : {0, 2, 4}) EXPECT_NEAR(result.GetGapGoodness(gap), 0.75, 1e-12) << gap;
  for (int gap : {1, 3}) EXPECT_DOUBLE_EQ(result.GetGapGoodness(gap), 1.0) << gap;  // no frames
  // The mean runs from the first phoneme to the last, frames 3 to 17: twelve phoneme frames and
  // the three of the inner pause. The outer pauses are left out.
  EXPECT_NEAR(result.GetMeanLogProb(), (12 * std::log(0.9) + 3 * std::log(0.75)) / 15, 1e-12);

  // Frames: the aligned phoneme's probability and state; after the last
  // covered frame (the one in which '$' is entered) the last state, no probability.
  const CPhonemeSet& set = English();
  EXPECT_NEAR(result.GetFrameProbabilities()[3], 0.9, 1e-12);
  EXPECT_EQ(result.GetAlignedStates()[3], set.GetPhonStateIndex('s', 0));
  EXPECT_EQ(result.GetAlignedStates()[8], set.GetPhonStateIndex('i', 2));
  EXPECT_EQ(result.GetAlignedStates()[20], set.GetPhonStateIndex('-', 2));
  EXPECT_EQ(result.GetAlignedStates()[21], set.GetPhonStateIndex('-', 2));
  EXPECT_EQ(result.GetFrameProbabilities()[21], 0.0);
}

TEST(ViterbiDecoder, EqualScoresGoToTheHypothesisThatArrivedLast) {
  // Two pronunciations with the same phonemes score alike all the way; the
  // second is created later, so its hypothesis reaches the end node last.
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"SEE", {Pron("si", {0}, {1}), Pron("si", {0}, {2})})}));
  AlignResult result = Scored("sssiii-");
  ASSERT_EQ(aligner.AlignScoredFrames(English(), result), 0);
  EXPECT_EQ(result.GetSyllableToneOrStress(0), 2);
}

// Runs one aligner three times with a failure in the middle: four phonemes need 13 frames and
// `tooShort` has 6. The third run must repeat the first exactly, and the first result's winner
// must still be readable after the later runs.
TEST(ViterbiDecoder, EveryAlignmentStartsAfresh) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({kSee, kMa}));
  AlignResult first = Scored("sssiiimmmAAA-");
  ASSERT_EQ(aligner.AlignScoredFrames(English(), first), 0);
  AlignResult tooShort = Scored("sssiii");
  pemu::DiagCapture quiet;
  EXPECT_EQ(aligner.AlignScoredFrames(English(), tooShort), -1);
  AlignResult again = Scored("sssiiimmmAAA-");
  ASSERT_EQ(aligner.AlignScoredFrames(English(), again), 0);
  EXPECT_EQ(PathText(*again.GetWinnerToken()), PathText(*first.GetWinnerToken()));
  EXPECT_EQ(again.GetWinnerToken()->score, first.GetWinnerToken()->score);
}

TEST(ViterbiDecoder, FailsForPhonemesOutsideTheSetAndWithoutCandidates) {
  pemu::DiagCapture capture;
  ViterbiAligner empty;
  AlignResult result = Scored("sssiii-");
  EXPECT_EQ(empty.AlignScoredFrames(English(), result), -1);

  ViterbiAligner mandarinWord;  // 'x' is no English phoneme
  mandarinWord.AddSentence(MakeSentence({Word(L"XI", {Pron("xi")})}));
  EXPECT_EQ(mandarinWord.AlignScoredFrames(English(), result), -1);
  EXPECT_NE(capture.error().find("phoneme [x] is not in the phoneme set"), std::string::npos);
}

TEST(ViterbiDecoder, APathLongerThanTheResultCanHoldFails) {
  // 512 phonemes; the result holds 511.
  std::string phonemes;
  for (int i = 0; i < 512; ++i) phonemes += "sAmi"[i % 4];
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"LONG", {Pron(phonemes)})}));
  std::string frames;
  // Three frames per phoneme and one closing pause frame make 1537, just enough to reach the end
  // node, so the failure comes from the path's length and not from a shortage of frames.
  for (char c : phonemes) frames += std::string(3, c);
  AlignResult result = Scored(frames + "-");
  pemu::DiagCapture capture;
  EXPECT_EQ(aligner.AlignScoredFrames(English(), result), -3);
  EXPECT_NE(capture.error().find("exceeds the capacity"), std::string::npos);
  EXPECT_EQ(result.GetNumOfPhonemes(), 0);
  EXPECT_EQ(result.GetWinnerToken(), nullptr);
  EXPECT_EQ(result.GetMatchedSentenceIndex(), -1);
}

// ---------------------------------------------------------------------------
// A literal token-passing decoder: token lists per node with copies of whole
// paths, new tokens at the head of a list, and of equal scores the first in
// list order kept. The aligner must find exactly its winner.

constexpr double kEndLogProb = -2.2250738585072014e-303;

// `sentence` stays -1 until the path enters a node that belongs to one particular candidate.
struct RefToken {
  double score;
  const ViterbiNode* node;
  int sentence;
  std::vector<VTokenPathEntry> path;
};

VTokenPathEntry Entry(const ViterbiNode* node, int sample) {
  return {node->GetSymbol(),
          node->GetState(),
          node->GetSentenceIndex(),
          node->IsWordStart(),
          node->GetPronunciationIndex(),
          sample};
}

// Moves every active token one frame along the aligner's own network, then keeps the best token on
// each node. Lists hold indices into `tokens` because the vector may reallocate as copies are
// added. Returns nothing if no token sits on the end node after the last frame.
std::optional<RefToken> ReferenceDecode(const ViterbiAligner& aligner, const AlignResult& result) {
  std::vector<RefToken> tokens;
  std::map<const ViterbiNode*, std::list<int>> lists;
  const ViterbiNode* start = &aligner.GetStartNode();
  // The score starts at 1.0, not 0. Scores are later compared for equality with the aligner's, so
  // this offset has to agree with it.
  tokens.push_back({1.0, start, -1, {Entry(start, 0)}});
  lists[start].push_front(0);
  std::list<int> active = {0};
  for (int f = 0; f < result.GetNumFrames(); ++f) {
    const int sample = f * 220;
    const double* row = result.GetFrameStateProbs(f);
    for (int t : active) {
      const ViterbiNode* x = tokens[t].node;
      const int count = x->GetNumOfNextNodes();
      // A token with nowhere to go is dropped, so a path that enters the end node before the last
      // frame cannot win.
      if (count == 0) {
        lists[x].remove(t);
        continue;
      }
      // Successor 0 reuses the token itself and the others get copies, all made before any score,
      // node or path changes.
      std::vector<int> copies(count, t);
      for (int k = 1; k < count; ++k) {
        RefToken copy = tokens[t];
        tokens.push_back(std::move(copy));
        copies[k] = static_cast<int>(tokens.size()) - 1;
      }
      // Read before the loop, because successor 0 overwrites this token's score.
      const double b = tokens[t].score;
      for (int k = 0; k < count; ++k) {
        const int u = copies[k];
        const ViterbiNode* y = x->GetNextNode(k);
        // The end node has no row entry and gets a fixed value, too tiny to alter a score of
        // ordinary size.
        const double c =
            y->GetSymbol() == '$'
                ? kEndLogProb
                : std::log(row[English().GetPhonStateIndex(y->GetSymbol(), y->GetState())]);
        tokens[u].score = b + c;
        // A self-loop adds the frame's score but no path entry, so an entry's sample marks when
        // its state was entered. The comparison relies on the loop being successor 0, since moving
        // the token on changes its node.
        if (y == tokens[t].node) continue;
        if (k == 0) lists[x].remove(t);
        tokens[u].node = y;
        if (y->GetSentenceIndex() != -1) tokens[u].sentence = y->GetSentenceIndex();
        // Newcomers go to the head of the list, ahead of a token that stayed on the node and of
        // earlier arrivals.
        lists[y].push_front(u);
        tokens[u].path.push_back(Entry(y, sample));
      }
    }
    active.clear();
    // Walking the ids downwards while pushing to the front leaves `active` in ascending order of
    // id. In the next frame, tokens from higher ids therefore arrive later and stand nearer the
    // head.
    for (int id = aligner.GetNumOfNodes() - 1; id >= 0; --id) {
      std::list<int>& list = lists[&aligner.GetNode(id)];
      if (list.empty()) continue;
      int best = list.front();
      for (int t : list) {
        // The strict comparison keeps the token nearest the head among equals. If a token that
        // stayed and a newcomer both score -4.2, the newcomer survives.
        if (tokens[t].score > tokens[best].score) best = t;
      }
      list.assign(1, best);
      active.push_front(best);
    }
  }
  const std::list<int>& end = lists[&aligner.GetEndNode()];
  if (end.empty()) return std::nullopt;
  return tokens[end.front()];
}

// Compares the aligner with the reference on 150 random networks. The seed is fixed and the
// generator's raw output is used with a remainder, so the trials are repeatable. The pool mixes
// pronunciations that differ, differ in length or have identical phonemes, to provoke ties.
TEST(ViterbiDecoder, FindsTheWinnerOfLiteralTokenPassing) {
  const std::vector<std::shared_ptr<const DictWord>> pool = {
      kSee,
      kSue,
      kMa,
      Word(L"SOUP", {Pron("sup"), Pron("sip")}),
      Word(L"AM", {Pron("Am"), Pron("A")}),
      Word(L"S", {Pron("s")}),
      Word(L"SIS", {Pron("sis"), Pron("sis", {0}, {2})})};
  const std::string symbols = "siumAp-";
  const double levels[] = {0.001, 0.05, 0.2, 0.2, 0.6};
  std::mt19937 random(7);
  int winners = 0;
  for (int trial = 0; trial < 150; ++trial) {
    ViterbiAligner aligner;
    const int candidates = 1 + static_cast<int>(random() % 3);
    std::vector<std::shared_ptr<const DictWord>> previous;
    for (int c = 0; c < candidates; ++c) {
      std::vector<std::shared_ptr<const DictWord>> words;
      if (c > 0 && random() % 4 == 0) {
        words = previous;  // an identical candidate now and then
      } else {
        // One to three words can need more frames than the 6 to 35 drawn below, so some trials
        // rightly have no winner.
        const int count = 1 + static_cast<int>(random() % 3);
        for (int w = 0; w < count; ++w) words.push_back(pool[random() % pool.size()]);
      }
      aligner.AddSentence(MakeSentence(words));
      previous = words;
    }
    const int frames = 6 + static_cast<int>(random() % 30);
    AlignResult result;
    result.Allocate(frames, English().GetNumOfPhoneStates());
    // Few distinct levels, often one per symbol, so equal scores are common.
    const bool perSymbol = trial % 2 == 0;
    for (int f = 0; f < frames; ++f) {
      double* row = result.GetFrameStateProbs(f);
      // The small floor keeps the logarithm finite for states whose symbols are not drawn below.
      for (int i = 0; i < English().GetNumOfPhoneStates(); ++i) row[i] = 0.001;
      for (char symbol : symbols) {
        double level = levels[random() % 5];
        for (int s = 0; s < 3; ++s) {
          // Even trials give a symbol's three states one common level; odd trials draw a level for
          // each state.
          if (!perSymbol) level = levels[random() % 5];
          row[English().GetPhonStateIndex(symbol, s)] = level;
        }
      }
    }

    // The reference walks the aligner's nodes, so the network must exist before it runs.
    aligner.BuildNetwork();
    const std::optional<RefToken> expected = ReferenceDecode(aligner, result);
    pemu::DiagCapture quiet;
    const int matched = aligner.AlignScoredFrames(English(), result);
    SCOPED_TRACE("trial " + std::to_string(trial));
    if (!expected) {
      EXPECT_EQ(matched, -1);
      continue;
    }
    ++winners;
    ASSERT_GE(matched, 0);
    const VToken* winner = result.GetWinnerToken();
    ASSERT_NE(winner, nullptr);
    // This is exact equality, so even adding the logarithms in another order could fail here
    // through rounding.
    EXPECT_EQ(winner->score, expected->score);
    EXPECT_EQ(winner->sentenceIndex, expected->sentence);
    EXPECT_EQ(PathText(*winner),
              PathText(VToken{expected->score, expected->sentence, expected->path}));
    // A lone candidate is always 0. Otherwise the token's own sentence counts, and a path through
    // shared nodes only falls back to the aligner's shared index.
    const int expectedMatch = candidates == 1            ? 0
                              : expected->sentence != -1 ? expected->sentence
                                                         : aligner.GetSharedSentenceIndex();
    EXPECT_EQ(matched, expectedMatch);
  }
  // Trials without a winner leave the loop early, so this makes sure that more than half of them
  // reached the full comparison.
  EXPECT_GT(winners, 75);
}

}  // namespace
