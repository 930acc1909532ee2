#include "base/zo_ort.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zo::ort {
namespace {

// The runtime's own telemetry would start a thread with the first session, keep a
// device identifier under the user's home and offer its events for upload; the
// library sends nothing of its own, and that thread runs on into the host's exit
// handlers, which free what it reads. The runtime reads its switch when the first
// session starts, so it is set here, at load, while a process is most likely still
// single-threaded; a host that sets the switch itself keeps its value.
__attribute__((constructor)) void keepRuntimeTelemetryOff() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

const OrtApi* table() {
  static const OrtApi* t = [] {
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
    if (api) Ort::InitApi(api);
    return api;
  }();
  return t;
}

Ort::Env& sharedEnv() {
  // Never destroyed: sessions owned by objects with static lifetime may outlive any
  // exit-time destructor order we could pick.
  static Ort::Env* e = [] {
    auto* made = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zo_core");
    made->DisableTelemetryEvents();
    return made;
  }();
  return *e;
}

// Protocol-buffers fields of the one model below.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void number(std::string& out, uint32_t field, uint64_t v) {
  varint(out, field << 3);
  varint(out, v);
}
void bytes(std::string& out, uint32_t field, const std::string& payload) {
  varint(out, (field << 3) | 2);
  varint(out, payload.size());
  out += payload;
}

// ValueInfoProto of a float tensor [1].
std::string floatOfOne(const char* name) {
  std::string dim, shape, tensor, type, info;
  number(dim, 1, 1);         // Dimension.dim_value
  bytes(shape, 1, dim);      // TensorShapeProto.dim
  number(tensor, 1, 1);      // TypeProto.Tensor.elem_type FLOAT
  bytes(tensor, 2, shape);   // TypeProto.Tensor.shape
  bytes(type, 1, tensor);    // TypeProto.tensor_type
  bytes(info, 1, name);      // ValueInfoProto.name
  bytes(info, 2, type);      // ValueInfoProto.type
  return info;
}

// y = Identity(x): the smallest model a session can be made of.
std::string identityModel() {
  std::string node, graph, opset, model;
  bytes(node, 1, "x");
  bytes(node, 2, "y");
  bytes(node, 4, "Identity");
  bytes(graph, 1, node);
  bytes(graph, 2, "zo_domains");
  bytes(graph, 11, floatOfOne("x"));
  bytes(graph, 12, floatOfOne("y"));
  number(opset, 2, 13);  // the standard domain, opset 13
  number(model, 1, 8);   // ir_version
  bytes(model, 7, graph);
  bytes(model, 8, opset);
  return model;
}

// onnxruntime enters a custom domain's name into one process-wide table the first
// time a session is created with that domain, by a look-up and an add that no lock
// holds together: two such first sessions at once fail ("... the domain is already
// exist ...") or corrupt the table, which every session creation reads. A session
// made here, with an empty domain of each name the library uses and before the API
// is handed to anyone, enters them all; later sessions then only read the table.
void enterCustomDomains() {
  // Never freed: the runtime may keep pointers to a domain it was given.
  static std::vector<Ort::CustomOpDomain>* domains = new std::vector<Ort::CustomOpDomain>;
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  for (const char* name : kCustomDomains) {
    domains->emplace_back(name);
    options.Add(domains->back());
  }
  const std::string model = identityModel();
  Ort::Session session(sharedEnv(), model.data(), model.size(), options);
}

}  // namespace

const OrtApi& api() {
  const OrtApi* t = table();
  if (!t) {
    const OrtApiBase* base = OrtGetApiBase();
    throw std::runtime_error(std::string("onnxruntime ") + (base ? base->GetVersionString() : "?") +
                             " does not serve API version " + std::to_string(kApiVersion) + ".");
  }
  // A throw abandons the initialisation, so the next call tries again.
  static const bool entered = [] {
    try {
      enterCustomDomains();
    } catch (const Ort::Exception& e) {
      throw std::runtime_error(std::string("onnxruntime could not enter the library's custom-operator domains: ") +
                               e.what());
    }
    return true;
  }();
  (void)entered;
  return *t;
}

std::string runtimeVersion() { return OrtGetApiBase()->GetVersionString(); }

Ort::Env& env() {
  api();
  return sharedEnv();
}

}  // namespace zo::ort
