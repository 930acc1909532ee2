/*
 * Both functions run a Python script from the source tree and turn a nonzero exit into an
 * exception carrying its output. One has the script write a model file. The other evaluates such a
 * file: it leaves the input tensors as raw float32 files in a temporary directory, and copies the
 * raw float64 results found there into a map keyed by stage name.
 */
#include "support/m4b_director.h"

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {

void writeM4bDirector(const std::string& path, const M4bPlan& plan) {
  const std::string python = fixturePython();
  if (python.empty()) throw std::runtime_error("m4b director: no python interpreter with onnx and numpy was found");
  const std::string script = std::string(ZO_SOURCE_DIR) + "/tests/support/make_m4b_director.py";
  std::string command = shellQuote(python) + " " + shellQuote(script) + " " + shellQuote(path) + " --batch " +
                        std::to_string(plan.batch) + " --seed " + std::to_string(plan.seed);
  if (plan.drift) command += " --drift";
  if (plan.stages) command += " --stages";
  std::string output;
  // Folding standard error into the captured output puts a Python traceback in the exception's
  // text.
  const int rc = runCommand(command + " 2>&1", &output);
  if (rc != 0) throw std::runtime_error("m4b director: " + script + " failed (" + std::to_string(rc) + "):\n" + output);
}

std::map<std::string, std::vector<double>> m4bReference(const std::string& path, const M4bInputs& inputs) {
  const std::string python = fixturePython();
  if (python.empty()) throw std::runtime_error("m4b reference: no python interpreter with onnx and numpy was found");
  TempDir dir;
  // The file holds the bare floats in host byte order, with no shape or count in front.
  const auto put = [&](const char* name, const std::vector<float>& values) {
    writeFile(dir.file(std::string(name) + ".f32"), values.data(), values.size() * sizeof(float));
  };
  put("pooled64", inputs.pooled64);
  put("P_rgb", inputs.P);
  put("kp_driving", inputs.kpDriving);
  put("kp_source", inputs.kpSource);
  const std::string script = std::string(ZO_SOURCE_DIR) + "/tests/support/m4b_reference.py";
  std::string output;
  // Inputs and results share one directory, kept apart by their .f32 and .f64 endings.
  const int rc = runCommand(shellQuote(python) + " " + shellQuote(script) + " " + shellQuote(path) + " " +
                                shellQuote(dir.path()) + " " + shellQuote(dir.path()) + " 2>&1",
                            &output);
  if (rc != 0) throw std::runtime_error("m4b reference: " + script + " failed (" + std::to_string(rc) + "):\n" + output);
  std::map<std::string, std::vector<double>> out;
  std::vector<std::string> names(std::begin(kM4bStages), std::end(kM4bStages));
  names.push_back("rgb");
  for (const std::string& name : names) {
    const std::vector<uint8_t> bytes = readFile(dir.file(name + ".f64"));
    std::vector<double>& values = out[name];
    // The file's size alone gives the count: 8192 bytes make 1024 doubles.
    values.resize(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  }
  return out;
}

}  // namespace zo::test
