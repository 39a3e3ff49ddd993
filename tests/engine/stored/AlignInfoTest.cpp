/*
 * Tests the writer and the validator of the fixed-size alignment block. A block built by hand pins
 * down the byte layout; the writer is then given audio that is out of range, either by a
 * measurement that it saturates or by a structure that it must refuse. The validator gets blocks
 * that the writer made and that were then damaged in one place. Numbers in the block are
 * little-endian, and positions are kept in frames of 220 samples.
 */
#include "engine/stored/AlignInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "tests/engine/AlignInfoFixtures.h"
#include "tests/engine/FakeAlignedAudio.h"

namespace {

using Block = std::array<unsigned char, aligninfo::kSize>;

// The offset is a copy that moves on with each byte, so consecutive fields need one call per
// table.
void Put(Block& block, int offset, std::initializer_list<int> bytes) {
  for (int b : bytes) block[offset++] = static_cast<unsigned char>(b);
}

// The bytes of MandarinNihao(), worked out by hand from the block's layout.
Block GoldenNihaoBlock() {
  Block b{};
  // Low byte first: 0x5622 = 22050.
  Put(b, 0, {0x22, 0x56, 0x00, 0x00});                             // 22050 samples
  Put(b, 4, {5, 0, 2, 0, 2, 0, 2, 0});                             // counts
  Put(b, 12, {'n', 'i', 'h', 'a', 'o', 0});                        // phonemes
  // Sample positions are divided by 220 and truncated: 1000 / 220 = 4.5 is kept as 4.
  Put(b, 140, {4, 0, 15, 0, 27, 0, 40, 0, 50, 0});                 // starts 1000.. / 220
  Put(b, 396, {15, 0, 27, 0, 40, 0, 50, 0, 68, 0});                // ends
  Put(b, 652, {0, 0, 2, 0});                                       // syllable starts
  Put(b, 780, {0xB4, 0, 0xD2, 0});                                 // 180, 210 Hz
  Put(b, 908, {0x88, 0x13, 0x28, 0x23});                           // 5000, 9000 samples
  // IEEE single precision, low byte first: 1.5e6f is 0x49B71B00.
  Put(b, 1036, {0x00, 0x1B, 0xB7, 0x49, 0x50, 0xA9, 0xAB, 0x4B});  // 1.5e6f, 2.25e7f
  Put(b, 1292, {3, 0, 3, 0});                                      // third tones
  Put(b, 1420, {0, 0, 2, 0});                                      // word starts
  Put(b, 1548, {230, 0, 1});                                       // 29490, 127, 128 / 128
  // The last of the 100 wave entries; 255 / 128 truncates to 1.
  Put(b, 1548 + 99, {1});                                          // 255 / 128
  // The two contours of 128 bytes follow each other: pitch rises from 0 to 127, intensity falls
  // from 229 to 102.
  for (int k = 0; k < 128; ++k) {
    b[1648 + k] = static_cast<unsigned char>(k);
    b[1776 + k] = static_cast<unsigned char>(229 - k);
  }
  // Each syllable has five two-byte probabilities, so the second one starts 10 bytes on, at 1914.
  // Fractions are cut, not rounded: .849 becomes 84.
  Put(b, 1904, {0, 0, 5, 0, 10, 0, 84, 0, 0, 0});  // 0, .05, .1, .849, .001 x 100
  Put(b, 1914, {99, 0});                           // .999 x 100
  return b;
}

TEST(AlignInfoWriter, MatchesGoldenBlockByteForByte) {
  FakeAlignedAudio audio = MandarinNihao();
  Block block;
  block.fill(0xAA);  // the writer must clear what it does not set
  ASSERT_EQ(WriteAlignInfo(audio, block.data()), 0);
  const Block golden = GoldenNihaoBlock();
  // Comparing byte by byte reports the first offset that differs, which a comparison of whole
  // arrays would not.
  for (int i = 0; i < aligninfo::kSize; ++i) ASSERT_EQ(block[i], golden[i]) << "offset " << i;
}

TEST(AlignInfoWriter, KeepsTonesForMandarinOnly) {
  FakeAlignedAudio audio = MandarinNihao();
  audio.language = English;
  // The phonemes have to change with the language, since a symbol outside its set makes the writer
  // refuse the audio.
  audio.phonemes = "nihAO";
  Block block;
  ASSERT_EQ(WriteAlignInfo(audio, block.data()), 0);
  for (int i = aligninfo::kSyllableToneOrStress; i < aligninfo::kWordStart; ++i)
    EXPECT_EQ(block[i], 0);
  // The tone probabilities are the last table, so they run up to the end of the block.
  for (int i = aligninfo::kToneProb; i < aligninfo::kSize; ++i) EXPECT_EQ(block[i], 0);
}

TEST(AlignInfoWriter, SaturatesMeasurementsThatExceedTheirField) {
  FakeAlignedAudio audio = MandarinNihao();
  audio.syllableDuration = {40000, 0};
  audio.syllablePitch = {70000, 100};
  // 40000 / 128 = 312 exceeds a byte and becomes 255; the negative sample becomes 0.
  audio.waveY[0] = 40000;
  audio.waveY[1] = -1;
  audio.pitchContour[0] = 300;
  Block block;
  ASSERT_EQ(WriteAlignInfo(audio, block.data()), 0);
  const auto int16At = [&](int offset) {
    // The cast restores the sign, so a duration of 40000 that had wrapped would show as -25536
    // instead of 32767.
    return static_cast<int16_t>(block[offset] | block[offset + 1] << 8);
  };
  EXPECT_EQ(int16At(aligninfo::kSyllableDuration), 32767);
  EXPECT_EQ(int16At(aligninfo::kSyllablePitch), 32767);
  EXPECT_EQ(block[aligninfo::kWaveY], 255);
  EXPECT_EQ(block[aligninfo::kWaveY + 1], 0);
  EXPECT_EQ(block[aligninfo::kPitchContour], 255);
}

// An utterance the block cannot hold is refused, and the block left all zero
// so that no reader takes it for an alignment.
TEST(AlignInfoWriter, RefusesWhatTheBlockCannotHold) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one spoils a
    // fresh copy of the audio.
    void (*change)(FakeAlignedAudio&);
  } cases[] = {
      {"128 phonemes",
       [](FakeAlignedAudio& a) {
         // The phoneme field has 128 bytes including its terminator, so 127 symbols are the limit.
         // The position tables grow along, which leaves the count as the thing refused.
         a.phonemes.assign(128, 'a');
         a.phonemeStart.assign(128, 0);
         a.phonemeEnd.assign(128, 0);
       }},
      {"65 syllables", [](FakeAlignedAudio& a) { a.SetSyllableCount(65); }},
      {"65 words", [](FakeAlignedAudio& a) { a.wordStart.assign(65, 0); }},
      {"no words", [](FakeAlignedAudio& a) { a.wordStart.clear(); }},
      {"no phonemes", [](FakeAlignedAudio& a) { a.phonemes.clear(); }},
      {"phoneme string shorter than the count",
       [](FakeAlignedAudio& a) { a.phonemes = std::string("ni\0ao", 5); }},
      {"position beyond 32767 frames", [](FakeAlignedAudio& a) { a.phonemeEnd[4] = 32768 * 220; }},
      {"negative position", [](FakeAlignedAudio& a) { a.phonemeStart[0] = -220; }},
      {"symbol outside the language", [](FakeAlignedAudio& a) { a.phonemes[1] = 'I'; }},
      {"negative duration", [](FakeAlignedAudio& a) { a.syllableDuration[1] = -5; }},
      {"negative pitch", [](FakeAlignedAudio& a) { a.syllablePitch[0] = -1; }},
      {"NaN intensity", [](FakeAlignedAudio& a) { a.syllableIntensity[1] = std::nan(""); }},
      {"infinite intensity",
       [](FakeAlignedAudio& a) { a.syllableIntensity[0] = HUGE_VAL; }},
      {"word not at a syllable start", [](FakeAlignedAudio& a) { a.wordStart[1] = 3; }},
      {"syllables out of order",
       [](FakeAlignedAudio& a) {
         a.syllableStart = {2, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAlignedAudio audio = MandarinNihao();
    c.change(audio);
    Block block;
    // The filler makes the difference between a cleared block and an untouched one visible.
    block.fill(0xAA);
    EXPECT_EQ(WriteAlignInfo(audio, block.data()), -1);
    EXPECT_EQ(block, Block{});
  }
}

// Each broken invariant on its own makes a valid block invalid.
TEST(AlignInfoValidation, RejectsEachBrokenInvariant) {
  FakeAlignedAudio audio = MandarinNihao();
  Block valid;
  ASSERT_EQ(WriteAlignInfo(audio, valid.data()), 0);
  // Confirms the starting point, so that each rejection below is due to the damaged bytes.
  ASSERT_TRUE(IsValidAlignInfo(valid.data(), Mandarin));

  using namespace aligninfo;
  // Bytes are low first: {0xFF, 0xFF} is -1 and {0x00, 0x80} is -32768. Position tables take two
  // bytes per entry, so kPhonemeStart + 8 is phoneme 4, whose start of 69 lies after its end at
  // 68. A tone row takes 10 bytes, which puts kToneProb + 12 in the second syllable.
  struct Case {
    const char* name;
    int offset;
    std::vector<int> bytes;
  } cases[] = {
      {"phoneme count 0", kNumPhonemes, {0, 0}},
      {"phoneme count -1", kNumPhonemes, {0xFF, 0xFF}},
      {"phoneme count 128", kNumPhonemes, {128, 0}},
      {"phoneme count below the string", kNumPhonemes, {4, 0}},
      {"phoneme count above the string", kNumPhonemes, {6, 0}},
      {"syllable count 0", kNumSyllables, {0, 0}},
      {"syllable count 65", kNumSyllables, {65, 0}},
      {"syllable count -32768", kNumSyllables, {0x00, 0x80}},
      {"word count 0", kNumWords, {0, 0}},
      {"word count 65", kNumWords, {65, 0}},
      {"unknown symbol", kPhonemes + 2, {'$'}},
      {"phoneme start after its end", kPhonemeStart + 8, {69, 0}},
      {"phoneme starts descending", kPhonemeStart + 2, {3, 0}},
      {"phoneme ends descending", kPhonemeEnd, {30, 0}},
      {"negative phoneme start", kPhonemeStart, {0xFF, 0xFF}},
      {"syllable start repeated", kSyllableStart + 2, {0, 0}},
      {"syllable start past the phonemes", kSyllableStart + 2, {5, 0}},
      {"negative syllable start", kSyllableStart, {0xFF, 0xFF}},
      {"word start between syllables", kWordStart + 2, {1, 0}},
      {"word start past the phonemes", kWordStart + 2, {9, 0}},
      {"word starts repeated", kWordStart + 2, {0, 0}},
      {"negative sample count", kNumSamples + 3, {0x80}},
      {"negative pitch-segment count", kNumPitchSegments, {0xFF, 0xFF}},
      {"negative tone probability", kToneProb + 12, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches its own copy, so damage does not add up.
    Block block = valid;
    for (size_t i = 0; i < c.bytes.size(); ++i)
      block[c.offset + i] = static_cast<unsigned char>(c.bytes[i]);
    EXPECT_FALSE(IsValidAlignInfo(block.data(), Mandarin));
  }

  Block noNul = valid;
  for (int i = 0; i < kPhonemesSize; ++i) noNul[kPhonemes + i] = 'a';
  // 127 is within the limit, which leaves the missing terminator as the flaw: all 128 bytes hold a
  // valid symbol.
  noNul[kNumPhonemes] = 127;
  EXPECT_FALSE(IsValidAlignInfo(noNul.data(), Mandarin));

  // Mandarin's '(' is no English symbol; a language without a set is refused.
  Block mandarinOnly = valid;
  mandarinOnly[kPhonemes + 1] = '(';
  EXPECT_TRUE(IsValidAlignInfo(mandarinOnly.data(), Mandarin));
  EXPECT_FALSE(IsValidAlignInfo(mandarinOnly.data(), English));
  EXPECT_FALSE(IsValidAlignInfo(valid.data(), static_cast<LanguageType>(4)));
  EXPECT_FALSE(IsValidAlignInfo(nullptr, Mandarin));
}

}  // namespace
