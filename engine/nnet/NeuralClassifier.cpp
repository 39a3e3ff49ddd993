#include "nnet/NeuralClassifier.h"

#include "Diagnostics.h"

NeuralClassifier::NeuralClassifier(int inputs, int outputs)
    : m_nInputs(inputs), m_nOutputs(outputs), m_input(inputs > 0 ? inputs : 0) {}

NeuralClassifier::~NeuralClassifier() = default;

int NeuralClassifier::ReadModel(const std::string& path) {
  m_bLoaded = false;
  m_nInputSize = 0;
  return m_KerasModel.load_binary_weights(path, false);
}

int NeuralClassifier::FirstLayerRows() const {
  return m_KerasModel.is_loaded() ? m_KerasModel.get_layer(0).get_input_rows() : 0;
}

int NeuralClassifier::FirstLayerCols() const {
  return m_KerasModel.is_loaded() ? m_KerasModel.get_layer(0).get_input_cols() : 0;
}

bool NeuralClassifier::InputFits() const {
  return FirstLayerCols() == m_nInputs &&
         m_KerasModel.get_input_shape() == keras::Shape::Vector(m_nInputs);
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
  if (ReadModel(path) < 0) {
    pemu::DiagError() << "ERROR! Cannot load model file [" << path << "]\n";
    return -1;
  }
  ReportLoaded(tag, path);
  if (FirstLayerRows() != 1) {
    pemu::DiagError() << "ERROR in " << className << "::" << className
                      << "(), m_KerasModel.get_input_rows() != 1\n";
    return Reject();
  }
  if (!InputFits()) {
    pemu::DiagError() << "Error in " << className
                      << "::LoadFromFile(), incorrect size of input columns!\n"
                      << FirstLayerCols() << "\n";
    return Reject();
  }
  if (!OutputFits()) {
    ReportOutputSize(className);
    return Reject();
  }
  return Accept();
}

const double* NeuralClassifier::EvaluateChecked(const float* input, int inputCount,
                                                int outputCount, const char* where) {
  if (!IsLoaded()) {
    pemu::DiagError() << "ERROR in " << where << ", no model loaded.\n";
    return nullptr;
  }
  if (inputCount != m_nInputSize) {
    pemu::DiagError() << "ERROR in " << where << ", incorrect size of input array.\n";
    return nullptr;
  }
  if (outputCount != GetNumOutputs()) {
    pemu::DiagError() << "ERROR in " << where << ", incorrect size of output array.\n";
    return nullptr;
  }
  return Evaluate(input);
}

const double* NeuralClassifier::Run() {
  Tensor t = Tensor::Vector(m_input.data(), m_nInputs);
  if (m_KerasModel.compute_output(t, false) < 0 || t.dims != 1 || t.size_x != m_nOutputs) {
    return nullptr;
  }
  return t.data;
}
