// Feeds arbitrary member names to zo_bundle_resolve_member over a scratch bundle
// with a file beside it and links inside it (to a member, to the directory above,
// to the root): every name either is refused (-1, out emptied) or gives a path that
// stays inside the bundle directory once "." and ".." are folded, and a member
// reported there (1) lies inside the bundle once every link is resolved.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/alloc_peak.h"
#include "zo/zo.h"

namespace {

namespace fs = std::filesystem;

char gRoot[] = "/tmp/zo_resolve_fuzz_XXXXXX";

void removeRoot() {
  std::error_code ec;
  fs::remove_all(gRoot, ec);
}

void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// root/bundle with manifest.json and drive/xs.f32, and root/secret outside it.
const std::string& bundleDir() {
  static const std::string dir = [] {
    if (!::mkdtemp(gRoot)) std::abort();
    std::atexit(removeRoot);
    const std::string b = std::string(gRoot) + "/bundle";
    fs::create_directories(b + "/drive");
    touch(b + "/manifest.json");
    touch(b + "/drive/xs.f32");
    touch(std::string(gRoot) + "/secret");
    if (::symlink("drive/xs.f32", (b + "/inlink").c_str()) != 0 || ::symlink("..", (b + "/up").c_str()) != 0 ||
        ::symlink("/", (b + "/rootlink").c_str()) != 0)
      std::abort();
    return b;
  }();
  return dir;
}

}  // namespace

// Heap bound: the name, the paths joined from it and their canonical forms, each a
// copy of the name and the bundle's path.
constexpr size_t kPerByte = 16, kFixed = 256 * zo::fuzz::kKiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = bundleDir();
  const zo::fuzz::HeapBound bound("member resolver", size, kPerByte, kFixed);
  const std::string name(reinterpret_cast<const char*>(data), size);  // a C caller's text ends at a zero byte
  char out[4096];
  out[0] = 'x';
  const int r = zo_bundle_resolve_member(dir.c_str(), name.c_str(), out, sizeof out);
  if (r == -1) {
    if (out[0] != '\0') std::abort();
    return 0;
  }
  if (r != 0 && r != 1) std::abort();
  const std::string folded = fs::path(out).lexically_normal().string();
  if (folded.rfind(dir + "/", 0) != 0 || folded.size() <= dir.size() + 1) std::abort();
  if (r == 1) {
    static const std::string real = fs::canonical(dir).string();
    std::error_code ec;
    const std::string target = fs::canonical(out, ec).string();
    if (ec || (target != real && target.rfind(real + "/", 0) != 0)) std::abort();
  }
  return 0;
}
