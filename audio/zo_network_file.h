// Sessions of the audio networks that a motion directory or a caller names by path,
// and the files of the audio engines read from one opened descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/zo_file.h"
#include "base/zo_ort.h"

namespace zo::audio {


// A regular file opened once, without blocking (a FIFO named like a file cannot
// stall the open), its kind and size taken from that descriptor: whatever the name
// points to later, the bytes read are the ones measured.
struct OpenedFile {
  file::Fd fd;
  uint64_t bytes = 0;
};
// The file the host names by its own path, opened, or nothing with *why filled.
std::optional<OpenedFile> openMeasured(const std::string& path, file::Failure* why = nullptr);
// The file `name` of a directory opened once (a motion or a2x directory, a bundle),
// opened beneath it: one that leads out is refused (why->outside).
std::optional<OpenedFile> openMeasuredBeneath(const file::Root& root, const std::string& name,
                                              file::Failure* why = nullptr);

// Reads the first min(n, f.bytes) bytes of f into dst and returns how many arrived:
// fewer when the file shrank meanwhile. Throws "cannot read " + path (the reason)
// when a read fails.
uint64_t readFrontInto(const OpenedFile& f, void* dst, uint64_t n, const std::string& path);

// onnxruntime parses a network as one protobuf message, which cannot exceed 2 GiB.
constexpr uint64_t kMaxNetworkBytes = (uint64_t{1} << 31) - 1;

// The bytes of the network file at path, read from one descriptor (openMeasured).
// "cannot open " + path + " (why)" when it does not open or is not a regular file;
// a file above kMaxNetworkBytes is refused before anything is read.
std::vector<uint8_t> readNetworkFile(const std::string& path);
// The same for the file `name` beneath a directory opened once (texts name
// root.pathOf(name)), also when it leads out of it: "cannot open " + path + " (leads
// out of its directory through a link)".
std::vector<uint8_t> readNetworkBeneath(const file::Root& root, const std::string& name);

// A session of network bytes read from path. A network whose tensors keep data in
// other files (external data) is refused, wherever they point: path + " keeps tensor
// data in files of its own (external data); ...". A failure of the runtime is passed
// on as an Ort::Exception whose text is path, ": " and the runtime's text.
std::unique_ptr<Ort::Session> networkSession(Ort::Env& env, const std::string& path, const std::vector<uint8_t>& bytes,
                                             const Ort::SessionOptions& options);

// networkSession of the bytes of the network file at path, opened once, so that it
// cannot turn into a FIFO or another file between its check and its read; the same
// refusals as readNetworkFile. A file the host names that does not open at all
// (missing, unreadable) is left to the runtime, whose text says why.
std::unique_ptr<Ort::Session> openNetworkFile(Ort::Env& env, const std::string& path,
                                              const Ort::SessionOptions& options);
// networkSession of the network file `name` beneath a directory opened once: a file
// there is never opened by its name, so every refusal is readNetworkBeneath's,
// with the open's own reason.
std::unique_ptr<Ort::Session> openNetworkBeneath(Ort::Env& env, const file::Root& root, const std::string& name,
                                                 const Ort::SessionOptions& options);

}  // namespace zo::audio
