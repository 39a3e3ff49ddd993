// A hypothesis of the aligner: its score and the path of network nodes it
// went through. The winning hypothesis of an alignment is kept with its whole
// path; each entry is a copy of what the result needs from the node, so the
// path stays valid after the network that produced it is gone.
#pragma once

#include <vector>

// One visit of a path: the node entered and the sample at which it was
// entered (frame index x 220).
struct VTokenPathEntry {
  char symbol = 0;  // phoneme symbol, '-' pause, '*' start or '$' end
  int state = 0;    // 0, 1 or 2
  int sentenceIndex = -1;
  bool wordStart = false;
  int pronunciationIndex = 0;  // on word starts
  int sample = 0;
};

struct VToken {
  double score = 1.0;      // 1.0 at the start, plus a log probability per step
  int sentenceIndex = -1;  // of the last node entered that belongs to one candidate
  std::vector<VTokenPathEntry> path;
};
