// Writes the fca networks of a synthetic bundle (bundle_fca.h).
#include "support/bundle_fca.h"

#include <filesystem>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {

// The encoder may lie in a subdirectory, so its parent directories are made first. The lip gap
// factor is passed in both modes, which keeps the script's arguments at five.
void writeFca(const FcaPlan& plan, const std::string& bundleDir, std::vector<std::string>& written) {
  const std::filesystem::path encoder = std::filesystem::path(bundleDir) / plan.encoder;
  std::filesystem::create_directories(encoder.parent_path());
  const std::string network = (std::filesystem::path(bundleDir) / "fca_stream.onnx").string();
  const std::vector<std::string> args = {encoder.string(), network, std::to_string(plan.layers),
                                         plan.speech ? "speech" : "slots", std::to_string(kSpeechOpenPerRms)};
  if (!runPython(supportScript("fca_networks.py"), args)) {
    throw std::runtime_error("bundle builder: the fca network script failed");
  }
  // Names are added only once the script has succeeded, so a failed run leaves the list as it was.
  written.push_back("fca_stream.onnx");
  written.push_back(plan.encoder);
}

}  // namespace zo::test
