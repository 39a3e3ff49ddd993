// Nodes of the aligner's network. Every phoneme of a pronunciation becomes a
// left-to-right chain of three phone-state nodes (0 entry, 1 middle, 2 exit);
// the network starts at one '*' node and ends at one '$' node.
//
// A node's successors keep the order in which they were added: the decoder
// visits them in that order, and that order decides which of two hypotheses
// with equal scores survives.
#pragma once

#include <array>

class ViterbiNode {
 public:
  static constexpr int kMaxNextNodes = 32;
  static constexpr char kStartSymbol = '*';
  static constexpr char kEndSymbol = '$';

  // id: the node's position in the network's creation order.
  ViterbiNode(char symbol, int state, int sentenceIndex, int id)
      : m_cSymbol(symbol), m_nState(state), m_nSentenceIndex(sentenceIndex), m_nId(id) {}
  ViterbiNode(const ViterbiNode&) = delete;
  ViterbiNode& operator=(const ViterbiNode&) = delete;

  char GetSymbol() const { return m_cSymbol; }
  int GetState() const { return m_nState; }
  // The candidate sentence this node belongs to; -1 for shared nodes.
  int GetSentenceIndex() const { return m_nSentenceIndex; }
  int GetId() const { return m_nId; }

  // Set on the first state of the first phoneme of each pronunciation of a
  // word; the index says which of the word's pronunciations starts here.
  bool IsWordStart() const { return m_bWordStart; }
  int GetPronunciationIndex() const { return m_nPronunciationIndex; }
  void MarkWordStart(int pronunciationIndex) {
    m_bWordStart = true;
    m_nPronunciationIndex = pronunciationIndex;
  }

  int GetNumOfNextNodes() const { return m_nNext; }
  ViterbiNode* GetNextNode(int k) const { return m_next[k]; }
  // Appends a successor; past kMaxNextNodes the link is reported and dropped.
  void AddNextNode(ViterbiNode* next);
  void ClearNextNodes() { m_nNext = 0; }

 private:
  char m_cSymbol;
  int m_nState;
  int m_nSentenceIndex;
  int m_nId;
  bool m_bWordStart = false;
  int m_nPronunciationIndex = 0;
  int m_nNext = 0;
  std::array<ViterbiNode*, kMaxNextNodes> m_next{};  // not owned
};

// The entry nodes of a piece of network under construction.
class ViterbiHeads {
 public:
  static constexpr int kMaxHeads = 32;

  // Appends a head; past kMaxHeads the head is reported and dropped.
  void AddHead(ViterbiNode* head);
  int GetCount() const { return m_nCount; }
  ViterbiNode* GetHead(int i) const { return m_heads[i]; }

 private:
  int m_nCount = 0;
  std::array<ViterbiNode*, kMaxHeads> m_heads{};  // not owned
};
