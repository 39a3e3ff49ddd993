// AnalyzedAudio: training data for the engine's classifiers and printouts of
// an alignment. Every number of a row goes through CsvRow's formatter.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/analysis/AnalyzedAudio.h"
#include "engine/analysis/CsvRow.h"
#include "engine/analysis/Prosody.h"
#include "engine/core/EngineLock.h"
#include "engine/lexicon/PhonemeSet.h"
#include "engine/objects/EngineObjects.h"
#include "platform/base/Diagnostics.h"

namespace {

constexpr int kFrameStep = 220;
constexpr int kFrameLength = 551;
constexpr int kFeatures = AlignResult::kNumFeatures;
constexpr char kPause = '-';
constexpr int kNone = -1;
// Pause frames louder than this that keep their own state are sampled.
constexpr double kNoisySilenceEnergy = 1000000.0;
// A loud pause frame among the first visits of a path, this close to the
// visit's end, takes the speech state that follows.
constexpr int kFirstVisits = 4;
constexpr int kLeadInFrames = 10;

// The features row of frame u for training: frames u - 2 .. u + 2, a
// neighbour outside the recording being frame u itself. (The aligner's
// classifier sees frame 0 in place of a left neighbour, so frame 1's context
// differs; models are trained on this one.)
void AddTrainingContext(CsvRow& row, const AlignResult& result, int u) {
  const int last = result.GetNumFrames() - 1;
  for (int k = u - 2; k <= u + 2; ++k) {
    const int source = k < 0 || k > last ? u : k;
    row.AddValues(
        std::span(result.GetFeatures() + static_cast<size_t>(source) * kFeatures, kFeatures));
  }
}

// The state of the first speech visit after visit k of the path (never the
// start or end node), or `none`.
int NextSpeechState(const CPhonemeSet& set, const std::vector<VTokenPathEntry>& path, size_t k,
                    int none) {
  for (size_t j = k + 1; j < path.size(); ++j) {
    if (path[j].symbol != kPause && set.Contains(path[j].symbol)) {
      return set.GetPhonStateIndex(path[j].symbol, path[j].state);
    }
  }
  return none;
}

// The target of a loud frame w of pause visit k, whose frames end at `end`:
// near the start of the path it leads into the speech that follows, and so
// does the last frame of a pause's entry or middle state; any other takes the
// speech state before it.
int LoudPauseTarget(size_t k, int w, int end, int state, int next, int before) {
  if (k < kFirstVisits && end - w < kLeadInFrames) return next;
  if (w == end - 1) return state % 3 != 0 ? next : before;
  return before;
}

}  // namespace

// ---- What a writer reads ------------------------------------------------------

bool AnalyzedAudio::CanWrite(const char* writer, unsigned needs,
                             std::initializer_list<const std::ostream*> streams) const {
  const char* missing = nullptr;
  const int frames = GetNumFrames();
  const Measures& m = m_measures;
  if (!m_pPhonemeSet || !m_pAlignResult || frames <= 0 || Result().GetNumOfPhonemes() == 0) {
    missing = "no alignment";
  } else if ((needs & kNeedsMeasures) && static_cast<int>(m.frameEnergy.size()) != frames) {
    missing = "no analysis";
  } else if ((needs & kNeedsPitch) && static_cast<int>(m.framePitch.size()) != frames) {
    missing = "no pitch analysis";
  } else if (std::any_of(streams.begin(), streams.end(),
                         [](const std::ostream* s) { return !s->good(); })) {
    missing = "a stream that is not good";
  }
  if (missing) pemu::DiagError() << "ERROR in " << writer << "(): " << missing << ".\n";
  return !missing;
}

int AnalyzedAudio::WriteResult(const char* writer,
                               std::initializer_list<const std::ostream*> streams) {
  if (std::all_of(streams.begin(), streams.end(), [](const std::ostream* s) { return s->good(); }))
    return 0;
  pemu::DiagError() << "ERROR in " << writer << "(): a stream failed while writing.\n";
  return -1;
}

// ---- Frame rows -------------------------------------------------------------------

