/*
 * Appends successors and heads to fixed-size arrays in call order; once an array is full, further
 * entries are reported and the stored ones stay.
 */
#include "engine/decoder/ViterbiNode.h"

#include "platform/base/Diagnostics.h"

void ViterbiNode::AddNextNode(ViterbiNode* next) {
  if (m_nNext >= kMaxNextNodes) {
    pemu::DiagError() << "ERROR: Too many Next Nodes in ViterbiNode::AddNextNode\n";
    return;
  }
  m_next[m_nNext++] = next;
}

void ViterbiHeads::AddHead(ViterbiNode* head) {
  if (m_nCount >= kMaxHeads) {
    pemu::DiagError() << "ERROR: Too many heads in ViterbiHeads::AddHead()\n";
    return;
  }
  m_heads[m_nCount++] = head;
}
