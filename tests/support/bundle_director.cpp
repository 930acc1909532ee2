/*
 * Turns probe descriptions into ONNX models through a single Python run, and joins a lip template
 * together as plain text. Each probe becomes one JSON object, and the array of them goes to the
 * script on its command line along with a temporary directory. The script's results are read back
 * by position, "0.onnx" for the first probe, since a probe's key is not part of its JSON. The
 * compose-v2 text that comes back with a model has the form lipTemplateJson takes as an entry's
 * second half.
 */
#include "support/bundle_director.h"

#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {
namespace {

// The script's spelling differs from the enumerator for inlined ("inline") and warpBlock ("warp").
// The none case breaks out to the last return, so a value outside the enum also yields "none".
const char* coneName(SourceCone c) {
  switch (c) {
    case SourceCone::split: return "split";
    case SourceCone::inlined: return "inline";
    case SourceCone::warpBlock: return "warp";
    case SourceCone::none: break;
  }
  return "none";
}

const char* flag(bool b) { return b ? "true" : "false"; }

const char* kindName(DirectorKind k) {
  switch (k) {
    case DirectorKind::featSynth: return "featsynth";
    case DirectorKind::face: return "face";
    case DirectorKind::m4b: break;
  }
  return "m4b";
}

// Strings go in unescaped, so kpSourceName must hold no quote or backslash. A probe crop of 0
// takes the bundle's: 0 with a bundle crop of 256 writes 256. An unset trap is null, which keeps
// it apart from a trap at 0.
std::string directorJson(const ProbeDirector& p, int crop) {
  return std::string("{\"kind\":\"") + kindName(p.kind) +
         "\",\"batch\":" + std::to_string(p.batch) + ",\"crop\":" + std::to_string(p.crop > 0 ? p.crop : crop) +
         ",\"cone\":\"" + coneName(p.cone) + "\",\"cone_axis\":" + std::to_string(p.coneAxis) +
         ",\"kp_rows\":" + std::to_string(p.kpRows) +
         ",\"compose\":" + flag(p.compose) + ",\"grid_sample\":" + flag(p.gridSample) +
         ",\"baked_grid_sample\":" + flag(p.bakedGridSample) + ",\"blend\":" + flag(p.studentBlend) +
         ",\"head\":" + flag(p.headResize) + ",\"pooled_sequence\":" + flag(p.pooledSequence) +
         ",\"work\":" + std::to_string(p.work) + ",\"cone_work\":" + std::to_string(p.coneWork) +
         ",\"width\":" + std::to_string(p.width) + ",\"kp_source_name\":\"" + p.kpSourceName +
         "\",\"compose_v2\":" + flag(p.composeV2) + ",\"int8_conv\":" + flag(p.int8Conv) +
         ",\"trap\":" + (p.trapSourceX ? exactNumber(*p.trapSourceX) : std::string("null")) + "}";
}

}  // namespace

std::string probeMemberName(const ProbeDirector& probe) { return "model_" + probe.key + ".onnx"; }

std::vector<ProbeMember> writeProbeDirectors(const std::vector<ProbeDirector>& probes, int crop) {
  // Returning before the lookup lets a bundle without probes be built where there is no Python.
  if (probes.empty()) return {};
  const std::string python = fixturePython();
  if (python.empty()) throw std::runtime_error("bundle builder: no python with onnx was found at configure time");
  std::string directors = "[";
  for (size_t i = 0; i < probes.size(); ++i) directors += (i ? "," : "") + directorJson(probes[i], crop);
  directors += "]";
  TempDir out;
  const std::string script = std::string(ZO_SOURCE_DIR) + "/tests/support/probe_director.py";
  std::string log;
  // 2>&1 puts the script's error output into the log, which the exception below carries.
  const int rc = runCommand(shellQuote(python) + " " + shellQuote(script) + " " + shellQuote(out.path()) + " " +
                                shellQuote(directors) + " 2>&1",
                            &log);
  if (rc != 0) throw std::runtime_error("bundle builder: the probe director script failed:\n" + log);
  auto text = [&](const std::string& name) {
    const std::vector<uint8_t> bytes = readFile(out.file(name));
    return std::string(bytes.begin(), bytes.end());
  };
  std::vector<ProbeMember> members;
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string n = std::to_string(i);
    // The compose-v2 file is read only for a probe that asked for it; the others get an empty
    // string.
    members.push_back({text(n + ".onnx"), probes[i].composeV2 ? text(n + ".compose_v2.json") : ""});
  }
  return members;
}

// Each entry's name is quoted here but its JSON is inserted raw, so it must already be valid:
// {"a.onnx", "{}"} gives "graphs": {"a.onnx": {}}. An empty list leaves the whole block out.
std::string lipTemplateJson(int canvas, const std::vector<std::pair<std::string, std::string>>& composeV2) {
  std::string json = "{\"format\": \"lip-template-v1\", \"edge\": \"outward\", \"canvas\": " + std::to_string(canvas) +
                     ", \"feather_px\": 2, \"u_canon\": [[-1, 0], [0, -1], [1, 0], [0, 1]]";
  if (!composeV2.empty()) {
    json += ", \"compose_v2\": {\"schema\": \"compose-v2-structure-v1\", \"graphs\": {";
    for (size_t i = 0; i < composeV2.size(); ++i) {
      json += (i ? ", \"" : "\"") + composeV2[i].first + "\": " + composeV2[i].second;
    }
    json += "}}";
  }
  return json + "}";
}

}  // namespace zo::test
