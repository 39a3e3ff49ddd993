// Index of a model file in the main program's table of model files; the
// value selects the classifier the file is loaded into.
#pragma once

enum ModelFileType : int {
  FrameClassifierEnglish = 0,   // KVFC.mdl
  FrameClassifierMandarin = 1,  // GXFC.mdl
  FrameClassifierJapanese = 2,  // PMFC.mdl
  ToneClassifierMandarin = 3,   // GXTC.mdl
  UtteranceGoodness = 4,        // UGC.mdl
  SmEnglish = 5,                // KVSM.sm: listed, never loaded
  SmMandarin = 6,               // GXSM.sm
  SmJapanese = 7,               // PMSM.sm
  PhonClassifierEnglish = 8,    // KVPC.mdl
  PhonClassifierMandarin = 9,   // GXPC.mdl
  PhonClassifierJapanese = 10,  // PMPC.mdl
};

inline constexpr int kNumModelFileTypes = 11;
