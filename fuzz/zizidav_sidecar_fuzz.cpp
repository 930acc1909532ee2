// Feeds a bank sidecar and a bundle manifest (split at the first zero byte) to the
// teeth members' checks: every outcome is a checked record or a std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/alloc_peak.h"
#include "teeth/zo_zizidav_sidecar.h"

// Heap bound: both texts are copied once and parsed into trees of at most
// kMaxValues nodes each (19 MiB at the cap, one at a time); the record keeps a
// few numbers per donor.
constexpr size_t kPerByte = 8, kFixed = 24 * zo::fuzz::kMiB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zo::fuzz::HeapBound bound("teeth sidecar reader", size, kPerByte, kFixed);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string sidecar = input.substr(0, cut);
  const std::string manifest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  zo::ZizidavAttachInputs in;
  try {
    zo::zizidav::readSidecarAndBlock(sidecar, manifest, {"sidecar", "manifest", "dir"}, in);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const size_t n = static_cast<size_t>(in.n_donors);
  if (in.n_donors < 1 || in.n_donors > zo::zizidav::kMaxDonors) std::abort();
  if (in.track_order.size() != n || in.cent.size() != 2 * n || in.aperture.size() != n) std::abort();
  std::vector<bool> seen(n, false);
  for (const int32_t d : in.track_order) {
    if (d < 0 || static_cast<size_t>(d) >= n || seen[static_cast<size_t>(d)]) std::abort();
    seen[static_cast<size_t>(d)] = true;
  }
  if (in.band_w < 1 || in.band_h < 1 || in.band_w != in.stamp.stored_w() || in.band_h != in.stamp.stored_h())
    std::abort();
  if (in.bandBytes() < 0 || in.bank_pix_fmt.empty()) std::abort();
  try {
    in.stamp.validate();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