int AnalyzedAudio::SaveAdjustedFrameMFCCDataToFiles(std::ostream& features, std::ostream& targets,
                                                    std::span<const int> startSamples,
                                                    std::span<const int> endSamples) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveAdjustedFrameMFCCDataToFiles";
  if (!CanWrite(kWriter, kNeedsAlignment, {&features, &targets})) return -1;
  const AlignResult& result = Result();
  const size_t phonemes = static_cast<size_t>(result.GetNumOfPhonemes());
  if (startSamples.size() < phonemes || endSamples.size() < phonemes) {
    pemu::DiagError() << "ERROR in " << kWriter << "(): fewer positions than phonemes.\n";
    return -1;
  }
  const int frames = result.GetNumFrames();
  CsvRow row;
  for (size_t i = 0; i < phonemes; ++i) {
    const char symbol = result.GetPhonemeString()[i];
    // The caller's positions may lie outside the recording.
    const int a = std::clamp(startSamples[i] / kFrameStep, 0, frames);
    const int e = std::clamp((endSamples[i] - kFrameLength) / kFrameStep + 1, a, frames);
    pemu::DiagOutput() << "[" << symbol << "]: nPhonStartFrame=" << a << "\tnPhonEndFrame=" << e
                       << "\n";
    for (int j = 0; j < 3; ++j) {
      const int first = a + j * (e - a) / 3;
      const int end = a + (j + 1) * (e - a) / 3;
      pemu::DiagOutput() << "[" << symbol << "," << j << "]: nPSStartFrame=" << first
                         << "\tnPSEndFrame=" << end << "\n";
      const int target = m_pPhonemeSet->GetPhonStateIndex(symbol, j);
      for (int u = first; u < end; ++u) {
        AddTrainingContext(row, result, u);
        row.WriteTo(features);
        row.AddOneHot(m_pPhonemeSet->GetNumOfPhoneStates(), target);
        row.WriteTo(targets);
      }
    }
  }
  return WriteResult(kWriter, {&features, &targets});
}

// Each visit of the winning path (a node entered at a sample) covers the
// frames up to the next visit. Speech frames are trained on their own state,
// quiet pause frames too; loud pause frames on a neighbouring speech state
// (LoudPauseTarget). A quiet pause frame counts as the speech state before
// the frames after it, and so does a loud one's own state when no speech
// came before it.
int AnalyzedAudio::SaveFrameMFCCDataToFiles(std::ostream& features, std::ostream& targets,
                                            double minProb, int divisor) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveFrameMFCCDataToFiles";
  EngineLock lock;  // the engine's random generator
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures, {&features, &targets})) return -1;
  const CPhonemeSet& set = *m_pPhonemeSet;
  const AlignResult& result = Result();
  const std::vector<VTokenPathEntry>& path = result.GetWinnerToken()->path;
  const double noise = m_measures.meanSylFrameEnergy / 10.0;
  const unsigned every = static_cast<unsigned>(std::max(divisor, 1));
  CsvRow row;
  int previousSpeech = kNone;
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const VTokenPathEntry& visit = path[k];
    const int state = set.GetPhonStateIndex(visit.symbol, visit.state);
    if (state < 0) continue;  // the start node: no state, no frames
    const bool pause = visit.symbol == kPause;
    const int nextSpeech = pause ? NextSpeechState(set, path, k, state) : state;
    if (!pause) previousSpeech = state;
    const int first = std::max(visit.sample / kFrameStep, 0);
    const int end = std::min(path[k + 1].sample / kFrameStep, result.GetNumFrames());
    for (int w = first; w < end; ++w) {
      const double energy = m_measures.frameEnergy[w];
      const bool loudPause = pause && energy > noise;
      const int before = previousSpeech != kNone ? previousSpeech : state;
      const int target = loudPause ? LoudPauseTarget(k, w, end, state, nextSpeech, before) : state;
      if (result.GetFrameStateProbs(w)[state] < minProb) {
        pemu::DiagError() << "Skipping frame [" << w << "] = <" << visit.symbol << "," << target
                          << ">\n";
        continue;
      }
      if (pause && !loudPause) previousSpeech = state;
      if (pause && target == state && energy > kNoisySilenceEnergy) {
        if (GetEngineRandom()() % every != 0) continue;
        pemu::DiagError() << "*** Saving noisy silence frame, Energy:" << FormatNumber(energy)
                          << "\n";
      }
      AddTrainingContext(row, result, w);
      row.WriteTo(features);
      row.AddOneHot(set.GetNumOfPhoneStates(), target);
      row.WriteTo(targets);
    }
  }
  return WriteResult(kWriter, {&features, &targets});
}

