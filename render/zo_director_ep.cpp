/*
 * Turns the caller's provider text into a session setting in two steps. The text is parsed first,
 * so a refused one throws before session options are touched, and the parsed result then decides
 * whether CoreML is appended. The unit text travels as given and is mapped to CoreML's own names
 * only when the options are built.
 */
#include "render/zo_director_ep.h"

#include <stdexcept>

#include "base/zo_text.h"
#include "zo/zo_renderer.hpp"

namespace zo {
namespace {

// Starting rfind at position 0 lets it match only there, so a long text is not searched to its
// end.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "coreml" is six characters and a separator: the unit set starts at the eighth.
constexpr size_t kCoremlUnitsAt = 7;

}  // namespace

DirectorEp parseDirectorEp(const std::string& ep) {
  DirectorEp out;
  if (ep.empty()) return out;
  // Both refusals quote the caller's text, so its control characters are escaped first.
  const std::string shown = text::escapeControl(ep);
  if (startsWith(ep, "xnnpack")) {
    throw std::runtime_error(
        "Renderer: ep '" + shown +
        "' is REFUSED. This renderer rewrites its graph to Zentrova custom-domain nodes (com.zentrova::GridSampleFast, and com.zentrova::WarpDirector wherever ZO_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them — measured 2026-09-15 on a published lumenta2-android AAR, null deref inside libonnxruntime.so at session create, on both a vask-served and a hand-staged copy of the same identity. It is a signal, not an exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on the same bytes.");
  }
  if (!startsWith(ep, "coreml")) throw std::runtime_error("Renderer: unknown ep '" + shown + "'");
  out.isCpu = false;
  out.units = coremlUnitsOf(ep);
  return out;
}

std::string coremlUnitsOf(const std::string& ep) {
  // The strict comparison keeps the result from being empty: "coreml" (6 characters) and "coreml:"
  // (7) both give "all", while "coreml:gpu" gives "gpu".
  return ep.size() > kCoremlUnitsAt ? ep.substr(kCoremlUnitsAt) : "all";
}

const char* coremlComputeUnits(const std::string& units) {
  if (units == "cpu") return "CPUOnly";
  if (units == "gpu") return "CPUAndGPU";
  if (units == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

std::unordered_map<std::string, std::string> coremlProviderOptions(const std::string& units,
                                                                   const std::string& cacheDir) {
  return {
      {"ModelFormat", "MLProgram"},
      {"MLComputeUnits", coremlComputeUnits(units)},
      {"ModelCacheDirectory", cacheDir},
  };
}

void appendDirectorEp(Ort::SessionOptions& options, const DirectorEp& ep, const std::string& bundleDir) {
  // With no provider appended, onnxruntime runs the graph on its built-in CPU provider.
  if (ep.isCpu) return;
  options.AppendExecutionProvider("CoreML", coremlProviderOptions(ep.units, coremlCacheDir(bundleDir)));
}

}  // namespace zo
