// What the engine's four classifiers share: a network whose input is a vector
// of a fixed number of values and whose output is a vector of a fixed number
// of probabilities. A model file is accepted only when its first layer takes
// exactly that input (one row), which is checked before any layer is
// allocated, and its last layer gives exactly that output; until one is
// accepted, and after any failed load, the classifier is not loaded and every
// classification fails.
#pragma once

#include <string>
#include <vector>

#include "engine/nnet/KerasModel.h"

class NeuralClassifier {
 public:
  virtual ~NeuralClassifier();
  NeuralClassifier(const NeuralClassifier&) = delete;
  NeuralClassifier& operator=(const NeuralClassifier&) = delete;

  bool IsLoaded() const { return m_bLoaded; }
  int GetVersion() const { return m_bLoaded ? m_KerasModel.get_version() : -1; }
  int GetNumInputs() const { return m_nInputs; }
  int GetNumOutputs() const { return m_nOutputs; }
  const KerasModel& GetModel() const { return m_KerasModel; }

 protected:
  NeuralClassifier(int inputs, int outputs);

  // How a classifier reports a first layer that does not take its input: the
  // message for a row count other than 1, and the one for other columns,
  // followed by the column count when withCount.
  struct InputMessages {
    std::string rows, cols;
    bool withCount;
  };
  static constexpr int kInputRefused = -2;
  // Reads the file, refusing it before any layer is allocated when its first
  // layer does not take GetNumInputs() values in one row (reported with
  // `messages`): 0, kInputRefused, or -1 when the file cannot be read.
  int ReadModel(const std::string& path, const InputMessages& messages);
  int FirstLayerCols() const;
  bool OutputFits() const;  // a vector of GetNumOutputs() values
  void ReportLoaded(const char* tag, const std::string& path) const;
  void ReportOutputSize(const char* className) const;
  int Accept();  // marks the model usable; its version
  int Reject();  // drops the model; -1
  // The frame and phone classifiers' load: read, checking rows and columns,
  // then check the outputs, reporting under className.
  int LoadChecked(const std::string& path, const char* className, const char* tag);

  // Whether a model is loaded and both counts fit it; reported under `where`
  // (the class and function, as the messages name them) when not.
  bool Fits(int inputCount, int outputCount, const char* where) const;
  // The frame and phone classifiers' evaluation: Fits, then the outputs, or
  // null.
  const double* EvaluateChecked(const float* input, int inputCount, int outputCount,
                                const char* where);
  // The frame and phone classifiers' evaluation of a block: Fits, then row r
  // of output (outputCount values) receives the outputs for row r of input
  // (inputCount values), as matrix products. 0, or -1 (reported by Fits).
  int EvaluateBlock(const float* input, int rows, int inputCount, double* output,
                    int outputCount, const char* where);

  // Evaluates the network on GetNumInputs() values; the GetNumOutputs()
  // outputs, or null when not loaded or the evaluation fails.
  template <typename T>
  const double* Evaluate(const T* input) {
    if (!m_bLoaded) return nullptr;
    for (int i = 0; i < m_nInputs; ++i) m_input[i] = static_cast<double>(input[i]);
    return Run();
  }

  KerasModel m_KerasModel;
  int m_nInputSize = 0;  // input width of the accepted model

 private:
  const double* Run();

  int m_nInputs;
  int m_nOutputs;
  bool m_bLoaded = false;
  std::vector<double> m_input;
  std::vector<double> m_rowsInput;  // grows to the largest block evaluated
};