int AnalyzedAudio::SavePhonMFCCDataToFiles(std::ostream& features, std::ostream& targets) {
  constexpr const char* kWriter = "AnalyzedAudio::SavePhonMFCCDataToFiles";
  if (!CanWrite(kWriter, kNeedsAlignment, {&features, &targets})) return -1;
  CsvRow row;
  for (int i = 0; i < GetNumOfPhonemes(); ++i) {
    const auto input = SamplePhonemeFrames(i);
    row.AddValues(std::span(input));
    row.WriteTo(features);
    row.AddOneHot(GetSizeOfPhonemeSet(),
                  m_pPhonemeSet->GetPhonIndex(Result().GetPhonemeString()[i]));
    row.WriteTo(targets);
  }
  return WriteResult(kWriter, {&features, &targets});
}

// ---- Syllable and utterance rows ------------------------------------------------

int AnalyzedAudio::SaveSylGXToneData(std::ostream& features, std::ostream& targets) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveSylGXToneData";
  if (m_language != Mandarin) {
    pemu::DiagError() << "ERROR in " << kWriter << "(): tones are Mandarin only.\n";
    return -1;
  }
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures | kNeedsPitch, {&features, &targets}))
    return -1;
  constexpr int kThirdTone = 3;
  const int syllables = GetNumOfSyllables();
  // A syllable past the last carries no tone.
  auto tone = [&](int i) { return i < syllables ? GetSyllableToneOrStress(i) : kNone; };
  CsvRow inputs(", ");
  CsvRow row;
  for (int i = 0; i < syllables; ++i) {
    if (tone(i) == kThirdTone && tone(i + 1) == kThirdTone && tone(i + 2) == kThirdTone) {
      pemu::DiagError() << "// Skipping syllables[" << i + 1 << "]: Triple 3rd tones!\n";
      ++i;  // and the next one with it
      continue;
    }
    const auto input = PrepareGXToneInput(i);
    inputs.AddValues(std::span(input));
    inputs.WriteTo(features);
    // A third tone before another is spoken as a second.
    const int target = tone(i) == kThirdTone && tone(i + 1) == kThirdTone ? 2 : tone(i);
    row.AddOneHot(kNumTones, target);
    row.WriteTo(targets);
  }
  return WriteResult(kWriter, {&features, &targets});
}

int AnalyzedAudio::SaveUttGoodnessTrainData(bool good, std::ostream& features,
                                            std::ostream& targets) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveUttGoodnessTrainData";
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures, {&features, &targets})) return -1;
  std::array<double, NUM_UTT_GOODNESS_FEATURES> values{};
  if (!PrepareUttGoodnessFeatures(values)) return -1;
  CsvRow row;
  row.AddValues(std::span(values));
  row.WriteTo(features);
  targets << (good ? "1.0, 0.0\n" : "0.0, 1.0\n");
  return WriteResult(kWriter, {&features, &targets});
}

int AnalyzedAudio::SavePhonBadTraits(std::ostream& out) {
  constexpr const char* kWriter = "AnalyzedAudio::SavePhonBadTraits";
  if (!CanWrite(kWriter, kNeedsAlignment, {&out})) return -1;
  CsvRow row;
  for (int i = 0; i < GetNumOfPhonemes(); ++i) {
    row << i << Result().GetPhonemeString()[i]
        << GetPhonemeEndSampleNum(i) - GetPhonemeStartSampleNum(i) << GetPhonMFCCProb(i);
    row.WriteTo(out);
  }
  return WriteResult(kWriter, {&out});
}

int AnalyzedAudio::SaveSylBadTraits(std::ostream& out) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveSylBadTraits";
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures | kNeedsPitch, {&out})) return -1;
  CsvRow row;
  const int syllables = GetNumOfSyllables();
  for (int i = 0; i < syllables; ++i) {
    row << GetSylIntensityConvex(i) << GetSylNumOfPitchSegments(i) << GetSylPitchGapTotal(i)
        << GetSylNumOfVoicedFrames(i) << (i + 1 == syllables ? 1 : 0);
    row.WriteTo(out);
  }
  return WriteResult(kWriter, {&out});
}

int AnalyzedAudio::SaveSylPauseBadTraits(std::ostream& out) {
  constexpr const char* kWriter = "AnalyzedAudio::SaveSylPauseBadTraits";
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures, {&out})) return -1;
  CsvRow row;
  for (int i = 1; i < GetNumOfSyllables(); ++i) {
    row << i << GetNumOfBadSpaces(i) << GetPauseMFCCProb(GetSyllableStartPosition(i));
    row.WriteTo(out);
  }
  return WriteResult(kWriter, {&out});
}

// ---- Printouts --------------------------------------------------------------------

