// Access to onnxruntime: every part of the library talks to it through the API
// table of version 26 and one process-wide environment.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>

namespace zo::ort {

// The programming interface version the library is written against.
constexpr uint32_t kApiVersion = 26;

// The custom-operator domains the library registers on its sessions.
constexpr const char* kZentrovaDomain = "com.zentrova";
constexpr const char* kInt8Domain = "com.zentrova.int8";
constexpr const char* kCustomDomains[] = {kZentrovaDomain, kInt8Domain};

// The runtime's API table at kApiVersion; also makes Ort:: (the C++ wrapper) use it.
// Before it first returns, every domain of kCustomDomains is entered into the
// runtime's process-wide table of domains (see zo_ort.cpp), so that sessions built
// on any number of threads at once only read that table.
// Throws std::runtime_error when the loaded runtime cannot serve that version.
const OrtApi& api();

// Version text of the loaded runtime ("1.30.0").
std::string runtimeVersion();

// The process-wide environment, created on first use (warnings and worse logged).
Ort::Env& env();

}  // namespace zo::ort
