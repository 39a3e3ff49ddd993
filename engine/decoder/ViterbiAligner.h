// Forced alignment of a recording to the best of up to eight candidate
// sentences: token passing over a network of phone-state nodes.
//
// Network. Every phoneme is a chain of three states; every word offers all
// its pronunciations in parallel; an optional pause may stand before every
// word and after the last one. With several candidates, the words that all of
// them share at the beginning and at the end are built once and the words in
// between once per candidate, carrying that candidate's index, so the winning
// path tells which sentence was spoken. Words are shared only when their texts
// (case-sensitive) and their pronunciation lists are equal.
//
// Decoding. Every frame visits every node (no beam) and keeps the best
// hypothesis per node; the winner is the best hypothesis that enters the end
// node in the last frame. Ties are settled by the order in which nodes were
// created and successors added: of equal scores the hypothesis that reached
// the node last survives, and one that stayed in its node loses to any that
// entered it. Paths are kept as shared back-pointers (TokenPathArena), so a
// step into another node costs one entry rather than a copy of the path.
//
// One aligner belongs to one analysis object; it is used by one thread at a
// time, under the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/decoder/AlignResult.h"
#include "engine/decoder/TokenPathArena.h"
#include "engine/decoder/ViterbiNode.h"
#include "engine/lexicon/ParsedSentence.h"

class CPhonemeSet;
class DLFrameClassifier;

class ViterbiAligner {
 public:
  static constexpr int kMaxSentences = 8;
  static constexpr int kStartNodeId = 0;
  static constexpr int kEndNodeId = 1;

  ViterbiAligner();
  ~ViterbiAligner();
  ViterbiAligner(const ViterbiAligner&) = delete;
  ViterbiAligner& operator=(const ViterbiAligner&) = delete;

  // Takes the sentence as the next candidate; the new candidate count, or -1
  // (nothing taken) when the aligner already holds kMaxSentences or the
  // sentence has no word. The network is rebuilt at the next alignment.
  int AddSentence(std::unique_ptr<ParsedSentence> sentence);

  // Builds the network from the candidates, replacing any earlier one.
  void BuildNetwork();
  bool IsNetworkBuilt() const { return m_bNetworkBuilt; }

  // Aligns numSamples 16-bit samples at 22050 Hz (only read): computes the
  // features, scores every frame with the set's frame classifier and decodes.
  // Scoring runs on a thread of its own, a block of frames ahead of the decoding.
  // Returns the matched candidate (0 with one candidate), or
  //   -1 no candidate, a recording shorter than one frame, a network symbol
  //      outside the set, a frame that cannot be scored, or no hypothesis
  //      reaching the end node in the last frame;
  //   -2 the winning path belongs to no candidate;
  //   -3 the winning path does not fit the result's capacities.
  int Align(const CPhonemeSet& set, uint32_t numSamples, const int16_t* samples,
            AlignResult& result);

  // Decodes the frame x phone-state probabilities that result already holds
  // (result.Allocate, then the rows filled); the same results as Align.
  int AlignScoredFrames(const CPhonemeSet& set, AlignResult& result);

  int GetNumOfSentences() const { return static_cast<int>(m_sentences.size()); }
  const ParsedSentence& GetSentence(int i) const { return *m_sentences[i]; }
  // The last candidate that consists of shared words only, or -1.
  int GetSharedSentenceIndex() const { return m_nSharedSentence; }

  // Nodes in creation order; node 0 is the start '*', node 1 the end '$'.
  int GetNumOfNodes() const { return static_cast<int>(m_nodes.size()); }
  const ViterbiNode& GetNode(int id) const { return *m_nodes[id]; }
  const ViterbiNode& GetStartNode() const { return *m_nodes[kStartNodeId]; }
  const ViterbiNode& GetEndNode() const { return *m_nodes[kEndNodeId]; }

  // Entries of the path arena in use at once during the last alignment.
  int GetPeakPathEntries() const { return m_arena.GetPeakInUse(); }

 private:
  // A hypothesis during decoding: its path is an arena entry.
  struct Token {
    double score;
    int sentenceIndex;
    int path;  // TokenPathArena::kNone: no token
  };
  // The best hypothesis offered to a node in the current frame.
  struct Offer {
    double score;
    int sentenceIndex;
    int path;     // the path so far
    bool enter;   // entered the node rather than stayed in it
    bool extend;  // the node is added to the path
    bool valid;
  };

  // Network construction.
  ViterbiNode* NewNode(char symbol, int state, int sentenceIndex);
  void BuildPhonemeChain(char symbol, int sentenceIndex, const ViterbiHeads& following,
                         ViterbiHeads& heads);
  void BuildPhonemeSequence(const std::string& phonemes, size_t position, int sentenceIndex,
                            const ViterbiHeads& following, ViterbiHeads& heads);
  void BuildWord(const DictWord& word, int sentenceIndex, const ViterbiHeads& following,
                 ViterbiHeads& heads, bool optionalPause);
  void BuildWordSequence(const ParsedSentence& sentence, int first, int last, int sentenceIndex,
                         const ViterbiHeads& following, ViterbiHeads& heads, bool pauseBeforeFirst);
  void CountSharedWords(int& prefix, int& suffix) const;
  void BuildSuccessorTable();

  // Alignment.
  class ScoringProgress;
  static void ScoreInBlocks(DLFrameClassifier& classifier, AlignResult& result,
                            ScoringProgress& progress);
  int TakeWinner(const CPhonemeSet& set, bool found, VToken winner, AlignResult& result);

  // Decoding.
  bool PrepareNetwork(const CPhonemeSet& set);  // built, with the set's phone states
  bool Decode(const AlignResult& result, ScoringProgress* progress, VToken& winner);
  void PassToken(int node, const std::vector<double>& logProbs);
  void OfferToken(int node, double score, int sentenceIndex, int path, bool enter, bool extend);
  void CommitFrame(int sample);
  VToken MakeWinner(const Token& token) const;

  bool m_bNetworkBuilt = false;
  std::vector<std::unique_ptr<ViterbiNode>> m_nodes;  // creation order
  std::vector<std::unique_ptr<ParsedSentence>> m_sentences;
  int m_nSharedSentence = -1;

  // Tables of the built network, indexed by node id.
  std::vector<int> m_successorStart;  // successors of n: [start[n], start[n + 1])
  std::vector<int> m_successors;
  std::vector<int> m_nodeSentence;
  std::vector<char> m_nodeReenters;   // an exit state: staying re-enters it
  std::vector<int> m_nodePhoneState;  // phone-state index in the current set; -1 for '*', '$'

  // Decoding storage, reused by every alignment.
  TokenPathArena m_arena;
  std::vector<Token> m_tokens;
  std::vector<Offer> m_offers;
  std::vector<double> m_logProbs;
};
