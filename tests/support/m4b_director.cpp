#include "support/m4b_director.h"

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
  std::string output;
  const int rc = runCommand(command + " 2>&1", &output);
  if (rc != 0) throw std::runtime_error("m4b director: " + script + " failed (" + std::to_string(rc) + "):\n" + output);
}

}  // namespace zo::test
