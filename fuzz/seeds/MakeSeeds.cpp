// Writes the seeds of the fuzz targets with the project's own writers:
// sentence files with a stored alignment (the align-info writer and the
// sentence-file encoder), a sentence package (the tool's encoder), model
// files (the model writer), WAV files (CWave::Save), an MP3 file (the MP3
// conversion) and sentence texts. fuzz/make-seeds.sh adds what comes from
// outside programs and files.
//
//   fuzz_seeds <folder>   writes <folder>/<target>/<seed>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/Wave.h"
#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerConv2D.h"
#include "engine/nnet/LayerDense.h"
#include "engine/nnet/LayerDropout.h"
#include "engine/nnet/LayerFlatten.h"
#include "engine/nnet/LayerMaxPooling.h"
#include "engine/stored/AlignInfo.h"
#include "platform/base/Text.h"
#include "platform/zwv5/SentenceFile.h"
#include "platform/zwv5/ZWV5.h"
#include "tests/engine/AlignInfoFixtures.h"
#include "tools/zwvtool/SentencePackFile.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// The parent folder is made first because an ofstream creates the file but not the folders above
// it. An existing seed of the same name is replaced.
void Write(const fs::path& path, const void* data, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void Write(const fs::path& path, const Bytes& bytes) { Write(path, bytes.data(), bytes.size()); }
void Write(const fs::path& path, const std::string& text) { Write(path, text.data(), text.size()); }

// Gives n samples of a sine at the 22050 Hz rate. The peak of 8000 stays well inside int16_t, so
// the cast cannot overflow. 2205 samples at 440 Hz are 0.1 s, or 44 full periods.
std::vector<int16_t> Tone(size_t n, double hz) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 22050));
  return s;
}

Bytes SentenceFile(FakeAlignedAudio tutor, int32_t l2Type, uint8_t version) {
  zwv5::SentenceFileContents c;
  c.version = version;
  c.l2Type = l2Type;
  c.teacherId = L"T-01";
  c.sentence = tutor.sentence;
  c.date = 20240131;
  c.samples = Tone(64, 220);
  // Versions below the limit leave alignInfo empty. For the others the block is sized before the
  // call, since WriteAlignInfo gets only a bare pointer and no length.
  if (version >= zwv5::kFirstVersionWithAlignInfo) {
    c.alignInfo.resize(aligninfo::kSize);
    WriteAlignInfo(tutor, c.alignInfo.data());
  }
  return zwv5::EncodeSentenceFile(c);
}

void WriteSentences(const fs::path& dir) {
  // These two are kept in variables because the package below embeds the same encoded bytes that
  // are written as single files.
  const Bytes nihao = SentenceFile(MandarinNihao(), ZWVFile::L2Mandarin, 5);
  const Bytes english = SentenceFile(EnglishFourSyllables(), ZWVFile::L2English, 6);
  Write(dir / "sentence_file" / "nihao.vda", nihao);
  Write(dir / "sentence_file" / "english.vda", english);
  Write(dir / "sentence_file" / "version4.vda", SentenceFile(EnglishFourSyllables(), 0, 4));

  zwvtool::SentencePack pack;
  pack.secondCount = 3;
  // The two index lists together name 0, 1 and 2 once each, in step with the secondCount of 3;
  // change them together.
  pack.entries = {{nihao, {0, 2}}, {english, {1}}};
  Write(dir / "sentence_package" / "two.vdas", zwvtool::EncodeSentencePack(pack));
}

// The values follow a sine, not a straight line, and stay between -1 and 1. Counting from i + 1
// keeps the first one off zero: sin(0.37) is about 0.36. With no randomness, each run yields the
// same weights.
std::vector<double> Ramp(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.37 * static_cast<double>(i + 1));
  return v;
}

// Takes ownership of the layers and hands them to the model in vector order, which is therefore
// the order of the network.
void WriteModel(const fs::path& path, std::vector<std::unique_ptr<keras::Layer>> layers) {
  KerasModel model;
  model.set_version(7);
  for (auto& layer : layers) model.add_layer(std::move(layer));
  Write(path, model.save_binary_data());
}

