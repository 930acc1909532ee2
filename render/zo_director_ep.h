// The execution-provider text of a director: the CPU provider (the empty text) or
// CoreML with a unit set; XNNPACK and every other text are refused.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <string>
#include <unordered_map>

namespace zo {

struct DirectorEp {
  bool isCpu = true;
  std::string units;  // CoreML's unit text: from the eighth character on, else "all"
};

// Throws std::runtime_error with the renderer's refusal for XNNPACK and unknown texts.
DirectorEp parseDirectorEp(const std::string& ep);

// The unit text of a provider text that starts with "coreml": what follows "coreml"
// and one separator character, or "all" when nothing does.
std::string coremlUnitsOf(const std::string& ep);

// "CPUOnly" for cpu, "CPUAndGPU" for gpu, "CPUAndNeuralEngine" for ane (exactly,
// case-sensitive), "ALL" for anything else.
const char* coremlComputeUnits(const std::string& units);

// The three options of the CoreML provider: "ModelFormat" "MLProgram",
// "MLComputeUnits" of the unit text and "ModelCacheDirectory" cacheDir.
std::unordered_map<std::string, std::string> coremlProviderOptions(const std::string& units,
                                                                   const std::string& cacheDir);

// CoreML, when the text asks for it, with its model format, units and the model
// cache of the bundle directory; nothing for the CPU provider.
void appendDirectorEp(Ort::SessionOptions& options, const DirectorEp& ep, const std::string& bundleDir);

}  // namespace zo