int AnalyzedAudio::PrintAlignmentResult() {
  constexpr const char* kWriter = "AnalyzedAudio::PrintAlignmentResult";
  if (!CanWrite(kWriter, kNeedsAlignment | kNeedsMeasures, {})) return -1;
  std::string text = "----- AnalyzedAudio::PrintAlignmentResult() -----\n";
  auto number = [&text](double v) { AppendNumber(text, v); };
  auto integer = [&text](long long v) { AppendInteger(text, v); };
  // "name=[" followed by count items, each followed by a blank, and "]".
  auto list = [&](const char* name, int count, auto item) {
    text += name;
    text += "=[";
    for (int i = 0; i < count; ++i) {
      item(i);
      text += ' ';
    }
    text += "]\n";
  };
  const int syllables = GetNumOfSyllables();
  for (int i = 0; i < syllables; ++i) {
    if (ProbGoodSyllable(i) >= 1.0) continue;
    text += "// m_dProbOfGoodSyllable[";
    integer(i);
    text += "]=";
    number(ProbGoodSyllable(i));
    text += '\n';
  }
  text += "Phonemes =\t[" + std::string(GetPhonemes()) + "]\n";
  text += "SoundsLike=\t[" + std::string(GetSoundsLikePhonemes()) + "]\n";
  // The counts are lists of one item without the blank.
  auto count = [&](const char* name, int v) {
    text += name;
    text += "=[";
    integer(v);
    text += "]\n";
  };
  count("Number_of_Phonemes", GetNumOfPhonemes());
  count("Number_of_syllable", syllables);
  count("Number_of_word", GetNumOfWords());
  list("Syllable_start_position", syllables, [&](int i) { integer(GetSyllableStartPosition(i)); });
  list("Word_start_position", GetNumOfWords(), [&](int i) { integer(GetWordStartPosition(i)); });
  count("Number_of_samples", GetNumOfSamples());
  count("Audio_head_offset", GetUttStartSampleNum());
  count("Audio_tail_offset", GetUttEndSampleNum());
  list("Phoneme_position", GetNumOfPhonemes(), [&](int i) {
    integer(GetPhonemeStartSampleNum(i));
    text += ' ';
    integer(GetPhonemeEndSampleNum(i));
  });
  list("S_wave_y", prosody::kWaveYPoints, [&](int k) { integer(GetWaveY(k)); });
  list("S_pitch_contour", prosody::kContourPoints, [&](int k) { integer(GetPitchContour(k)); });
  list("S_volume_contour", prosody::kContourPoints,
       [&](int k) { integer(GetIntensityContour(k)); });
  pemu::DiagOutput() << text;
  return 0;
}

int AnalyzedAudio::CheckFramePhonStateProb(std::span<const char> phonemes,
                                           std::span<const int> frames) {
  const AlignResult& result = Result();
  const double* matrix = result.GetFrameStateProbs();
  if (!m_pPhonemeSet || !matrix) {
    pemu::DiagError() << "ERROR in AnalyzedAudio::CheckFramePhonStateProb(): no frame "
                         "probabilities.\n";
    return -1;
  }
  std::vector<int> symbols;  // indexes of the phonemes in the set
  for (char c : phonemes) {
    const int k = m_pPhonemeSet->GetPhonIndex(c);
    if (k < 0) {
      pemu::DiagError() << "Skipping phoneme [" << c << "]: not in the phoneme set.\n";
    } else {
      symbols.push_back(k);
    }
  }
  for (int f : frames) {
    if (f < 0 || f >= result.GetNumFrames()) {
      pemu::DiagError() << "Skipping frame [" << f << "]: not in the recording.\n";
      continue;
    }
    const double* row = result.GetFrameStateProbs(f);
    const double* largest = nullptr;
    for (int k : symbols) {
      for (int s = 0; s < 3; ++s) {
        if (!largest || row[3 * k + s] > *largest) largest = &row[3 * k + s];
      }
    }
    std::string text = "%% frame ";
    AppendInteger(text, f);
    text += " phone/stat-index state-prob: ";
    for (int k : symbols) {
      text += m_pPhonemeSet->GetSymbol(k);
      text += '/';
      AppendInteger(text, 3 * k);
      for (int s = 0; s < 3; ++s) {
        const bool mark = &row[3 * k + s] == largest;
        text += mark ? " *" : " ";
        AppendNumber(text, row[3 * k + s]);
        if (mark) text += '*';
      }
      text += ",  ";
    }
    pemu::DiagError() << text << ", array-addr=" << static_cast<const void*>(matrix) << "\n";
  }
  return 0;
}