void WriteModels(const fs::path& dir) {
  using namespace keras;
  std::vector<std::unique_ptr<Layer>> dense;
  // Vector lengths must fit the layer sizes: 16 x 8 = 128 weights and 8 biases here, then 8 x 2 =
  // 16 and 2 in the last layer, whose 8 inputs are this layer's outputs.
  dense.push_back(std::make_unique<LayerDense>('r', 16, 8, Ramp(128), Ramp(8)));
  dense.push_back(std::make_unique<LayerDropout>());
  dense.push_back(std::make_unique<LayerDense>('x', 8, 2, Ramp(16), Ramp(2)));
  WriteModel(dir / "model_file" / "dense.mdl", std::move(dense));

  std::vector<std::unique_ptr<Layer>> every;
  // The sizes chain from layer to layer: 3 x 3 x 2 x 2 = 36 weights here, 4 x 4 x 2 into the
  // pooling, 2 x 2 x 2 out of it, and 8 flat values into a dense layer with 8 x 3 = 24 weights.
  every.push_back(std::make_unique<LayerConv2D>('t', 4, 4, 2, 3, 3, 2, Ramp(36), Ramp(2)));
  every.push_back(std::make_unique<LayerMaxPooling>(4, 4, 2, 2, 2));
  every.push_back(std::make_unique<LayerFlatten>(2, 2, 2));
  every.push_back(std::make_unique<LayerDropout>());
  every.push_back(std::make_unique<LayerDense>('g', 8, 3, Ramp(24), Ramp(3)));
  WriteModel(dir / "model_file" / "every.mdl", std::move(every));
}

void WriteSounds(const fs::path& dir) {
  const std::vector<int16_t> tone = Tone(2205, 440);
  CWave wave;
  // The size is in bytes, two per sample, so 2205 samples give 4410. The vector stays alive until
  // both saves are done.
  wave.SetBuffer(reinterpret_cast<BYTE*>(const_cast<int16_t*>(tone.data())), 2 * tone.size(), true);
  for (const char* target : {"wave", "wav_chunks"}) {
    // Save gets the path directly and bypasses Write, so the folder has to be made here.
    fs::create_directories(dir / target);
    wave.Save(pemu::Utf8ToWide((dir / target / "tone.wav").string()));
  }
  // The MP3 of a longer take, through the conversion the program uploads with.
  const fs::path wav = dir / "take.wav";
  const std::vector<int16_t> take = Tone(4410, 300);
  CWave longer;
  longer.SetBuffer(reinterpret_cast<BYTE*>(const_cast<int16_t*>(take.data())), 2 * take.size(), true);
  // The conversion takes file names, so the take must be on disk first. It sits in the root folder
  // and is removed afterwards, leaving only the MP3 as a seed.
  longer.Save(pemu::Utf8ToWide(wav.string()));
  fs::create_directories(dir / "mp3");
  ConvertWavToMP3(wav.c_str(), (dir / "mp3" / "take.mp3").c_str());
  fs::remove(wav);
}

void WriteTexts(const fs::path& dir) {
  const char* texts[] = {
      "I have 2,500 apples.",
      "3.14 and 1.2.3 and 1..2",
      "|1 2 ? 2 10 0 2 helo|HELLO world",
      "Read |3 12 apples| don't rock",
      "\xe4\xbd\xa0\xe5\xa5\xbd\xe3\x80\x82",                // 你好。
      "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf",  // こんにちは
  };
  int n = 0;
  // Files are numbered text0 to text5 by position, so a text inserted in the middle renames those
  // after it.
  for (const char* text : texts) Write(dir / "sentence_parser" / ("text" + std::to_string(n++)), std::string(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  WriteSentences(dir);
  WriteModels(dir);
  WriteSounds(dir);
  WriteTexts(dir);
  return 0;
}
