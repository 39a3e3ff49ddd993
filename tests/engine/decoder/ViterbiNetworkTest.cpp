// The aligner's network, written out as text: one line per node in creation
// order, "<id> <symbol>/<state>[#candidate][^pronunciation]: <successor ids>".
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "engine/decoder/ViterbiAligner.h"
#include "platform/base/Diagnostics.h"
#include "platform/base/Text.h"
#include "tests/engine/SentenceBuilder.h"

namespace {

// Nodes with sentence index -1 get no "#" part, and only word starts show their pronunciation
// index. In the first test "17 z/0^1" is state 0 of z, the start of the word's second
// pronunciation.
std::string Describe(const ViterbiNode& node) {
  std::ostringstream out;
  out << node.GetSymbol() << "/" << node.GetState();
  if (node.GetSentenceIndex() != -1) out << "#" << node.GetSentenceIndex();
  if (node.IsWordStart()) out << "^" << node.GetPronunciationIndex();
  return out.str();
}

// Successors print in the order they were linked, so a comparison with this text also fixes the
// linking order, not just the set of edges.
std::string Dump(const ViterbiAligner& aligner) {
  std::ostringstream out;
  for (int id = 0; id < aligner.GetNumOfNodes(); ++id) {
    const ViterbiNode& node = aligner.GetNode(id);
    out << id << " " << Describe(node) << ":";
    for (int k = 0; k < node.GetNumOfNextNodes(); ++k) out << " " << node.GetNextNode(k)->GetId();
    out << "\n";
  }
  return out.str();
}

// The word-start nodes in creation order, as "<symbol>#<candidate>".
std::string WordStarts(const ViterbiAligner& aligner) {
  std::string out;
  for (int id = 0; id < aligner.GetNumOfNodes(); ++id) {
    const ViterbiNode& node = aligner.GetNode(id);
    if (!node.IsWordStart()) continue;
    if (!out.empty()) out += " ";
    // The symbol is made a string first because adding a char to a literal would move the
    // literal's pointer instead of joining text.
    out += std::string(1, node.GetSymbol()) + "#" + std::to_string(node.GetSentenceIndex());
  }
  return out;
}

// Every way from '*' to '$', pauses and repeated states left out: the
// phonemes with '|' between words and, in brackets, the candidate the path
// matches (the shared candidate when it passes no candidate's own nodes).
void Walk(const ViterbiAligner& aligner, const ViterbiNode& node, std::string text, int sentence,
          std::set<std::string>& out) {
  if (node.GetSymbol() == ViterbiNode::kEndSymbol) {
    // With one candidate the answer is 0 whatever the nodes say, because its nodes carry no index.
    // With several, a path that met no candidate's own node falls back to the shared index, which
    // is how the identical HELLO candidates give "[1]".
    const int matched = aligner.GetNumOfSentences() == 1 ? 0
                        : sentence != -1                 ? sentence
                                                         : aligner.GetSharedSentenceIndex();
    out.insert(text + " [" + std::to_string(matched) + "]");
    return;
  }
  // The candidate is kept once seen. In "THE CAT SAT" the own word CAT sets 0, and the shared SAT
  // behind it, with index -1, must not erase it.
  if (node.GetSentenceIndex() != -1) sentence = node.GetSentenceIndex();
  if (node.IsWordStart() && !text.empty()) text += "|";
  // A phoneme has three states, so only state 0 adds its symbol. Otherwise "k{t" would come out
  // with each letter three times.
  if (node.GetState() == 0 && node.GetSymbol() != '-' && node.GetSymbol() != '*') {
    text += node.GetSymbol();
  }
  for (int k = 0; k < node.GetNumOfNextNodes(); ++k) {
    const ViterbiNode* next = node.GetNextNode(k);
    // Skipping self-loops is what ends the recursion, since the other edges lead on towards '$'.
    // Text and sentence are passed by value, so each branch extends its own copy, and the set
    // merges routes that differ only in pauses.
    if (next != &node) Walk(aligner, *next, text, sentence, out);
  }
}

std::set<std::string> Paths(const ViterbiAligner& aligner) {
  std::set<std::string> out;
  Walk(aligner, aligner.GetStartNode(), "", -1, out);
  return out;
}

const auto kThe = Word(L"THE", {Pron("D@")});
const auto kCat = Word(L"CAT", {Pron("k{t")});
const auto kDog = Word(L"DOG", {Pron("dAg")});
const auto kSat = Word(L"SAT", {Pron("s{t")});

TEST(ViterbiNetwork, OneCandidateWithTwoPronunciationsAndOptionalPauses) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"A", {Pron("xy"), Pron("z")}), Word(L"B", {Pron("w")})}));
  // The network grows from the end towards the start, so the successors of a node exist when it is
  // linked. Seven groups of three states (four phonemes, three pauses) plus '*' and '$' give ids 0
  // to 22. The last state of a word leads to the next word's heads, to the pause before it and to
  // itself: node 13 goes to 5, 8 and 13.
  aligner.BuildNetwork();
  // Tail pause (2-4), w (5-7), the pause before w (8-10), y (11-13), x
  // (14-16), z (17-19) and the pause before the first word (20-22).
  EXPECT_EQ(Dump(aligner),
            "0 */0: 14 17 20\n"
            "1 $/0:\n"
            "2 -/0: 2 3\n"
            "3 -/1: 3 4\n"
            "4 -/2: 1 4\n"
            "5 w/0^0: 5 6\n"
            "6 w/1: 6 7\n"
            "7 w/2: 2 1 7\n"
            "8 -/0: 8 9\n"
            "9 -/1: 9 10\n"
            "10 -/2: 5 10\n"
            "11 y/0: 11 12\n"
            "12 y/1: 12 13\n"
            "13 y/2: 5 8 13\n"
            "14 x/0^0: 14 15\n"
            "15 x/1: 15 16\n"
            "16 x/2: 11 16\n"
            "17 z/0^1: 17 18\n"
            "18 z/1: 18 19\n"
            "19 z/2: 5 8 19\n"
            "20 -/0: 20 21\n"
            "21 -/1: 21 22\n"
            "22 -/2: 14 17 22\n");
  // A lone candidate shares nothing, so there is no shared index; Walk handles this case by its
  // sentence count.
  EXPECT_EQ(aligner.GetSharedSentenceIndex(), -1);
}

