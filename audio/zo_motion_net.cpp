/*
 * Wraps an onnxruntime session so that a caller can run a network on plain float buffers.
 * Net::open must come first: it turns the thread count and provider text into session options,
 * loads the session, and caches the names and input shapes. Net::run then binds the caller's
 * buffers to those cached entries by position.
 */
#include "audio/zo_motion_net.h"

#include <cstdlib>
#include <stdexcept>

#include "audio/zo_network_file.h"
#include "base/zo_text.h"
#include "render/zo_director_ep.h"

namespace zo::motion {
namespace {

// Only the first character counts, so a value of 10 also turns spinning on, and an unset variable
// leaves it off.
bool spinRequested() {
  const char* v = std::getenv("ZO_ORT_SPIN");
  return v != nullptr && v[0] == '1';
}

}  // namespace

std::optional<std::string> coremlUnits(const std::string& ep) {
  if (ep.empty()) return std::nullopt;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // whole text then goes to coremlUnitsOf.
  if (ep.rfind("coreml", 0) != 0) throw std::runtime_error("zo_motion: unknown ep '" + text::escapeControl(ep) + "'");
  return coremlUnitsOf(ep);
}

Ort::SessionOptions netOptions(int threads, const std::string& ep, const std::string& cache_dir) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  if (!spinRequested()) o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (const std::optional<std::string> units = coremlUnits(ep)) {
    o.AppendExecutionProvider("CoreML", coremlProviderOptions(*units, cache_dir));
  }
  return o;
}

// Call this once per Net: the name and shape lists are appended to, so a second call would leave
// the first network's entries in front.
void Net::open(Ort::Env& env, const file::Root& root, const std::string& member, int threads, const std::string& ep,
               const std::string& cache_dir) {
  // Built before the file is touched, so an unknown provider text throws first.
  const Ort::SessionOptions options = netOptions(threads, ep, cache_dir);
  session = audio::openNetworkBeneath(env, root, member, options);
  name = member;
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < session->GetInputCount(); ++i) {
    // The runtime's copy of the name is freed at the end of the statement, so the string keeps its
    // own.
    in_names.emplace_back(session->GetInputNameAllocated(i, alloc).get());
    in_shapes.push_back(session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
  }
  for (size_t i = 0; i < session->GetOutputCount(); ++i) {
    out_names.emplace_back(session->GetOutputNameAllocated(i, alloc).get());
  }
  // Pointers are taken only once the lists are complete: a growing vector moves its strings, which
  // can leave earlier c_str() results dangling.
  for (const std::string& n : in_names) in_name_ptrs.push_back(n.c_str());
  for (const std::string& n : out_names) out_name_ptrs.push_back(n.c_str());
  mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

void Net::run(std::initializer_list<const float*> inputs, std::initializer_list<size_t> counts, float* out,
              size_t out_count, std::initializer_list<int64_t> out_shape) {
  // Inputs go by position: a network that declares another count cannot be fed.
  if (inputs.size() != in_names.size() || counts.size() != inputs.size()) {
    throw std::runtime_error(text::format("%s takes %zu input(s) where the motion pipeline feeds %zu",
                                          text::escapeControl(name).c_str(), in_names.size(), inputs.size()));
  }
  if (out_names.empty()) throw std::runtime_error(text::escapeControl(name) + " declares no output");
  std::vector<Ort::Value> in;
  in.reserve(inputs.size());
  const size_t* count = counts.begin();
  size_t i = 0;
  for (const float* data : inputs) {
    const std::vector<int64_t>& shape = in_shapes[i++];
    // The tensor wraps the caller's buffer without copying, so the data must stay in place until
    // Run returns. CreateTensor wants a mutable pointer, hence the cast, though Run only reads its
    // inputs.
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(data), *count++, shape.data(), shape.size()));
  }
  Ort::Value result = Ort::Value::CreateTensor<float>(mem, out, out_count, out_shape.begin(), out_shape.size());
  session->Run(Ort::RunOptions{nullptr}, in_name_ptrs.data(), in.data(), in.size(), out_name_ptrs.data(), &result, 1);
}

}  // namespace zo::motion
