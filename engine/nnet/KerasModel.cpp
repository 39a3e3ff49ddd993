/*
 * Loads, builds, writes and evaluates a chain of layers. Loading from a path reads the whole file
 * into memory and passes it to load_binary_data, which lets ReadLayers parse the records and
 * empties the model again if that fails. ReadLayers and add_layer both keep the input shape,
 * output shape and widest output in step with the layer list. An evaluation hands one tensor view
 * through the layers in order, each leaving it on its result for the next.
 */
#include "engine/nnet/KerasModel.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>

#include "engine/nnet/LayerConv2D.h"
#include "engine/nnet/LayerDense.h"
#include "engine/nnet/LayerDropout.h"
#include "engine/nnet/LayerFlatten.h"
#include "engine/nnet/LayerMaxPooling.h"
#include "platform/base/Diagnostics.h"

namespace {

// A 4-byte number plus a 1-byte code; a dropout layer has no body, so a record can really be this
// short.
constexpr int64_t kSmallestLayerRecord = 5;  // layer number and type code

// Gives an empty layer whose sizes are still to be read, or null for a code that is not known,
// which ReadLayers reports.
std::unique_ptr<keras::Layer> MakeLayer(char code) {
  switch (code) {
    case 'C': return std::make_unique<keras::LayerConv2D>();
    case 'M': return std::make_unique<keras::LayerMaxPooling>();
    case 'F': return std::make_unique<keras::LayerFlatten>();
    case 'D': return std::make_unique<keras::LayerDense>();
    case 'O': return std::make_unique<keras::LayerDropout>();
  }
  return nullptr;
}

// Whether `layer` takes `current` (a dims -1 shape: nothing fixed yet).
bool Takes(const keras::Layer& layer, const keras::Shape& current) {
  // A layer whose own input shape has dims -1, such as dropout, accepts whatever comes before it.
  const keras::Shape in = layer.input_shape();
  return in.dims == -1 || current.dims == -1 || in == current;
}

}  // namespace

KerasModel::~KerasModel() = default;

// Both load functions start here, so even a path that cannot be opened drops the model held
// before.
void KerasModel::clear() {
  m_layers.clear();
  m_nVersion = -1;
  m_inputShape = m_outputShape = keras::Shape();
  m_nWidestOutput = 0;
}

int KerasModel::load_binary_weights(const std::string& path, bool verbose,
                                    const FirstLayerCheck& check) {
  clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    pemu::DiagError() << "*** Error: Cannot load Keras Model file <" << path << ">\n";
    return -1;
  }
  std::string bytes;
  try {
    // All bytes are needed up front: the size checks during parsing compare against what remains
    // of the file.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    pemu::DiagError() << "Error in KerasModel::load_binary_weights(), out of memory.\n";
    return -1;
  }
  if (verbose) pemu::DiagOutput() << "Reading model from " << path << "\n";
  return load_binary_data(bytes, verbose, check);
}

int KerasModel::load_binary_data(std::string_view bytes, bool verbose,
                                 const FirstLayerCheck& check) {
  // Repeated after load_binary_weights because this function is also called directly.
  clear();
  keras::ModelReader in(bytes);
  int result;
  // The layer list, the layers and their weight and output vectors are allocated inside this call;
  // running out of memory becomes an ordinary failed load.
  try {
    result = ReadLayers(in, verbose, check);
  } catch (const std::bad_alloc&) {
    pemu::DiagError() << "Error in KerasModel::load_binary_weights(), out of memory.\n";
    result = -1;
  }
  if (result < 0) {
    // A read that runs out of bytes returns -1 without a message of its own, so it is reported
    // once here.
    if (in.HitEnd()) {
      pemu::DiagError() << "Error in KerasModel::load_binary_weights(), the file ends early.\n";
    }
    // Layers read before the failure are already in the list: if the third is bad, the first two
    // go as well.
    clear();
    return -1;
  }
  return 0;
}

int KerasModel::ReadLayers(keras::ModelReader& in, bool verbose, const FirstLayerCheck& check) {
  // Taken before anything is read, so the whole file counts: a 50,000-byte file gets 1,048,576 +
  // 50,000 = 1,098,576 values.
  int64_t outputBudget = kOutputAllowance + in.Remaining();
  int32_t version, count;
  if (!in.ReadInt(version) || !in.ReadInt(count)) return -1;
  // Bounds the reserve below. With 12 bytes left, 12 / 5 allows at most 2 layers; dividing avoids
  // a product that could overflow.
  if (count <= 0 || count > in.Remaining() / kSmallestLayerRecord) {
    pemu::DiagError() << "Error in KerasModel::load_binary_weights(), bad layer count " << count
                      << ".\n";
    return -1;
  }
  if (verbose) pemu::DiagOutput() << "Layers " << count << "\n";
  m_layers.reserve(count);
  keras::Shape current;
  for (int i = 0; i < count; ++i) {
    int32_t number;
    char code;
    if (!in.ReadInt(number) || !in.ReadByte(code)) return -1;
    if (verbose) pemu::DiagOutput() << "Layer " << number << " " << code << "\n";
    std::unique_ptr<keras::Layer> layer = MakeLayer(code);
    if (!layer) {
      pemu::DiagError() << "Error in KerasModel::load_binary_weights(), unknow layer.\n";
      return -1;
    }
    // Order matters from here on: sizes, the caller's check, the chain and the memory budget must
    // all pass before read_values allocates.
    if (layer->read_sizes(in) < 0) return -1;
    if (i == 0 && check && !check(*layer)) return -1;
    if (!Takes(*layer, current)) {
      pemu::DiagError() << "Error in KerasModel::load_binary_weights(), layer " << i << " (type=["
                        << code << "]) does not take the output of the layer before it.\n";
      return -1;
    }
    // The budget is shared by all layers. From 1,098,576 values, a layer of 640,000 leaves
    // 458,576, so a second of that size is refused.
    if (layer->buffer_values() > outputBudget) {
      pemu::DiagError() << "Error in KerasModel::load_binary_weights(), layer " << i << " (type=["
                        << code << "]) needs more memory than a model file of " << in.Size()
                        << " bytes may take.\n";
      return -1;
    }
    outputBudget -= layer->buffer_values();
    if (layer->read_values(in) < 0) return -1;
    if (verbose) {
      pemu::DiagOutput() << "Layer successfully loaded. Layer type=[" << code << "]\n";
      layer->print_weights();
    }
    // The first layer with a fixed shape decides the model's input; a leading dropout leaves it
    // open for the next layer.
    if (m_inputShape.dims == -1) m_inputShape = layer->input_shape();
    current = layer->output_shape(current);
    m_nWidestOutput = std::max(m_nWidestOutput, layer->buffer_values());
    // Must come last, since the move leaves the pointer null.
    m_layers.push_back(std::move(layer));
  }
  m_outputShape = current;
  m_nVersion = version;
  return 0;
}

