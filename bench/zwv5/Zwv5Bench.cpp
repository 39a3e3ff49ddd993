// Loading a tutor sentence the ways the program does: a 10 s sentence file
// with its stored alignment, and a 10 s MP3 file; and the MP3 conversion of a
// 10 s take.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/stored/AlignInfo.h"
#include "engine/stored/SavedAlignedAudio.h"
#include "platform/base/LittleEndian.h"
#include "platform/base/SampleRate.h"
#include "platform/zwv5/SentenceFile.h"
#include "platform/zwv5/ZWV5.h"

namespace {

constexpr int kRate = pemu::kSampleRate;
constexpr int kSeconds = 10;

// A gliding tone with a little noise, so the encoder has work to do.
std::vector<int16_t> TestSignal(int channels) {
  // Samples are interleaved, so the size is frames times channels, while the loop below counts
  // frames.
  std::vector<int16_t> s(static_cast<size_t>(kRate) * kSeconds * channels);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < s.size() / channels; ++i) {
    // The frequency swings between 100 and 300 Hz once a second. Adding each step to phase, rather
    // than multiplying a changing frequency by the time, keeps the wave free of jumps.
    phase += 2 * M_PI * (200.0 + 100.0 * std::sin(i * 2 * M_PI / kRate)) / kRate;
    // The fixed seed and the unsigned wrap-around give the same noise on every run, so timings
    // stay comparable.
    noise = noise * 1664525u + 1013904223u;
    // The top ten bits give 0 to 1023, shifted to -512 to 511. With the tone's 8000 the peak stays
    // near 8500, well inside 16 bits.
    const double v = 8000 * std::sin(phase) + static_cast<int>(noise >> 22) - 512;
    for (int c = 0; c < channels; ++c) s[i * channels + c] = static_cast<int16_t>(v);
  }
  return s;
}

// The process id keeps two runs on one machine from overwriting each other's files. Callers delete
// what they create.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("zwv5-bench-" + std::to_string(getpid()) + "-" + name))
      .string();
}

void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int channels) {
  std::vector<unsigned char> header(44);
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::copy_n("RIFF", 4, header.begin());
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes, plus the samples.
  le::WriteUint32(&header[4], 36 + data);
  std::copy_n("WAVEfmt ", 8, header.begin() + 8);
  le::WriteUint32(&header[16], 16);
  le::WriteUint16(&header[20], 1);
  le::WriteUint16(&header[22], static_cast<uint16_t>(channels));
  le::WriteUint32(&header[24], kRate);
  // Two bytes a sample for each channel: a stereo frame takes 4 bytes, and the byte rate is that
  // times kRate.
  le::WriteUint32(&header[28], kRate * 2 * channels);
  le::WriteUint16(&header[32], static_cast<uint16_t>(2 * channels));
  le::WriteUint16(&header[34], 16);
  std::copy_n("data", 4, header.begin() + 36);
  le::WriteUint32(&header[40], data);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  // Going through WriteInt16 sample by sample makes the file little-endian whatever the host's
  // byte order.
  for (int16_t s : samples) {
    unsigned char b[2];
    le::WriteInt16(b, s);
    out.write(reinterpret_cast<const char*>(b), 2);
  }
}

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The vector starts zeroed, so whatever is not set here reads as 0. The three counts must match
// the loops that fill the tables below.
std::vector<unsigned char> TutorBlock() {
  // Twelve syllables of two phonemes, one word per three syllables.
  std::vector<unsigned char> block(aligninfo::kSize);
  le::WriteInt32(&block[aligninfo::kNumSamples], kRate * kSeconds);
  le::WriteInt16(&block[aligninfo::kNumPhonemes], 24);
  le::WriteInt16(&block[aligninfo::kNumSyllables], 12);
  le::WriteInt16(&block[aligninfo::kNumWords], 4);
  for (int i = 0; i < 24; ++i) {
    block[aligninfo::kPhonemes + i] = i % 2 ? 'a' : 'b';
    // Phonemes abut, each ending where the next begins: 0 to 40, 40 to 80, up to 960 for the last.
    le::WriteInt16(&block[aligninfo::kPhonemeStart + 2 * i], static_cast<int16_t>(40 * i));
    le::WriteInt16(&block[aligninfo::kPhonemeEnd + 2 * i], static_cast<int16_t>(40 * i + 40));
  }
  for (int i = 0; i < 12; ++i)
    le::WriteInt16(&block[aligninfo::kSyllableStart + 2 * i], static_cast<int16_t>(2 * i));
  // Word starts are counted in phonemes, not syllables: three syllables of two phonemes make 6,
  // giving 0, 6, 12 and 18.
  for (int i = 0; i < 4; ++i)
    le::WriteInt16(&block[aligninfo::kWordStart + 2 * i], static_cast<int16_t>(6 * i));
  return block;
}

// Times one loader on a file image held in memory, so the disk plays no part. Each pass opens its
// own stream and builds a new record, so no pass starts from an earlier one's state.
template <typename Load>
void LoadFromMemory(benchmark::State& state, std::vector<unsigned char>& bytes, Load load) {
  for (auto _ : state) {
    std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    ZWVFile record;
    if (load(record, file) != ZWV_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(record.GetSamples());
    std::fclose(file);
  }
  // Throughput is in bytes of the encoded file, not of the decoded samples.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}

void BM_LoadSentenceFileWithTutor10s(benchmark::State& state) {
  zwv5::SentenceFileContents c;
  c.sentence = L"The quick brown fox jumps over the lazy dog.";
  c.samples = TestSignal(1);
  c.alignInfo = TutorBlock();
  // Encoded once, before the loop, so only loading is timed.
  auto bytes = zwv5::EncodeSentenceFile(c);
  for (auto _ : state) {
    std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    ZWVFile record;
    SavedAlignedAudio tutor(Mandarin);
    // The order matters: the tutor is built from the record, so it is tried only once the file has
    // loaded.
    if (record.LoadFromZWVFile(file) != ZWV_OK || tutor.LoadFromZWV(&record) != 0) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(tutor.GetWordPitch(0));
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_LoadSentenceFileWithTutor10s)->Unit(benchmark::kMicrosecond);

// Arg: channels of the source (2: mpg123 also mixes down).
void BM_LoadMp3_10s(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::string wav = TempPath("in.wav"), mp3 = TempPath("in.mp3");
  WriteWav(wav, TestSignal(channels), channels);
  if (ConvertWavToMP3(wav.c_str(), mp3.c_str()) != 0) state.SkipWithError("encode failed");
  // The MP3 is taken into memory before both temporary files go, all ahead of the timed loop.
  auto bytes = ReadAll(mp3);
  std::remove(wav.c_str());
  std::remove(mp3.c_str());
  LoadFromMemory(state, bytes, [](ZWVFile& r, std::FILE* f) { return r.LoadFromMP3File(f); });
}
BENCHMARK(BM_LoadMp3_10s)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ConvertWavToMP3_10s(benchmark::State& state) {
  const std::string wav = TempPath("take.wav"), mp3 = TempPath("take.mp3");
  WriteWav(wav, TestSignal(1), 1);
  // Each pass reads the same WAV and rewrites the same MP3, so the time includes file access as
  // well as encoding.
  for (auto _ : state) {
    if (ConvertWavToMP3(wav.c_str(), mp3.c_str()) != 0) state.SkipWithError("encode failed");
  }
  std::remove(wav.c_str());
  std::remove(mp3.c_str());
}
BENCHMARK(BM_ConvertWavToMP3_10s)->Unit(benchmark::kMillisecond);

}  // namespace