struct SharingCase {
  const char* name;
  std::vector<std::vector<std::shared_ptr<const DictWord>>> candidates;
  std::string wordStarts;  // creation order: suffix, middles, prefix
  // The candidate meant by a path made of shared nodes alone, or -1 when every candidate has words
  // of its own.
  int shared;
  std::set<std::string> paths;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

class ViterbiNetworkSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(ViterbiNetworkSharing, BuildsSharedWordsOnceAndTheRestPerCandidate) {
  const SharingCase& c = GetParam();
  ViterbiAligner aligner;
  for (const auto& words : c.candidates) aligner.AddSentence(MakeSentence(words));
  aligner.BuildNetwork();
  // The paths alone would look the same if a shared word were built once per candidate. The word
  // starts tell the two apart: a prefix THE built twice would show as "D#0 D#1" and not as one
  // "D#-1".
  EXPECT_EQ(WordStarts(aligner), c.wordStarts);
  EXPECT_EQ(aligner.GetSharedSentenceIndex(), c.shared);
  EXPECT_EQ(Paths(aligner), c.paths);
}

const auto kReadDictionary = Word(L"READ", {Pron("rid"), Pron("rEd")});
const auto kReadInline = Word(L"READ", {Pron("rEd")});
const auto kIt = Word(L"IT", {Pron("It")});

// In the shortest-candidate case, A B C and A C share the suffix C and the prefix A, which uses up
// all of A C. Only B is left, with index 0, so a path without it means candidate 1. In the last
// case no word is shared because neither the first nor the last words agree across all three
// candidates.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViterbiNetworkSharing,
    ::testing::Values(
        SharingCase{"PrefixAndSuffix",
                    {{kThe, kCat, kSat}, {kThe, kDog, kSat}},
                    "s#-1 k#0 d#1 D#-1",
                    -1,
                    {"D@|k{t|s{t [0]", "D@|dAg|s{t [1]"}},
        SharingCase{"IdenticalCandidates",
                    {{Word(L"HELLO", {Pron("h@lo")})}, {Word(L"HELLO", {Pron("h@lo")})}},
                    "h#-1",
                    1,
                    {"h@lo [1]"}},
        SharingCase{"SuffixLimitedByTheShortestCandidate",
                    {{Word(L"A", {Pron("V")}), Word(L"B", {Pron("b")}), Word(L"C", {Pron("s")})},
                     {Word(L"A", {Pron("V")}), Word(L"C", {Pron("s")})}},
                    "s#-1 b#0 V#-1",
                    1,
                    {"V|b|s [0]", "V|s [1]"}},
        SharingCase{"CaseSensitiveTexts",
                    {{Word(L"The", {Pron("D@")}), kCat}, {kThe, kCat}},
                    "k#-1 D#0 D#1",
                    -1,
                    {"D@|k{t [0]", "D@|k{t [1]"}},
        // An inline pronunciation and the dictionary's entry of the same
        // text are different words.
        SharingCase{"SameTextOtherPronunciations",
                    {{kReadDictionary, kIt}, {kReadInline, kIt}},
                    "I#-1 r#0 r#0 r#1",
                    -1,
                    {"rid|It [0]", "rEd|It [0]", "rEd|It [1]"}},
        SharingCase{"NoSharedWords",
                    {{kCat}, {kDog}, {kCat, kDog}},
                    "k#0 d#1 d#2 k#2",
                    -1,
                    {"k{t [0]", "dAg [1]", "k{t|dAg [2]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViterbiNetwork, WordWithFortyPronunciationsKeepsThirtyTwoHeads) {
  std::vector<DictPronunciation> prons;
  const std::string symbols = "iIE{AOuUV@3pbtdkgmnNlfvTDszSZrchCJjw";
  // The 36 symbols repeat from k = 36, beyond the 32 heads that are kept, so the kept
  // pronunciations all begin with different phonemes.
  for (int k = 0; k < 40; ++k) prons.push_back(Pron(std::string(1, symbols[k % 36]) + "V"));
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({Word(L"MANY", std::move(prons))}));
  // The capture has to exist before the build, because the messages counted below are written
  // while the heads are being collected.
  pemu::DiagCapture capture;
  aligner.BuildNetwork();

  const ViterbiNode& start = aligner.GetStartNode();
  ASSERT_EQ(start.GetNumOfNextNodes(), 32);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(start.GetNextNode(k)->GetPronunciationIndex(), k);
  // Pronunciations 32..39 and the pause before the word find no head slot;
  // the pause's last state, already leading to 32 heads, loses its self-loop.
  const std::string text = capture.error();
  size_t heads = 0, next = 0;
  // Each search resumes one character after the last hit, so a message is counted once. Eight
  // surplus pronunciations and one pause make the nine expected.
  for (size_t p = 0; (p = text.find("ERROR: Too many heads in ViterbiHeads::AddHead()\n", p)) !=
                     std::string::npos;
       ++p)
    ++heads;
  for (size_t p = 0; (p = text.find("ERROR: Too many Next Nodes in ViterbiNode::AddNextNode\n",
                                    p)) != std::string::npos;
       ++p)
    ++next;
  EXPECT_EQ(heads, 9u);
  EXPECT_EQ(next, 1u);
}

TEST(ViterbiNetwork, CandidateAddedLaterRebuildsTheNetwork) {
  ViterbiAligner aligner;
  aligner.AddSentence(MakeSentence({kThe, kCat}));
  aligner.BuildNetwork();
  EXPECT_EQ(Paths(aligner), (std::set<std::string>{"D@|k{t [0]"}));
  // The return value is the number of candidates held, so the second one gives 2. Adding it also
  // drops the built state, and BuildNetwork must run again before the network is used.
  EXPECT_EQ(aligner.AddSentence(MakeSentence({kThe, kDog})), 2);
  EXPECT_FALSE(aligner.IsNetworkBuilt());
  aligner.BuildNetwork();
  EXPECT_EQ(Paths(aligner), (std::set<std::string>{"D@|k{t [0]", "D@|dAg [1]"}));
  // THE has become the shared prefix, and CAT now carries index 0, which it did not need while it
  // was the only candidate.
  EXPECT_EQ(WordStarts(aligner), "k#0 d#1 D#-1");
}

TEST(ViterbiNetwork, RefusesANinthCandidateAndAnEmptySentence) {
  ViterbiAligner aligner;
  // The refused empty sentence takes no slot: the first real one still returns 1 in the loop
  // below.
  EXPECT_EQ(aligner.AddSentence(std::make_unique<ParsedSentence>()), -1);
  for (int i = 1; i <= ViterbiAligner::kMaxSentences; ++i) {
    EXPECT_EQ(aligner.AddSentence(MakeSentence({kCat})), i);
  }
  EXPECT_EQ(aligner.AddSentence(MakeSentence({kDog})), -1);
  EXPECT_EQ(aligner.GetNumOfSentences(), ViterbiAligner::kMaxSentences);
}

}  // namespace
