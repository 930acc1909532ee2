// One network of the motion pipeline: its session, input and output names and the
// input shapes it declares. Inputs are passed by position and bound with those
// shapes; the first output is written straight into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zo_file.h"
#include "base/zo_ort.h"

namespace zo::motion {

// The CoreML unit text that the provider text asks for, or nullopt for the CPU
// provider (the empty text). Any text that does not start with "coreml" is refused
// with "zo_motion: unknown ep '" + ep + "'".
std::optional<std::string> coremlUnits(const std::string& ep);

// Session options of a motion network: intra-op threads, inter-op 1, every graph
// optimisation, spinning off unless ZO_ORT_SPIN starts with '1', and the CoreML
// provider with the options of coremlProviderOptions when the text asks for it (a
// runtime without it refuses with its own text).
Ort::SessionOptions netOptions(int threads, const std::string& ep, const std::string& cache_dir);

class Net {
 public:
  // Creates the session of the network file `name` of the motion directory, opened
  // beneath root, and records its names and input shapes. Throws the runtime's text
  // (or "cannot open PATH (...)" for a file that is not a regular file).
  void open(Ort::Env& env, const file::Root& root, const std::string& name, int threads, const std::string& ep,
            const std::string& cache_dir);

  // Runs the network: inputs[i] holds counts[i] floats for input i, in the
  // network's order; out receives out_count floats as the first output, bound with
  // out_shape. Throws the runtime's text when a buffer or shape does not fit.
  void run(std::initializer_list<const float*> inputs, std::initializer_list<size_t> counts, float* out,
           size_t out_count, std::initializer_list<int64_t> out_shape);

 private:
  std::unique_ptr<Ort::Session> session;  // declared first: released after the lists
  std::string name;                       // the file, for our own refusals
  std::vector<std::string> in_names;
  std::vector<std::string> out_names;
  std::vector<const char*> in_name_ptrs;
  std::vector<const char*> out_name_ptrs;
  std::vector<std::vector<int64_t>> in_shapes;
  Ort::MemoryInfo mem{nullptr};
};

}  // namespace zo::motion
