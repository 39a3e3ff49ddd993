/*
 * Checks a layered neural network model end to end: building it from layers, reading and writing
 * its binary format, evaluating it, printing it and refusing bad input. Model bytes come from
 * hand-packed records or from a model assembled with add_layer, then pass through the loader, and
 * tests compare return codes, captured diagnostics and computed values. A DiagCapture has to exist
 * before the call whose messages are checked, and is cleared between steps so that earlier
 * messages do not count. The memory tests run a load in a forked child with a limited address
 * space, which keeps a runaway allocation out of the test process.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/nnet/KerasModel.h"
#include "engine/nnet/LayerConv2D.h"
#include "engine/nnet/LayerDense.h"
#include "engine/nnet/LayerDropout.h"
#include "engine/nnet/LayerFlatten.h"
#include "engine/nnet/LayerMaxPooling.h"
#include "platform/base/Diagnostics.h"
#include "tests/support/ScratchFolder.h"

namespace {

using keras::LayerConv2D;
using keras::LayerDense;
using keras::LayerDropout;
using keras::LayerFlatten;
using keras::LayerMaxPooling;

// Little-endian bytes written by hand, independent of the model writer.
struct Bytes {
  std::string s;
  Bytes& i32(int32_t v) {
    // Lowest byte first whatever the host's byte order: 7 becomes 07 00 00 00 and -3 becomes fd ff
    // ff ff. The shift works on an unsigned value so that negative numbers give their plain two's
    // complement bytes.
    for (int i = 0; i < 4; ++i)
      s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
    return *this;
  }
  // Reuses the integer path on the float's bit pattern, so 0.5 (0x3f000000) is stored as 00 00 00
  // 3f.
  Bytes& f32(float v) { return i32(std::bit_cast<int32_t>(v)); }
  Bytes& c(char v) {
    s.push_back(v);
    return *this;
  }
};

// Version 7, one dense relu layer 2 -> 1 with weights 0.5, -1.0 and bias 0.25.
std::string ExampleModel() {
  Bytes b;
  // Version, layer count, then the record: layer number, type code, activation code, inputs,
  // outputs. These take 22 bytes, which puts the type code at offset 12 and the first '[' at
  // offset 22; tests that patch single bytes rely on these offsets.
  b.i32(7).i32(1).i32(0).c('D').c('r').i32(2).i32(1);
  // One bracketed row per input, each holding one weight per output. The bias row follows in the
  // same brackets.
  b.c('[').f32(0.5f).c(']').c('[').f32(-1.0f).c(']');
  b.c('[').f32(0.25f).c(']');
  return b.s;
}

// Model files are written into a folder of the test's own.
class KerasModelFile : public testing::Test {
 protected:
  // No separator is added, so the folder's path has to end in one for the file to land inside it.
  std::string TempPath(const std::string& name) const { return m_folder.path() + name; }

 private:
  // googletest constructs a new fixture object for each test, so tests do not see each other's
  // files.
  ScratchFolder m_folder;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns. Binary mode keeps bytes equal to a newline from
  // being translated on platforms that do so.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs one input through the model and returns a copy of the output. A depth of zero, the default,
// passes the input as a vector; any other depth passes it as a rows x cols x depth volume.
std::vector<double> Evaluate(KerasModel& model, std::vector<double> input, int rows = 0,
                             int cols = 0, int depth = 0) {
  Tensor t = depth ? Tensor::Volume(input.data(), rows, cols, depth)
                   : Tensor::Vector(input.data(), static_cast<int>(input.size()));
  // compute_output replaces the tensor with the result, so t describes the output from here on. A
  // failure gives an empty vector, which cannot equal a non-empty expected one.
  if (model.compute_output(t) < 0) return {};
  return std::vector<double>(t.data, t.data + t.size());
}

TEST_F(KerasModelFile, ExampleFileLoadsAndEvaluates) {
  const std::string bytes = ExampleModel();
  ASSERT_EQ(bytes.size(), 40u);
  const std::string path = TempPath("example.mdl");
  WriteFile(path, bytes);
  KerasModel model;
  pemu::DiagCapture capture;
  ASSERT_EQ(model.load_binary_weights(path), 0);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(model.get_version(), 7);
  EXPECT_EQ(model.get_layer_count(), 1);
  EXPECT_EQ(model.get_layer(0).get_input_rows(), 1);
  EXPECT_EQ(model.get_layer(0).get_input_cols(), 2);
  EXPECT_EQ(model.get_layer(0).get_output_units(), 1);
  // 2.0 * 0.5 + 1.0 * -1.0 + 0.25 = 0.25. Each term is exact in binary, so comparing for equality
  // is sound.
  EXPECT_EQ(Evaluate(model, {2.0, 1.0}), std::vector<double>{0.25});
  EXPECT_EQ(Evaluate(model, {0.0, 1.0}), std::vector<double>{0.0});  // relu of -0.75
}

TEST_F(KerasModelFile, ReportsBadMarkersAndUnknownLayers) {
  KerasModel model;
  pemu::DiagCapture capture;
  std::string bytes = ExampleModel();
  // Offset 27 follows the 22 header bytes, the '[' and the four bytes of the first weight.
  bytes[27] = ')';  // the first ']'
  EXPECT_EQ(model.load_binary_data(bytes), -1);
  EXPECT_EQ(capture.error(), "ERROR in LayerDense::load_binary_weights(). Expect ']', but got:)\n");

  capture.Clear();
  bytes = ExampleModel();
  // Offset 12 holds the layer's type code, so the loader fails before it reads anything specific
  // to a dense layer.
  bytes[12] = 'X';
  EXPECT_EQ(model.load_binary_data(bytes), -1);
  EXPECT_EQ(capture.error(), "Error in KerasModel::load_binary_weights(), unknow layer.\n");

  capture.Clear();
  EXPECT_EQ(model.load_binary_weights(TempPath("missing.mdl")), -1);
  EXPECT_EQ(capture.error(),
            "*** Error: Cannot load Keras Model file <" + TempPath("missing.mdl") + ">\n");
}

TEST(KerasModelEval, Activations) {
  // One output per activation of the same pre-activation value.
  const struct {
    char code;
    double in, out;
  } cases[] = {{'r', -2.0, 0.0},
               {'r', 1.5, 1.5},
               {'g', 0.0, 0.5},
               {'g', 2.0, 1.0 / (1.0 + std::exp(-2.0))},
               {'t', 0.5, std::tanh(0.5)},
               {'x', 3.0, 1.0}};
  for (const auto& c : cases) {
    KerasModel model;
    ASSERT_EQ(model.add_layer(std::make_unique<LayerDense>(
                  c.code, std::vector<std::vector<double>>{{1.0}}, std::vector<double>{0.0})),
              0);
    // With weight 1 and bias 0 the pre-activation equals the input. The comparison is exact, so
    // the expected values are computed with the same formula as the layer; a softmax over a single
    // output is 1 whatever the input.
    EXPECT_EQ(Evaluate(model, {c.in}), std::vector<double>{c.out}) << c.code;
  }
}

TEST(KerasModelEval, SoftmaxSumsToOneAndIgnoresAConstantShift) {
  const std::vector<std::vector<double>> rows = {{1.0, -2.0, 0.5}, {0.25, 3.0, -1.0}};
  KerasModel a, b;
  ASSERT_EQ(
      a.add_layer(std::make_unique<LayerDense>('x', rows, std::vector<double>{0.0, 0.1, 0.2})), 0);
  ASSERT_EQ(
      b.add_layer(std::make_unique<LayerDense>('x', rows, std::vector<double>{50.0, 50.1, 50.2})),
      0);
  // The biases of b are those of a plus 50, so each pre-activation grows by 50 and the common
  // factor e^50 cancels in the softmax. Rounding differs between the two, hence the tolerance.
  const std::vector<double> pa = Evaluate(a, {0.3, -0.7}), pb = Evaluate(b, {0.3, -0.7});
  ASSERT_EQ(pa.size(), 3u);
  EXPECT_NEAR(pa[0] + pa[1] + pa[2], 1.0, 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pa[i], pb[i], 1e-12);
}

TEST(KerasModelEval, DropoutBetweenDenseLayersChangesNothing) {
  // Builds 2 -> 2 (tanh) and 2 -> 1 (sigmoid), with an optional dropout layer between them that
  // has to accept and pass on a vector of two.
  auto build = [](KerasModel& m, bool dropout) {
    m.add_layer(
        std::make_unique<LayerDense>('t', std::vector<std::vector<double>>{{1.0, -1.0}, {0.5, 2.0}},
                                     std::vector<double>{0.1, -0.1}));
    if (dropout) m.add_layer(std::make_unique<LayerDropout>());
    m.add_layer(std::make_unique<LayerDense>('g', std::vector<std::vector<double>>{{1.5}, {-0.5}},
                                             std::vector<double>{0.2}));
  };
  KerasModel plain, withDropout, loadedPlain, loaded;
  build(plain, false);
  build(withDropout, true);
  // The file stores weights as float32, and values such as 0.1 change slightly when narrowed from
  // double. A loaded model is therefore compared with another loaded one, and a built model with a
  // built one, so that equality can be exact.
  ASSERT_EQ(loadedPlain.load_binary_data(plain.save_binary_data()), 0);
  ASSERT_EQ(loaded.load_binary_data(withDropout.save_binary_data()), 0);
  ASSERT_EQ(loaded.get_layer_count(), 3);
  EXPECT_EQ(loaded.get_layer(1).code(), 'O');
  EXPECT_EQ(Evaluate(loaded, {0.7, -0.2}), Evaluate(loadedPlain, {0.7, -0.2}));
  EXPECT_EQ(Evaluate(withDropout, {0.7, -0.2}), Evaluate(plain, {0.7, -0.2}));
}

TEST(KerasModelEval, MaxPoolingDropsTheLeftoverRowAndColumn) {
  KerasModel model;
  // Arguments are input rows, columns and depth, then the pool's rows and columns. 5 / 2 leaves
  // two whole windows in each direction.
  ASSERT_EQ(model.add_layer(std::make_unique<LayerMaxPooling>(5, 5, 1, 2, 2)), 0);
  std::vector<double> in(25);
  for (int i = 0; i < 25; ++i) in[i] = i;  // value = 5 * row + col
  in[24] = 1000.0;                         // last row and column are ignored
  Tensor t = Tensor::Volume(in.data(), 5, 5, 1);
  ASSERT_EQ(model.compute_output(t), 0);
  EXPECT_EQ(t.dims, 3);
  EXPECT_EQ(t.size_x, 2);
  EXPECT_EQ(t.size_y, 2);
  // Each window's maximum is its lower right cell: rows 0-1 and columns 0-1 give 5 * 1 + 1 = 6,
  // and rows 2-3 with columns 2-3 give 5 * 3 + 3 = 18. A 1000 here would mean that the leftover
  // cell was read.
  EXPECT_EQ(std::vector<double>(t.data, t.data + 4), (std::vector<double>{6, 8, 16, 18}));
}

TEST(KerasModelEval, ConvolutionIsCentredZeroPaddedAndNotFlipped) {
  // A 3x3 kernel whose only weight is at (0, 0): out[r][c] = in[r - 1][c - 1].
  std::vector<double> kernel(9, 0.0);
  kernel[0] = 1.0;
  KerasModel model;
  // Arguments are activation, input rows, columns and depth, kernel rows and columns, number of
  // kernels, weights and biases.
  ASSERT_EQ(model.add_layer(std::make_unique<LayerConv2D>('r', 3, 3, 1, 3, 3, 1, kernel,
                                                          std::vector<double>{0.5})),
            0);
  // The first row and column read only padding and so keep the bias of 0.5, while out[1][1] =
  // in[0][0] + 0.5 = 1.5. A flipped kernel would read in[r + 1][c + 1] instead and start with 5.5.
  EXPECT_EQ(Evaluate(model, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3, 1),
            (std::vector<double>{0.5, 0.5, 0.5, 0.5, 1.5, 2.5, 0.5, 4.5, 5.5}));

  // Two depths into two kernels, 1x1: a per-pixel matrix product.
  KerasModel mix;
  ASSERT_EQ(
      mix.add_layer(std::make_unique<LayerConv2D>(
          't', 1, 2, 2, 1, 1, 2, std::vector<double>{1, 2, 3, 4}, std::vector<double>{0, 0}, 'v')),
      0);
  // Created after add_layer, so the padding message checked below has to come from the evaluation,
  // not from building the layer.
  pemu::DiagCapture capture;
  // The weights are ordered by input depth, then by kernel: depth 0 feeds the two kernels with 1
  // and 2, depth 1 with 3 and 4. The output keeps the two values of a pixel together, so out[3] is
  // kernel 1 at the second pixel.
  const std::vector<double> out = Evaluate(mix, {0.1, 0.2, -0.1, 0.05}, 1, 2, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_DOUBLE_EQ(out[0], std::tanh(0.1 * 1 + 0.2 * 3));
  EXPECT_DOUBLE_EQ(out[1], std::tanh(0.1 * 2 + 0.2 * 4));
  EXPECT_DOUBLE_EQ(out[3], std::tanh(-0.1 * 2 + 0.05 * 4));
  EXPECT_EQ(capture.error(), "ERROR! keras2CPP does not support 'Valid' padding mode.\n");
}

// Conv 4x4x2 -> 3 kernels, max pooling 2x2, flatten 12, dropout, dense
// softmax 12 -> 3. Weights are multiples of 1/16, exact in float32, and
// avoid the marker bytes.
void BuildEveryLayerType(KerasModel& model) {
  model.set_version(42);
  // Kernel weights are rows x columns x input depth x kernels, 3 * 3 * 2 * 3 = 54. The dense layer
  // has 12 inputs by 3 outputs.
  std::vector<double> kernels(3 * 3 * 2 * 3), dense(12 * 3);
  for (size_t i = 0; i < kernels.size(); ++i) kernels[i] = (static_cast<int>(i % 7) - 3) / 16.0;
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = (static_cast<int>(i % 5) - 2) / 8.0;
  // Padding keeps the 4 x 4 plane, so the output is 4 x 4 x 3. Pooling halves it to 2 x 2 x 3,
  // which flattens to the 12 inputs of the dense layer. The layers must be added in this order,
  // since each one is checked against the output of the one before. A failed ASSERT returns from
  // this helper only, not from the calling test.
  ASSERT_EQ(model.add_layer(std::make_unique<LayerConv2D>(
                'r', 4, 4, 2, 3, 3, 3, kernels, std::vector<double>{0.0625, -0.125, 0.25})),
            0);
  ASSERT_EQ(model.add_layer(std::make_unique<LayerMaxPooling>(4, 4, 3, 2, 2)), 0);
  ASSERT_EQ(model.add_layer(std::make_unique<LayerFlatten>(2, 2, 3)), 0);
  ASSERT_EQ(model.add_layer(std::make_unique<LayerDropout>()), 0);
  ASSERT_EQ(model.add_layer(std::make_unique<LayerDense>('x', 12, 3, dense,
                                                         std::vector<double>{0.5, 0.0, -0.5})),
            0);
}

std::vector<double> VolumeInput() {
  std::vector<double> in(4 * 4 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.7 * static_cast<double>(i));
  return in;
}

TEST_F(KerasModelFile, WriterReaderEvaluationRoundTrip) {
  KerasModel built;
  BuildEveryLayerType(built);
  const std::string path = TempPath("every.mdl");
  ASSERT_EQ(built.save_binary_weights(path), 0);

  KerasModel loaded;
  pemu::DiagCapture capture;
  ASSERT_EQ(loaded.load_binary_weights(path), 0);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(loaded.get_version(), 42);
  ASSERT_EQ(loaded.get_layer_count(), 5);
  EXPECT_EQ(loaded.get_input_shape(), keras::Shape::Volume(4, 4, 2));
  EXPECT_EQ(loaded.get_output_shape(), keras::Shape::Vector(3));
  // Writing the loaded model again must give the same bytes, which covers fields that do not
  // influence the evaluation.
  EXPECT_EQ(loaded.save_binary_data(), built.save_binary_data());

  const std::vector<double> expected = Evaluate(built, VolumeInput(), 4, 4, 2);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_NEAR(expected[0] + expected[1] + expected[2], 1.0, 1e-12);
  // Equality is exact because every weight survives the narrowing to float32 unchanged.
  EXPECT_EQ(Evaluate(loaded, VolumeInput(), 4, 4, 2), expected);
  // Buffers are reused: a second evaluation gives the same.
  EXPECT_EQ(Evaluate(loaded, VolumeInput(), 4, 4, 2), expected);
}

TEST(KerasModelEval, RefusesAnInputOfTheWrongShapeOrAnEmptyModel) {
  KerasModel model;
  pemu::DiagCapture capture;
  std::vector<double> in = {1.0, 2.0, 3.0};
  Tensor t = Tensor::Vector(in.data(), 3);
  EXPECT_EQ(model.compute_output(t), -1);
  EXPECT_EQ(capture.error(), "ERROR in KerasModel::compute_output() - no model loaded.\n");

  ASSERT_EQ(model.load_binary_data(ExampleModel()), 0);
  capture.Clear();
  // The model takes two values: one is too few and three are too many.
  for (int n : {1, 3}) {
    Tensor wrong = Tensor::Vector(in.data(), n);
    EXPECT_EQ(model.compute_output(wrong), -1);
  }
  // Holds the right number of values, two, but as a 3-D shape, and the model takes a vector.
  Tensor volume = Tensor::Volume(in.data(), 1, 1, 2);
  EXPECT_EQ(model.compute_output(volume), -1);
  EXPECT_EQ(volume.data, in.data());  // left as it was
  EXPECT_NE(capture.error().find("the input does not fit the model"), std::string::npos);
}

// A block of inputs is refused where one input would be, and where it has
// no rows or more than the model takes at once; a model of 3-D data takes one
// input at a time only.
TEST(KerasModelEval, RefusesBlocksThatDoNotFit) {
  KerasModel model;
  std::vector<double> in(8, 1.0);
  pemu::DiagCapture capture;
  // The fields are the number of rows, the values per row and the data.
  TensorRows none{1, 2, in.data()};
  EXPECT_EQ(model.compute_rows(none), -1);
  EXPECT_EQ(capture.error(), "ERROR in KerasModel::compute_rows() - no model loaded.\n");

  ASSERT_EQ(model.load_binary_data(ExampleModel()), 0);
  capture.Clear();
  const struct {
    const char* what;
    TensorRows rows;
  } cases[] = {
      {"one value per row", {4, 1, in.data()}},
      {"three values per row", {2, 3, in.data()}},
      {"no rows", {0, 2, in.data()}},
      {"no data", {2, 2, nullptr}},
      {"more rows than the model takes", {model.get_max_rows() + 1, 2, in.data()}},
  };
  for (const auto& c : cases) {
    // compute_rows may redirect the block to its result, so it gets a copy and the case keeps the
    // original pointer to compare with. The input array holds only eight values, so the case with
    // too many rows must be refused before any data is read.
    TensorRows t = c.rows;
    EXPECT_EQ(model.compute_rows(t), -1) << c.what;
    EXPECT_EQ(t.data, c.rows.data) << c.what << ": left as it was";
  }
  EXPECT_NE(capture.error().find("the input does not fit the model"), std::string::npos);

  KerasModel volume;
  ASSERT_EQ(volume.add_layer(std::make_unique<LayerFlatten>(2, 2, 2)), 0);
  ASSERT_EQ(volume.add_layer(std::make_unique<LayerDense>('r', 8, 1, std::vector<double>(8, 1.0),
                                                          std::vector<double>(1))),
            0);
  // Eight values would fill the 2 x 2 x 2 input, yet even a single row is refused, because a row
  // of a block is a vector and this model takes a volume.
  TensorRows flat{1, 8, in.data()};
  EXPECT_EQ(volume.compute_rows(flat), -1);
}

// Every layer keeps a block buffer of the rows it evaluates: the wider the
// widest layer, the fewer rows at once, never fewer than one.
TEST(KerasModelMemory, BlockBuffersAreBoundedByTheWidestLayer) {
  const struct {
    int widest;
    int rows;
  } cases[] = {
      {512, static_cast<int>(KerasModel::kRowsAllowance / 512)},
      {3000, static_cast<int>(KerasModel::kRowsAllowance / 3000)},
      {static_cast<int>(KerasModel::kRowsAllowance / 2) + 1, 1},
  };
  for (const auto& c : cases) {
    KerasModel model;
    // The wide size is the output of this layer, the size of the dropout layer and the input of
    // the last one. The row limit is the allowance divided by it, rounded down; a width just over
    // half the allowance leaves room for one row.
    ASSERT_EQ(model.add_layer(std::make_unique<LayerDense>(
                  'r', 1, c.widest, std::vector<double>(c.widest), std::vector<double>(c.widest))),
              0);
    ASSERT_EQ(model.add_layer(std::make_unique<LayerDropout>()), 0);
    ASSERT_EQ(model.add_layer(std::make_unique<LayerDense>(
                  'x', c.widest, 2, std::vector<double>(2 * static_cast<size_t>(c.widest)),
                  std::vector<double>(2))),
              0);
    EXPECT_EQ(model.get_max_rows(), c.rows) << c.widest;
  }
}

TEST(KerasModelBuild, RejectsLayersThatDoNotFit) {
  KerasModel model;
  pemu::DiagCapture capture;
  // Leaves the model with an output of four values, which the next layer has to take.
  ASSERT_EQ(model.add_layer(std::make_unique<LayerDense>('r', 3, 4, std::vector<double>(12),
                                                         std::vector<double>(4))),
            0);
  EXPECT_EQ(model.add_layer(std::make_unique<LayerDense>('r', 5, 2, std::vector<double>(10),
                                                         std::vector<double>(2))),
            -1);
  // A 2 x 2 x 1 flatten also takes four values, but as a volume rather than the vector produced
  // here.
  EXPECT_EQ(model.add_layer(std::make_unique<LayerFlatten>(2, 2, 1)), -1);
  // Four inputs do fit, so the activation code alone is the reason for the refusal.
  EXPECT_EQ(model.add_layer(std::make_unique<LayerDense>('q', 4, 1, std::vector<double>(4),
                                                         std::vector<double>(1))),
            -1);  // unknown activation
  EXPECT_EQ(model.add_layer(std::make_unique<LayerDense>(
                'r', std::vector<std::vector<double>>{{1, 2}, {3}}, std::vector<double>(2))),
            -1);  // ragged rows
  EXPECT_EQ(model.add_layer(std::make_unique<LayerConv2D>(
                'x', 2, 2, 1, 1, 1, 1, std::vector<double>{1}, std::vector<double>{0})),
            -1);  // no softmax in a convolution
  EXPECT_EQ(model.add_layer(std::make_unique<LayerMaxPooling>(2, 2, 1, 3, 1)), -1);
  // Refused layers leave no trace: the count and the output shape are still those of the first
  // layer.
  EXPECT_EQ(model.get_layer_count(), 1);
  EXPECT_EQ(model.get_output_shape(), keras::Shape::Vector(4));
}

TEST(KerasModelPrint, WeightsAndTensors) {
  KerasModel model;
  ASSERT_EQ(model.load_binary_data(ExampleModel()), 0);
  pemu::DiagCapture capture;
  model.print_weights();
  // One bracketed line per input, so a layer with two inputs and one output prints two lines of
  // one weight each.
  EXPECT_EQ(capture.output(),
            "Dense Layer weights:\n[0.5]\n[-1]\nBias:\n[0.25]\n=====Dense Layer weights=====\n");

  capture.Clear();
  const double v[] = {1, 2, 3, 4};
  Tensor::Vector(v, 2).print();
  Tensor::Matrix(v, 2, 2).print();
  Tensor::Volume(v, 1, 2, 2).print();
  EXPECT_EQ(capture.output(),
            "1-Dimension Tensor: size_x=2\n[1 2]\n"
            "2-Dimension Tensor: size_x=2, size_y=2\n[1 2]\n[3 4]\n"
            "3-Dimension Tensor: size_x=1, size_y=2, size_z=2\nRow:0\n[1 2]\n[3 4]\n");

  capture.Clear();
  KerasModel every;
  BuildEveryLayerType(every);
  every.print_weights();
  for (const char* heading : {"Conv2D Layer weights:", "=====Conv2D Layer weights=====",
                              "MaxPooling2D Layer has no weights:", "Flatten Layer has no weights:",
                              "Dropout Layer has no weights:", "Dense Layer weights:"}) {
    EXPECT_NE(capture.output().find(heading), std::string::npos) << heading;
  }
}

TEST(KerasModelPrint, VerboseLoadAndEvaluation) {
  KerasModel model;
  pemu::DiagCapture capture;
  ASSERT_EQ(model.load_binary_data(ExampleModel(), true), 0);
  EXPECT_NE(capture.output().find("Layers 1\nLayer 0 D\n"), std::string::npos);
  EXPECT_NE(capture.output().find("Layer successfully loaded. Layer type=[D]\n"),
            std::string::npos);
  capture.Clear();
  std::vector<double> in = {2.0, 1.0};
  Tensor t = Tensor::Vector(in.data(), 2);
  ASSERT_EQ(model.compute_output(t, true), 0);
  EXPECT_EQ(capture.output(),
            "Processing layer [D]\nOutput:\n1-Dimension Tensor: size_x=1\n[0.25]\n");
}

// --- malformed files --------------------------------------------------------

void ExpectRejected(const std::string& bytes, const std::string& message, const std::string& what) {
  // Loads good data, then the bad bytes, into the same model. The failed load must not leave the
  // earlier model usable: it has to end unloaded, with version -1, and refuse to evaluate. The
  // message needs to match only in part.
  KerasModel model;
  ASSERT_EQ(model.load_binary_data(ExampleModel()), 0);  // a good model first
  pemu::DiagCapture capture;
  EXPECT_EQ(model.load_binary_data(bytes), -1) << what;
  EXPECT_NE(capture.error().find(message), std::string::npos) << what << ": " << capture.error();
  EXPECT_FALSE(model.is_loaded()) << what;
  EXPECT_EQ(model.get_version(), -1) << what;
  std::vector<double> in = {2.0, 1.0};
  Tensor t = Tensor::Vector(in.data(), 2);
  EXPECT_EQ(model.compute_output(t), -1) << what;
}

TEST(KerasModelMalformed, EveryTruncationFails) {
  KerasModel every;
  BuildEveryLayerType(every);
  const std::string bytes = every.save_binary_data();
  // Stops one byte short of the full size, since the complete data loads. Length 0 is the empty
  // file.
  for (size_t n = 0; n < bytes.size(); ++n) {
    KerasModel model;
    pemu::DiagCapture capture;
    EXPECT_EQ(model.load_binary_data(bytes.substr(0, n)), -1) << n;
    EXPECT_NE(capture.error(), "") << n;
    EXPECT_FALSE(model.is_loaded()) << n;
  }
}

TEST(KerasModelMalformed, EveryBadMarkerFails) {
  KerasModel every;
  BuildEveryLayerType(every);
  const std::string bytes = every.save_binary_data();
  // Conv: 18 kernel rows + bias; dense: 12 weight rows + bias; two markers each.
  int markers = 0;
  // Scans raw bytes rather than parsed records, so a size or weight byte equal to '[' or ']' would
  // be counted as a marker. The weights of BuildEveryLayerType are chosen to prevent that, and the
  // total checked at the end would reveal it.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '[' && bytes[i] != ']') continue;
    ++markers;
    std::string bad = bytes;
    bad[i] = '|';
    // The convolution comes first with 18 + 1 bracketed rows, so markers 1 to 38 belong to it and
    // the rest to the dense layer.
    const bool conv = markers <= 2 * 19;
    // Markers 37 and 38 enclose the convolution's bias and those above 62 the dense one's. Only
    // the convolution's message names the bias, so the flag has an effect just for the first pair.
    const bool bias = markers == 2 * 19 - 1 || markers == 2 * 19 || markers > 2 * 19 + 2 * 12;
    const std::string message = std::string(conv ? "ERROR in LayerConv2D::load_binary_weights()"
                                                 : "ERROR in LayerDense::load_binary_weights()") +
                                (conv && bias ? " - Reading bias" : "") + ". Expect '" + bytes[i] +
                                "', but got:|\n";
    ExpectRejected(bad, message, "marker " + std::to_string(markers));
  }
  // 38 markers for the convolution and 26 for the dense layer, 64 in all. A wrong total means that
  // the scan above missed some or took data for markers.
  EXPECT_EQ(markers, 2 * (19 + 13));
}

std::string Header(int version, int count) { return Bytes().i32(version).i32(count).s; }

// Writes the sizes as given, even negative or huge ones, but at most 64 rows of 64 values, so a
// record can claim far more data than it holds. The last row, at j == inputs, is the bias. The
// layer number is 0 wherever the record ends up.
std::string DenseRecord(char activation, int inputs, int outputs) {
  Bytes b;
  b.i32(0).c('D').c(activation).i32(inputs).i32(outputs);
  for (int j = 0; j <= inputs && j < 64; ++j) {
    b.c('[');
    for (int i = 0; i < outputs && i < 64; ++i) b.f32(0.5f);
    b.c(']');
  }
  return b.s;
}

// Takes seven sizes: input rows, columns and depth, kernel rows, columns and depth, number of
// kernels. Fewer than six would index past the end of the vector.
std::string ConvRecord(char activation, std::vector<int32_t> sizes) {
  Bytes b;
  b.i32(0).c('C').c(activation);
  for (int32_t v : sizes) b.i32(v);
  b.c('s');
  // One row per kernel cell and depth, plus the bias row that the <= below adds. Each row has a
  // single value, so the data matches the sizes when there is one kernel.
  const int rows = sizes[3] * sizes[4] * sizes[5];
  for (int r = 0; r <= rows && r < 64; ++r) b.c('[').f32(0.5f).c(']');
  return b.s;
}

TEST(KerasModelMalformed, BadCountsCodesAndChains) {
  const std::string dense21 = DenseRecord('r', 2, 1);
  // Sizes that are wrong in themselves and sizes the file cannot back give different messages:
  // 0x7fffffff inputs are bad sizes, while 100000 inputs are plausible but the data is too short.
  // The 65536 x 65536 plane has 2^32 cells, which would wrap to 0 in 32-bit arithmetic and so pass
  // a check on the product.
  const struct {
    std::string what, bytes, message;
  } cases[] = {
      {"empty file", "", "ends early"},
      {"zero layers", Header(1, 0), "bad layer count 0"},
      {"zero layers with data", Header(1, 0) + dense21, "bad layer count 0"},
      {"negative layer count", Header(1, -3) + dense21, "bad layer count -3"},
      {"layer count beyond the file", Header(1, 0x7fffffff) + dense21,
       "bad layer count 2147483647"},
      {"second layer missing", Header(1, 2) + dense21 + Bytes().i32(1).s, "ends early"},
      {"unknown dense activation", Header(1, 1) + DenseRecord('q', 2, 1),
       "Activation type:[q] not defined!\nPlease add its implementation before use.\n"},
      {"softmax convolution", Header(1, 1) + ConvRecord('x', {2, 2, 1, 1, 1, 1, 1}),
       "Activation type:[x] not defined!"},
      {"negative inputs", Header(1, 1) + DenseRecord('r', -2, 1), "bad sizes: inputs=-2"},
      {"zero outputs", Header(1, 1) + DenseRecord('r', 2, 0), "bad sizes: inputs=2, outputs=0"},
      {"huge inputs", Header(1, 1) + DenseRecord('r', 0x7fffffff, 1), "bad sizes"},
      {"inputs beyond the file", Header(1, 1) + DenseRecord('r', 100000, 1), "too short"},
      {"outputs beyond the file", Header(1, 1) + DenseRecord('r', 1, 1000000), "too short"},
      {"dense layers that do not chain",
       Header(1, 2) + DenseRecord('r', 3, 4) + DenseRecord('r', 5, 2),
       "layer 1 (type=[D]) does not take the output of the layer before it"},
      {"flatten after a dense layer",
       Header(1, 2) + dense21 + Bytes().i32(1).c('F').i32(1).i32(1).i32(1).s,
       "layer 1 (type=[F]) does not take"},
      {"kernel depth differs from input depth",
       Header(1, 1) + ConvRecord('r', {2, 2, 2, 1, 1, 1, 1}), "bad sizes: input 2x2x2"},
      {"huge convolution output", Header(1, 1) + ConvRecord('r', {65536, 65536, 1, 1, 1, 1, 1}),
       "bad sizes"},
      {"pool larger than its input",
       Header(1, 1) + Bytes().i32(0).c('M').i32(2).i32(2).i32(1).i32(3).i32(1).s,
       "LayerMaxPooling::load_binary_weights(), bad sizes"},
      {"pool of zero", Header(1, 1) + Bytes().i32(0).c('M').i32(2).i32(2).i32(1).i32(0).i32(1).s,
       "bad sizes"},
      {"flatten of zero", Header(1, 1) + Bytes().i32(0).c('F').i32(2).i32(0).i32(1).s,
       "LayerFlatten::load_binary_weights(), bad sizes"},
  };
  for (const auto& c : cases) ExpectRejected(c.bytes, c.message, c.what);
}

// ---------------------------------------------------------------------------
// What a load may allocate.

std::string FlattenRecord(int rows, int cols, int depth) {
  return Bytes().i32(0).c('F').i32(rows).i32(cols).i32(depth).s;
}

// Sixty one-weight convolutions over a 4096 x 4096 plane: each output buffer
// alone is within the per-layer cap, together they would take 8 GB.
std::string SixtyConvolutions() {
  std::string bytes = Header(1, 60);
  // Each record is 47 bytes, so the whole file takes 8 + 60 * 47 = 2828 bytes.
  for (int i = 0; i < 60; ++i) bytes += ConvRecord('r', {4096, 4096, 1, 1, 1, 1, 1});
  return bytes;
}

TEST(KerasModelMemory, OutputBuffersAreBoundedByTheFile) {
  // A flatten-only file: header and one record, 25 bytes.
  const int64_t allowance = KerasModel::kOutputAllowance + 25;
  const int fits = static_cast<int>(allowance);
  KerasModel model;
  pemu::DiagCapture capture;
  ASSERT_EQ(model.load_binary_data(Header(1, 1) + FlattenRecord(fits, 1, 1)), 0)
      << capture.error();
  EXPECT_EQ(model.get_output_shape(), keras::Shape::Vector(fits));

  // The extra value changes a number inside the record, not its length, so the file is still 25
  // bytes and the limit stays the same.
  ExpectRejected(Header(1, 1) + FlattenRecord(fits + 1, 1, 1),
                 "layer 0 (type=[F]) needs more memory than a model file of 25 bytes may take",
                 "one value too many");
  // Two 1 x 1 poolings over a column (58 bytes), each within the allowance.
  const int half = static_cast<int>((KerasModel::kOutputAllowance + 58) / 2 + 1);
  const std::string pool = Bytes().i32(0).c('M').i32(half).i32(1).i32(1).i32(1).i32(1).s;
  ExpectRejected(Header(1, 2) + pool + pool, "layer 1 (type=[M]) needs more memory",
                 "two layers that together exceed it");
  ExpectRejected(SixtyConvolutions(), "layer 0 (type=[C]) needs more memory", "sixty layers");
}

// Runs `work` in a child process whose address space may grow by at most
// `growth` bytes, so that an unbounded allocation fails there instead of
// exhausting the machine. Gives the child's result and its peak resident
// memory in kilobytes; finished is false when it crashed or took over 60 s.
struct ChildRun {
  bool finished = false;
  long result = 0;
  long peakKb = 0;
};

ChildRun RunInChild(const std::function<long()>& work, long growth) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // The child gets a copy of the whole address space, so work may use variables it captured by
  // reference, and nothing it changes reaches the parent.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long pages = 0;
    // The first number in statm is the process's total virtual size in pages, the same quantity
    // that RLIMIT_AS restricts.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // The limit is absolute, so the current size is added to the growth: 5000 pages of 4096 bytes
    // and a growth of 16 MB give 20480000 + 16777216 = 37257216 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + growth;
    const rlimit addressSpace{limit, limit};
    // With an unknown size the limit would be the growth alone, possibly below what is already in
    // use, so the child gives up and the parent sees an unfinished run. _exit skips exit handlers
    // and does not flush stdio buffers inherited from the parent, which could print the same text
    // twice.
    if (pages == 0 || setrlimit(RLIMIT_AS, &addressSpace) != 0) _exit(1);
    // The work has to run before getrusage, or the peak would not include it.
    long out[2] = {work(), 0};
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    out[1] = usage.ru_maxrss;
    // Both numbers go out in one write, small enough for a pipe to deliver whole, so the parent
    // can expect them from a single read.
    const bool written = write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(written ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies closes the last one. poll
  // then returns at once and read gives 0 bytes; otherwise the parent would wait the full minute.
  close(fds[1]);
  ChildRun run;
  pollfd ready{fds[0], POLLIN, 0};
  long out[2];
  if (pid > 0 && poll(&ready, 1, 60000) == 1 &&
      read(fds[0], out, sizeof out) == static_cast<ssize_t>(sizeof out)) {
    run = {true, out[0], out[1]};
  }
  close(fds[0]);
  if (pid > 0) {
    // Without a complete result the child may still be running, and the waitpid below would block
    // until it ended by itself.
    if (!run.finished) kill(pid, SIGKILL);
    // Collects the exit status so that no zombie process remains. The status is ignored, because a
    // complete result already shows that the work returned.
    waitpid(pid, nullptr, 0);
  }
  return run;
}

TEST(KerasModelMemory, SixtyLayerFileIsRefusedWithLittleMemory) {
  const std::string bytes = SixtyConvolutions();
  ASSERT_LT(bytes.size(), 4096u);
  const ChildRun run = RunInChild(
      [&bytes] {
        pemu::DiagCapture quiet;
        KerasModel model;
        return static_cast<long>(model.load_binary_data(bytes));
      },
      1L << 30);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, -1);
  RecordProperty("peak_kb", std::to_string(run.peakKb));
  // 100 MB is less than one 4096 x 4096 plane of doubles, which takes 128 MB, so filling even a
  // single output buffer would exceed it.
  EXPECT_LT(run.peakKb, 100 * 1024);
}

// A layer whose weights cannot be allocated fails the load, and nothing of the
// layers read before it is left behind.
TEST(KerasModelMemory, FailedAllocationFailsTheLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // GCC
  GTEST_SKIP() << "the sanitizers end the process on a failed allocation";
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The check for __has_feature is nested because a compiler without it could not parse the call,
  // even behind a defined() in the same condition.
  GTEST_SKIP() << "the sanitizers end the process on a failed allocation";
#endif
#endif
  KerasModel built;
  built.set_version(3);
  // A small first layer of 64 KB of weights that fits the child's limit, so the failure in the
  // second layer happens when there is already something to discard.
  ASSERT_EQ(built.add_layer(std::make_unique<LayerDense>('r', 4, 2048, std::vector<double>(4 * 2048),
                                                         std::vector<double>(2048))),
            0);
  ASSERT_EQ(built.add_layer(std::make_unique<LayerDense>(
                'r', 2048, 2048, std::vector<double>(2048 * 2048), std::vector<double>(2048))),
            0);
  const std::string bytes = built.save_binary_data();  // 16 MB, 32 MB of weights
  // Results: 1 for a clean failure, 0 for a load that succeeded, -1 for one
  // that failed but left layers or a version behind.
  const ChildRun run = RunInChild(
      [&bytes] {
        pemu::DiagCapture capture;
        KerasModel model;
        // The second layer needs 2048 * 2048 * 8 bytes = 32 MB, twice the 16 MB by which the child
        // may grow, so its allocation cannot succeed. The input bytes existed before the fork and
        // do not count towards the growth.
        if (model.load_binary_data(bytes) == 0) return 0L;
        const bool clean = !model.is_loaded() && model.get_layer_count() == 0 &&
                           model.get_version() == -1 &&
                           capture.error().find("out of memory") != std::string::npos;
        return clean ? 1L : -1L;
      },
      16L << 20);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, 1);
}

}  // namespace
