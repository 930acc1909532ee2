#include "audio/zo_network_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/zo_text.h"
#include "graph/gs_wire.h"

namespace zo::audio {

namespace {

// The opened file with the size its descriptor reports, or nothing with *why filled.
std::optional<OpenedFile> measured(file::Fd fd, file::Failure* why) {
  OpenedFile f{std::move(fd)};
  if (!f.fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || st.st_size < 0) {
    if (why) *why = file::Failure{errno, false, file::Failure::Step::inspect};
    return std::nullopt;
  }
  f.bytes = static_cast<uint64_t>(st.st_size);
  return f;
}

}  // namespace

std::optional<OpenedFile> openMeasured(const std::string& path, file::Failure* why) {
  return measured(file::openRegular(path, why), why);
}

std::optional<OpenedFile> openMeasuredBeneath(const file::Root& root, const std::string& name, file::Failure* why) {
  return measured(file::openRegularBeneath(root, name, why), why);
}

uint64_t readFrontInto(const OpenedFile& f, void* dst, uint64_t n, const std::string& path) {
  auto* out = static_cast<uint8_t*>(dst);
  const uint64_t want = std::min(n, f.bytes);
  uint64_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(f.fd.get(), out + got, static_cast<size_t>(want - got), static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("cannot read " + text::escapeControl(path) + " (" + std::strerror(errno) + ")");
    if (r == 0) break;  // the file shrank while we read it
    got += static_cast<uint64_t>(r);
  }
  return got;
}

namespace {

// The bytes of the opened network file f, or the refusal of why when it did not open.
std::vector<uint8_t> readOpenedNetwork(const std::string& path, const std::optional<OpenedFile>& f,
                                       const file::Failure& why) {
  if (!f) throw std::runtime_error("cannot open " + text::escapeControl(path) + " (" + why.what() + ")");
  if (f->bytes > kMaxNetworkBytes) {
    throw std::runtime_error(text::format("cannot open %s (%llu bytes, more than the %llu a network may hold)",
                                          text::escapeControl(path).c_str(),
                                          static_cast<unsigned long long>(f->bytes),
                                          static_cast<unsigned long long>(kMaxNetworkBytes)));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(f->bytes));
  bytes.resize(static_cast<size_t>(readFrontInto(*f, bytes.data(), f->bytes, path)));
  return bytes;
}

// A network runs from its file's bytes alone, as a director does: tensor data kept
// in other files would be opened by the runtime under names the network chose, of
// any size, past every bound checked here.
void refuseExternalData(const std::string& path, const std::vector<uint8_t>& bytes) {
  GsTensorRefs refs;
  try {
    refs = gsModelTensorRefs(gsSliceOf(bytes));
  } catch (const std::exception& e) {
    // Bytes that are no network at all: named as the runtime's own refusal would be.
    throw std::runtime_error(text::escapeControl(path) + ": " + e.what());
  }
  switch (refs) {
    case GsTensorRefs::none:
      return;
    case GsTensorRefs::external:
      throw std::runtime_error(text::escapeControl(path) +
                               " keeps tensor data in files of its own (external data); a network is loaded from its "
                               "file's bytes alone, so it is refused");
    case GsTensorRefs::tooDeep:
      break;
  }
  throw std::runtime_error(text::escapeControl(path) +
                           " nests subgraphs too deep to check its tensors for external data, so it is refused");
}

}  // namespace

std::vector<uint8_t> readNetworkFile(const std::string& path) {
  file::Failure why;
  const std::optional<OpenedFile> f = openMeasured(path, &why);
  return readOpenedNetwork(path, f, why);
}

std::vector<uint8_t> readNetworkBeneath(const file::Root& root, const std::string& name) {
  file::Failure why;
  const std::optional<OpenedFile> f = openMeasuredBeneath(root, name, &why);
  return readOpenedNetwork(root.pathOf(name), f, why);
}

std::unique_ptr<Ort::Session> networkSession(Ort::Env& env, const std::string& path, const std::vector<uint8_t>& bytes,
                                             const Ort::SessionOptions& options) {
  refuseExternalData(path, bytes);
  try {
    return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
  } catch (const Ort::Exception& e) {
    // The runtime's text does not say which file the bytes came from.
    throw Ort::Exception(text::escapeControl(path) + ": " + e.what(), e.GetOrtErrorCode());
  }
}

std::unique_ptr<Ort::Session> openNetworkFile(Ort::Env& env, const std::string& path,
                                              const Ort::SessionOptions& options) {
  file::Failure why;
  const std::optional<OpenedFile> f = openMeasured(path, &why);
  // A file the host names that does not open at all is the runtime's to report, in
  // its own words.
  if (!f && !why.notRegular && why.step == file::Failure::Step::open)
    return std::make_unique<Ort::Session>(env, path.c_str(), options);
  return networkSession(env, path, readOpenedNetwork(path, f, why), options);
}

std::unique_ptr<Ort::Session> openNetworkBeneath(Ort::Env& env, const file::Root& root, const std::string& name,
                                                 const Ort::SessionOptions& options) {
  const std::string path = root.pathOf(name);
  return networkSession(env, path, readNetworkBeneath(root, name), options);
}

}  // namespace zo::audio
