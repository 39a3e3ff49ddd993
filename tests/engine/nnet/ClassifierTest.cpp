/*
 * Checks how model files are loaded into the engine's eight classifiers and how those classifiers
 * evaluate their input. The tests write small one-layer models with known weights into a scratch
 * folder, load them through EngineClassifiers by type number, and compare versions, messages and
 * probabilities with values worked out by hand. A load must reach only the classifier of its type,
 * and a model of the wrong shape must leave that classifier without a model. Calls that are
 * refused must leave the output arrays untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/nnet/EngineClassifiers.h"
#include "engine/nnet/LayerDense.h"
#include "engine/nnet/LayerDropout.h"
#include "platform/base/Diagnostics.h"
#include "tests/support/ScratchFolder.h"

namespace {

// The order here defines the slot numbers that the tests use: 0 to 2 frame classifiers, 3 tone, 4
// goodness, 5 to 7 phoneme classifiers, the languages in the order English, Mandarin, Japanese.
std::vector<bool> Loaded(EngineClassifiers& c) {
  return {c.GetFrameClassifier(English)->IsLoaded(),
          c.GetFrameClassifier(Mandarin)->IsLoaded(),
          c.GetFrameClassifier(Japanese)->IsLoaded(),
          c.GetToneClassifier().IsLoaded(),
          c.GetUGClassifier().IsLoaded(),
          c.GetPhonClassifier(English)->IsLoaded(),
          c.GetPhonClassifier(Mandarin)->IsLoaded(),
          c.GetPhonClassifier(Japanese)->IsLoaded()};
}

// Model files are written into a folder of the test's own.
class Classifiers : public testing::Test {
 protected:
  std::string TempPath(const std::string& name) const { return m_folder.path() + name; }

  // A one-layer dense model file: output i = act(sum_j x[j] * (j + 1) / inputs / 64 + bias).
  std::string WriteDenseModel(const std::string& name, int version, int inputs, int outputs,
                              char activation = 'x', double bias = 0.0, bool leadingDropout = false) {
    std::vector<double> weights(static_cast<size_t>(inputs) * outputs);
    for (int j = 0; j < inputs; ++j) {
      // The weights are stored input by input. They depend only on the output, so an input of all
      // ones gives output i the value (i + 1) / 64 plus the bias before activation: 1/64 for
      // output 0, 2/64 for output 1. Dividing by the input count keeps this the same for each
      // model size.
      for (int i = 0; i < outputs; ++i) weights[j * outputs + i] = (i + 1) * 0.015625 / inputs;
    }
    KerasModel model;
    model.set_version(version);
    // Puts a layer without input sizes of its own in front of the dense one, for the test that a
    // model must not begin that way.
    if (leadingDropout) model.add_layer(std::make_unique<keras::LayerDropout>());
    EXPECT_EQ(model.add_layer(std::make_unique<keras::LayerDense>(
                  activation, inputs, outputs, weights, std::vector<double>(outputs, bias))),
              0);
    const std::string path = TempPath(name);
    EXPECT_EQ(model.save_binary_weights(path), 0);
    return path;
  }

 private:
  ScratchFolder m_folder;
};

TEST_F(Classifiers, LoadModelFileFillsOnlyTheClassifierOfItsType) {
  // Each type has fixed sizes: 195 inputs for frames, 68 for tones, 16 for goodness and 624 for
  // phonemes, with an output count that depends on the language for frames and phonemes. The slot
  // is the position in the list from Loaded.
  const struct {
    int type, inputs, outputs, slot;
    const char* tag;
  } cases[] = {{0, 195, 111, 0, "FC"}, {1, 195, 99, 1, "FC"}, {2, 195, 78, 2, "FC"},
               {3, 68, 5, 3, "TC"},    {4, 16, 2, 4, "UGC"},  {8, 624, 37, 5, "PC"},
               {9, 624, 33, 6, "PC"},  {10, 624, 26, 7, "PC"}};
  for (const auto& c : cases) {
    // A new set for each case, so that any slot filled afterwards was filled by this one load.
    EngineClassifiers classifiers;
    const std::string path =
        WriteDenseModel(std::to_string(c.type), 100 + c.type, c.inputs, c.outputs);
    pemu::DiagCapture capture;
    // A successful load returns the version stored in the file. Using 100 plus the type gives each
    // case its own number, so a mixed-up result would show.
    EXPECT_EQ(classifiers.LoadModelFile(path, c.type), 100 + c.type) << c.type;
    EXPECT_EQ(capture.error(), std::string(c.tag) + " Model loaded: [" + path + "];\tVersion = [" +
                                   std::to_string(100 + c.type) + "]\n");
    std::vector<bool> expected(8, false);
    expected[c.slot] = true;
    EXPECT_EQ(Loaded(classifiers), expected) << c.type;
  }
}

TEST_F(Classifiers, TypesWithoutAClassifierTouchNothing) {
  EngineClassifiers classifiers;
  // A file that would suit the English frame classifier, so only the type number can be the reason
  // for the refusals below.
  const std::string frame = WriteDenseModel("frame", 3, 195, 111);
  ASSERT_EQ(classifiers.LoadModelFile(frame, FrameClassifierEnglish), 3);
  for (int type : {5, 6, 7, 11, -1}) {
    pemu::DiagCapture capture;
    EXPECT_EQ(classifiers.LoadModelFile(frame, type), -1) << type;
    // An unknown type is turned down silently: neither output nor error text is written.
    EXPECT_EQ(capture.text(), "") << type;
  }
  std::vector<bool> expected(8, false);
  expected[0] = true;
  EXPECT_EQ(Loaded(classifiers), expected);
  // The model loaded before the refused calls is still there, with its version.
  EXPECT_EQ(classifiers.GetFrameClassifier(English)->GetVersion(), 3);
}

TEST_F(Classifiers, FrameClassifierRejectsModelsOfTheWrongSize) {
  const struct {
    std::string what;
    int inputs, outputs;
    bool leadingDropout;
    std::string message;
  } cases[] = {
      {"194 inputs", 194, 111, false,
       "Error in DLFrameClassifier::LoadFromFile(), incorrect size of input columns!\n194\n"},
      {"the Mandarin output count", 195, 99, false,
       "Error in DLFrameClassifier::LoadFromFile(), incorrect size of output units!\n99\n"},
      {"a dropout layer first", 195, 111, true,
       "ERROR in DLFrameClassifier::DLFrameClassifier(), m_KerasModel.get_input_rows() != 1\n"},
  };
  for (const auto& c : cases) {
    EngineClassifiers classifiers;
    DLFrameClassifier& fc = *classifiers.GetFrameClassifier(English);
    // With a good model in place first, the checks below show that a failed load also removes the
    // old model instead of leaving it in use.
    ASSERT_EQ(fc.LoadFromFile(WriteDenseModel("good", 1, 195, 111)), 1);  // replaced below
    const std::string path =
        WriteDenseModel("bad", 9, c.inputs, c.outputs, 'x', 0.0, c.leadingDropout);
    pemu::DiagCapture capture;
    EXPECT_EQ(classifiers.LoadModelFile(path, FrameClassifierEnglish), -1) << c.what;
    EXPECT_NE(capture.error().find(c.message), std::string::npos)
        << c.what << ": " << capture.error();
    EXPECT_FALSE(fc.IsLoaded()) << c.what;
    EXPECT_EQ(fc.GetVersion(), -1);
    // Nothing is evaluated on a rejected model.
    std::vector<float> in(195, 1.0f);
    // The value -5 can be no probability, so any write to the array would be noticed.
    std::vector<double> out(111, -5.0);
    capture.Clear();
    EXPECT_EQ(fc.ClassifyFrame(in.data(), 195, out.data(), 111), -1);
    EXPECT_EQ(capture.error(), "ERROR in FrameClassifier::ClassifyFrame(), no model loaded.\n");
    EXPECT_EQ(out, std::vector<double>(111, -5.0));
  }
}

// The first layer is judged on its sizes, before any layer is allocated or
// read further: a file whose later layer is broken reports only the input.
TEST_F(Classifiers, FirstLayerIsCheckedBeforeTheRestIsRead) {
  KerasModel model;
  model.set_version(2);
  ASSERT_EQ(model.add_layer(std::make_unique<keras::LayerDense>(
                'r', 194, 111, std::vector<double>(194 * 111), std::vector<double>(111))),
            0);
  std::string bytes = model.save_binary_data();
  bytes[4] = 2;  // a second layer follows, broken at its first marker
  // The explicit lengths keep the zero bytes, which would otherwise end the strings early. The two
  // sizes are 0x6f = 111, matching the 111 outputs of the first layer, so the sizes are not what
  // breaks the second layer.
  bytes += std::string("\1\0\0\0Dr", 6) + std::string("\x6f\0\0\0\x6f\0\0\0", 8) + "|";
  const std::string path = TempPath("broken.mdl");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded.
  std::ofstream(path, std::ios::binary) << bytes;
  EngineClassifiers classifiers;
  pemu::DiagCapture capture;
  EXPECT_EQ(classifiers.LoadModelFile(path, FrameClassifierEnglish), -1);
  EXPECT_EQ(capture.error(),
            "Error in DLFrameClassifier::LoadFromFile(), incorrect size of input columns!\n194\n");
  EXPECT_FALSE(classifiers.GetFrameClassifier(English)->IsLoaded());
  // Nothing of the file stays behind: the model has no layers, not a first one of the wrong size.
  EXPECT_EQ(classifiers.GetFrameClassifier(English)->GetModel().get_layer_count(), 0);
}

TEST_F(Classifiers, UnreadableFilesAreReportedPerClassifier) {
  EngineClassifiers classifiers;
  const std::string missing = TempPath("missing.mdl");
  pemu::DiagCapture capture;
  EXPECT_EQ(classifiers.LoadModelFile(missing, FrameClassifierMandarin), -1);
  // The frame classifier adds a line of its own to the reader's message, while the tone classifier
  // below leaves it at the reader's.
  EXPECT_EQ(capture.error(), "*** Error: Cannot load Keras Model file <" + missing +
                                 ">\nERROR! Cannot load model file [" + missing + "]\n");
  capture.Clear();
  EXPECT_EQ(classifiers.LoadModelFile(missing, ToneClassifierMandarin), -1);
  EXPECT_EQ(capture.error(), "*** Error: Cannot load Keras Model file <" + missing + ">\n");
  EXPECT_EQ(Loaded(classifiers), std::vector<bool>(8, false));
}

TEST_F(Classifiers, ToneAndGoodnessCheckTheirColumns) {
  EngineClassifiers classifiers;
  pemu::DiagCapture capture;
  // One input column too few, 67 for 68. The next cases have one output too few for tones and one
  // input too few for goodness; each must leave its classifier unloaded.
  EXPECT_EQ(classifiers.LoadModelFile(WriteDenseModel("tone67", 4, 67, 5), ToneClassifierMandarin),
            -1);
  EXPECT_EQ(
      capture.error(),
      "Error in DLGXToneClassifier::DLGXToneClassifier(), incorrect size of inpute columns!\n67\n");
  capture.Clear();
  EXPECT_EQ(classifiers.LoadModelFile(WriteDenseModel("tone4", 4, 68, 4), ToneClassifierMandarin),
            -1);
  EXPECT_NE(capture.error().find("incorrect size of output units!\n4\n"), std::string::npos);
  capture.Clear();
  EXPECT_EQ(classifiers.LoadModelFile(WriteDenseModel("ug15", 4, 15, 2), UtteranceGoodness), -1);
  EXPECT_EQ(capture.error(),
            "Error in UGClassifier::LoadFromFile(), incorrect size of inpute columns!\n");
  EXPECT_EQ(Loaded(classifiers), std::vector<bool>(8, false));
}

TEST_F(Classifiers, FrameProbabilitiesAreFlooredAtOneMillionth) {
  // relu of a negative bias gives 0 for every state.
  EngineClassifiers classifiers;
  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("zero", 2, 195, 78, 'r', -1.0),
                                      FrameClassifierJapanese),
            2);
  // Set number 10 leads to the Japanese classifier loaded above, as 7 leads to the Mandarin ones
  // in the next test.
  DLFrameClassifier& fc = *classifiers.GetFrameClassifierForSet(10);
  std::vector<float> in(195, 0.0f);
  std::vector<double> out(78);
  ASSERT_EQ(fc.ClassifyFrame(in.data(), 195, out.data(), 78), 0);
  // The input is zero and the bias -1, so relu gives 0 and the floor raises it to 1e-6. The values
  // are not scaled afterwards, so the 78 outputs do not add up to 1.
  EXPECT_EQ(out, std::vector<double>(78, 1e-6));
}

TEST_F(Classifiers, ClassifyChecksCountsAndGivesTheModelsOutput) {
  EngineClassifiers classifiers;
  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("fc", 1, 195, 99), FrameClassifierMandarin),
            1);
  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("pc", 1, 624, 33), PhonClassifierMandarin),
            1);
  DLFrameClassifier& fc = *classifiers.GetFrameClassifierForSet(7);
  DLPhonClassifier& pc = *classifiers.GetPhonClassifierForSet(7);
  // Long enough for a phoneme; the frame classifier reads only the first 195 values. The output
  // array is likewise sized for the larger count, 99.
  std::vector<float> in(624, 1.0f);
  std::vector<double> out(99, -5.0);
  pemu::DiagCapture capture;
  EXPECT_EQ(fc.ClassifyFrame(in.data(), 194, out.data(), 99), -1);
  EXPECT_EQ(fc.ClassifyFrame(in.data(), 195, out.data(), 98), -1);
  // The count of 625 is more than the array holds, so it has to be refused before any input is
  // read.
  EXPECT_EQ(pc.ClassifyPhon(in.data(), 625, out.data(), 33), -1);
  EXPECT_EQ(pc.ClassifyPhon(in.data(), 624, out.data(), 34), -1);
  EXPECT_EQ(capture.error(),
            "ERROR in FrameClassifier::ClassifyFrame(), incorrect size of input array.\n"
            "ERROR in FrameClassifier::ClassifyFrame(), incorrect size of output array.\n"
            "ERROR in PhonClassifier::ClassifyPhon(), incorrect size of input array.\n"
            "ERROR in PhonClassifier::ClassifyPhon(), incorrect size of output array.\n");
  EXPECT_EQ(out, std::vector<double>(99, -5.0));

  // Output i has weight (i + 1) / 64 on the mean input: softmax rises with i.
  ASSERT_EQ(fc.ClassifyFrame(in.data(), 195, out.data(), 99), 0);
  double sum = 0.0;
  for (int i = 0; i < 99; ++i) sum += out[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  // Neighbouring outputs differ by 1/64 before softmax, so their ratio is e^(1/64), about 1.0157,
  // whatever the number of outputs.
  EXPECT_NEAR(out[1] / out[0], std::exp(0.015625), 1e-6);
  ASSERT_EQ(pc.ClassifyPhon(in.data(), 624, out.data(), 33), 0);
  EXPECT_NEAR(out[32] / out[31], std::exp(0.015625), 1e-6);
  // An unknown set number or language gives null, so callers must check before using the pointer.
  EXPECT_EQ(classifiers.GetFrameClassifierForSet(12), nullptr);
  EXPECT_EQ(classifiers.GetPhonClassifier(static_cast<LanguageType>(4)), nullptr);
}

// A block of phonemes is refused where one phoneme would be, and gives row
// by row what each phoneme gives alone, up to rounding (the frame scoring
// tests compare blocks of frames in every shape a block takes).
TEST_F(Classifiers, PhonemeBlocksGiveThePhonemeByPhonemeProbabilities) {
  EngineClassifiers classifiers;
  DLPhonClassifier& pc = *classifiers.GetPhonClassifier(Mandarin);
  constexpr int kPhonemes = 45;
  std::vector<float> in(static_cast<size_t>(kPhonemes) * 624);
  // A repeating pattern of values from 0 to about 10 that makes the rows differ: row 0 starts with
  // 0, row 1 with (624 * 7919) % 613 = 63, divided by 61.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7919) % 613) / 61.0f;
  std::vector<double> block(kPhonemes * 33, -5.0);
  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("pc", 1, 624, 33), PhonClassifierMandarin),
            1);
  pemu::DiagCapture capture;
  // The Japanese classifier has no model, so the call is refused although its output count of 33
  // would not fit either; the missing model is reported first.
  EXPECT_EQ(classifiers.GetPhonClassifier(Japanese)->ClassifyPhons(in.data(), kPhonemes, 624,
                                                                    block.data(), 33),
            -1);
  EXPECT_EQ(pc.ClassifyPhons(in.data(), kPhonemes, 623, block.data(), 33), -1);
  EXPECT_EQ(pc.ClassifyPhons(in.data(), kPhonemes, 624, block.data(), 32), -1);
  EXPECT_EQ(capture.error(),
            "ERROR in PhonClassifier::ClassifyPhons(), no model loaded.\n"
            "ERROR in PhonClassifier::ClassifyPhons(), incorrect size of input array.\n"
            "ERROR in PhonClassifier::ClassifyPhons(), incorrect size of output array.\n");
  EXPECT_EQ(block, std::vector<double>(kPhonemes * 33, -5.0));

  ASSERT_EQ(pc.ClassifyPhons(in.data(), kPhonemes, 624, block.data(), 33), 0);
  std::vector<double> one(33);
  for (int p = 0; p < kPhonemes; ++p) {
    ASSERT_EQ(pc.ClassifyPhon(&in[p * 624], 624, one.data(), 33), 0);
    for (int i = 0; i < 33; ++i) {
      // The tolerance is relative to the single result, so small probabilities are held to the
      // same precision as large ones.
      EXPECT_NEAR(block[p * 33 + i], one[i], 1e-9 * one[i]) << "phoneme " << p << ", symbol " << i;
    }
  }
  // Without this, a block that repeated its first row could pass if the input rows happened to
  // give equal results.
  EXPECT_NE(block[0], block[33]) << "the rows differ";
}

TEST_F(Classifiers, ToneAndGoodnessFailWithoutAModel) {
  EngineClassifiers classifiers;
  std::vector<int32_t> tones(68, 3);
  std::vector<double> probs(5, -5.0), features(16, 1.0);
  pemu::DiagCapture capture;
  EXPECT_EQ(classifiers.GetToneClassifier().ClassifyTone(tones.data(), probs.data()), -1);
  // Goodness is returned directly, so failure is shown as -1.0, which lies outside the range of a
  // probability.
  EXPECT_EQ(classifiers.GetUGClassifier().ClassifyUtteranceGoodness(features.data()), -1.0);
  EXPECT_EQ(probs, std::vector<double>(5, -5.0));
  EXPECT_NE(capture.error().find("ClassifyUtteranceGoodness(), no model loaded"),
            std::string::npos);

  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("tc", 6, 68, 5), ToneClassifierMandarin), 6);
  // The goodness model has two outputs, and the first is the one returned. From 1/64 and 2/64,
  // softmax gives it about 0.496.
  ASSERT_EQ(classifiers.LoadModelFile(WriteDenseModel("ug", 5, 16, 2), UtteranceGoodness), 5);
  ASSERT_EQ(classifiers.GetToneClassifier().ClassifyTone(tones.data(), probs.data()), 0);
  EXPECT_NEAR(probs[0] + probs[1] + probs[2] + probs[3] + probs[4], 1.0, 1e-12);
  // Mean input 1: outputs 1/64 and 2/64; good = 1 / (1 + e^(1/64)).
  EXPECT_NEAR(classifiers.GetUGClassifier().ClassifyUtteranceGoodness(features.data()),
              1.0 / (1.0 + std::exp(0.015625)), 1e-6);
}

TEST_F(Classifiers, AVersionOfMinusOneLoadsButLooksLikeAFailure) {
  EngineClassifiers classifiers;
  // LoadModelFile returns the file's version, so a stored -1 cannot be told from an error by the
  // result alone; IsLoaded gives the answer.
  EXPECT_EQ(classifiers.LoadModelFile(WriteDenseModel("v", -1, 16, 2), UtteranceGoodness), -1);
  EXPECT_TRUE(classifiers.GetUGClassifier().IsLoaded());
}

}  // namespace