// The result normally lies in a layer's own buffer, so the next evaluation overwrites it; copy it
// to keep it.
int KerasModel::compute_output(Tensor& t, bool verbose) {
  if (!is_loaded()) {
    pemu::DiagError() << "ERROR in KerasModel::compute_output() - no model loaded.\n";
    return -1;
  }
  // A model made only of dropout layers has no fixed input shape and takes any tensor that has
  // data.
  if (!t.data || (m_inputShape.dims != -1 && keras::Shape::Of(t) != m_inputShape)) {
    pemu::DiagError()
        << "ERROR in KerasModel::compute_output() - the input does not fit the model.\n";
    return -1;
  }
  for (const auto& layer : m_layers) {
    if (verbose) pemu::DiagOutput() << "Processing layer [" << layer->code() << "]\n";
    if (layer->compute_output(t) < 0) {
      pemu::DiagError()
          << "ERROR in KerasModel::compute_output() - Cannot process layer. Layer type=["
          << layer->code() << "]\n";
      return -1;
    }
    if (verbose) {
      pemu::DiagOutput() << "Output:\n";
      t.print();
    }
  }
  return 0;
}

int KerasModel::compute_rows(TensorRows& t) {
  if (!is_loaded()) {
    pemu::DiagError() << "ERROR in KerasModel::compute_rows() - no model loaded.\n";
    return -1;
  }
  // Stricter than compute_output: a model whose input is a volume, or was never fixed, is refused
  // here.
  if (!t.data || t.rows <= 0 || t.rows > get_max_rows() ||
      m_inputShape != keras::Shape::Vector(t.cols)) {
    pemu::DiagError()
        << "ERROR in KerasModel::compute_rows() - the input does not fit the model.\n";
    return -1;
  }
  for (const auto& layer : m_layers) {
    if (layer->compute_rows(t) < 0) {
      pemu::DiagError()
          << "ERROR in KerasModel::compute_rows() - Cannot process layer. Layer type=["
          << layer->code() << "]\n";
      return -1;
    }
  }
  return 0;
}

// The widest layer sets the limit: 512 values give 1,048,576 / 512 = 2048 rows. The inner maximum
// prevents division by zero when no layer has a buffer; the outer one still allows one row when a
// layer is wider than the allowance.
int KerasModel::get_max_rows() const {
  const int64_t widest = std::max<int64_t>(1, m_nWidestOutput);
  return static_cast<int>(std::max<int64_t>(1, kRowsAllowance / widest));
}

void KerasModel::print_weights() const {
  for (const auto& layer : m_layers) layer->print_weights();
}

int KerasModel::add_layer(std::unique_ptr<keras::Layer> layer) {
  // Validity comes first, because the shapes and buffer size used below are meaningful only for a
  // valid layer.
  if (!layer || !layer->is_valid()) {
    pemu::DiagError()
        << "Error in KerasModel::add_layer(), the layer's sizes or codes are not valid.\n";
    return -1;
  }
  if (!Takes(*layer, m_outputShape)) {
    pemu::DiagError() << "Error in KerasModel::add_layer(), layer type=[" << layer->code()
                      << "] does not take the output of the layer before it.\n";
    return -1;
  }
  if (m_inputShape.dims == -1) m_inputShape = layer->input_shape();
  // The old output shape goes in as the argument, since dropout returns it unchanged.
  m_outputShape = layer->output_shape(m_outputShape);
  m_nWidestOutput = std::max(m_nWidestOutput, layer->buffer_values());
  m_layers.push_back(std::move(layer));
  return 0;
}

// Layers are numbered by position from 0, so numbers read from a loaded file are not kept. An
// empty model yields a count of 0, which a load refuses.
std::string KerasModel::save_binary_data() const {
  keras::ModelWriter out;
  out.WriteInt(m_nVersion);
  out.WriteInt(static_cast<int32_t>(m_layers.size()));
  for (size_t i = 0; i < m_layers.size(); ++i) {
    out.WriteInt(static_cast<int32_t>(i));
    out.WriteByte(m_layers[i]->code());
    m_layers[i]->write_binary_weights(out);
  }
  return out.Bytes();
}

int KerasModel::save_binary_weights(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = save_binary_data();
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Tested after the close, which flushes, so a failed open, write or flush all end in -1.
  return file ? 0 : -1;
}
