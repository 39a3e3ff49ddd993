/*
 * Holds a network to a fixed input and output width and evaluates it there. A load passes through
 * ReadModel, then OutputFits, and ends in Accept or Reject; only Accept sets the loaded flag that
 * Fits and Evaluate test. Single inputs are widened to double in m_input and go through Run, while
 * blocks go through m_rowsInput in slices. These buffers and the network are reused between calls,
 * so evaluations of one object must not overlap.
 */
#include "engine/nnet/NeuralClassifier.h"

#include <algorithm>

#include "platform/base/Diagnostics.h"

NeuralClassifier::NeuralClassifier(int inputs, int outputs)
    : m_nInputs(inputs), m_nOutputs(outputs), m_input(inputs > 0 ? inputs : 0) {}

NeuralClassifier::~NeuralClassifier() = default;

int NeuralClassifier::ReadModel(const std::string& path, const InputMessages& messages) {
  // Cleared before reading, so a load that fails leaves the classifier unusable even if an earlier
  // model was accepted.
  m_bLoaded = false;
  m_nInputSize = 0;
  bool refused = false;
  auto takesInput = [&](const keras::Layer& first) {
    // A first layer that reports 0 rows, as LayerFlatten and LayerMaxPooling do, is refused here.
    if (first.get_input_rows() != 1) {
      pemu::DiagError() << messages.rows;
    } else if (first.get_input_cols() != m_nInputs ||
               first.input_shape() != keras::Shape::Vector(m_nInputs)) {
      pemu::DiagError() << messages.cols;
      if (messages.withCount) pemu::DiagError() << first.get_input_cols() << "\n";
    } else {
      return true;
    }
    // Remembered apart from the load's result, so that the caller can tell a refusal, already
    // reported, from a file that could not be read.
    refused = true;
    return false;
  };
  const int read = m_KerasModel.load_binary_weights(path, false, takesInput);
  return refused ? kInputRefused : read;
}

int NeuralClassifier::FirstLayerCols() const {
  return m_KerasModel.is_loaded() ? m_KerasModel.get_layer(0).get_input_cols() : 0;
}

bool NeuralClassifier::OutputFits() const {
  return m_KerasModel.get_output_shape() == keras::Shape::Vector(m_nOutputs);
}

void NeuralClassifier::ReportLoaded(const char* tag, const std::string& path) const {
  pemu::DiagError() << tag << " Model loaded: [" << path << "];\tVersion = ["
                    << m_KerasModel.get_version() << "]\n";
}

void NeuralClassifier::ReportOutputSize(const char* className) const {
  const keras::Shape out = m_KerasModel.get_output_shape();
  // The last value printed is -1 when the output is not a vector.
  pemu::DiagError() << "Error in " << className
                    << "::LoadFromFile(), incorrect size of output units!\n"
                    << (out.dims == 1 ? out.x : -1) << "\n";
}

int NeuralClassifier::Accept() {
  m_bLoaded = true;
  m_nInputSize = FirstLayerCols();
  return m_KerasModel.get_version();
}

int NeuralClassifier::Reject() {
  m_KerasModel.clear();
  m_bLoaded = false;
  m_nInputSize = 0;
  return -1;
}

int NeuralClassifier::LoadChecked(const std::string& path, const char* className, const char* tag) {
  const std::string name(className);
  const int read = ReadModel(
      path, {"ERROR in " + name + "::" + name + "(), m_KerasModel.get_input_rows() != 1\n",
             "Error in " + name + "::LoadFromFile(), incorrect size of input columns!\n", true});
  if (read == kInputRefused) return Reject();
  if (read < 0) {
    pemu::DiagError() << "ERROR! Cannot load model file [" << path << "]\n";
    return Reject();
  }
  // Printed before the output check, so a model refused for its outputs leaves this line in the
  // log too.
  ReportLoaded(tag, path);
  if (!OutputFits()) {
    ReportOutputSize(className);
    return Reject();
  }
  return Accept();
}

bool NeuralClassifier::Fits(int inputCount, int outputCount, const char* where) const {
  if (!IsLoaded()) {
    pemu::DiagError() << "ERROR in " << where << ", no model loaded.\n";
    return false;
  }
  if (inputCount != m_nInputSize) {
    pemu::DiagError() << "ERROR in " << where << ", incorrect size of input array.\n";
    return false;
  }
  if (outputCount != GetNumOutputs()) {
    pemu::DiagError() << "ERROR in " << where << ", incorrect size of output array.\n";
    return false;
  }
  return true;
}

const double* NeuralClassifier::EvaluateChecked(const float* input, int inputCount,
                                                int outputCount, const char* where) {
  return Fits(inputCount, outputCount, where) ? Evaluate(input) : nullptr;
}

int NeuralClassifier::EvaluateBlock(const float* input, int rows, int inputCount,
                                     double* output, int outputCount, const char* where) {
  if (!Fits(inputCount, outputCount, where)) return -1;
  const int maxRows = m_KerasModel.get_max_rows();
  // With 70 rows and a limit of 32 the slices hold 32, 32 and 6 rows; zero rows return 0 and leave
  // output untouched.
  for (int first = 0; first < rows; first += maxRows) {
    const int n = std::min(maxRows, rows - first);
    const size_t values = static_cast<size_t>(n) * m_nInputs;
    if (m_rowsInput.size() < values) m_rowsInput.resize(values);
    const float* from = input + static_cast<size_t>(first) * m_nInputs;
    std::copy(from, from + values, m_rowsInput.begin());
    TensorRows t{n, m_nInputs, m_rowsInput.data()};
    // A failure here leaves the rows of earlier slices already written to output.
    if (m_KerasModel.compute_rows(t) < 0 || t.rows != n || t.cols != m_nOutputs) return -1;
    std::copy(t.data, t.data + static_cast<size_t>(n) * m_nOutputs,
              output + static_cast<size_t>(first) * m_nOutputs);
  }
  return 0;
}

// The pointer returned leads into the network's own buffer, so callers must use or copy the values
// before the next evaluation.
const double* NeuralClassifier::Run() {
  Tensor t = Tensor::Vector(m_input.data(), m_nInputs);
  if (m_KerasModel.compute_output(t, false) < 0 || t.dims != 1 || t.size_x != m_nOutputs) {
    return nullptr;
  }
  return t.data;
}
