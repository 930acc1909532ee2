/*
 * Turns the JSON text of a bank sidecar and its manifest into the fields of one
 * ZizidavAttachInputs, throwing on input it will not accept. Each later reader builds on what the
 * earlier ones stored in that shared struct: the geometry gives the stored patch size, the donor
 * count is checked against that size, and the arrays are checked against the count. The manifest's
 * block is optional; where it repeats the geometry it must agree, and where it states a track
 * property it wins over the sidecar.
 */
#include "teeth/zo_zizidav_sidecar.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include "teeth/zo_teeth_read.h"

namespace zo::zizidav {
namespace {

using tessera::GeometryStamp;
using tessera::json::JVal;

constexpr const char* kSidecarFormat = "zizidav_bank.v1";

// The object under `key` of obj, or null when it is absent or of another type.
const JVal* objectAt(const JVal* obj, const char* key) {
  // A null obj is accepted, so lookups can go through a manifest block that may be absent.
  const JVal* v = obj ? obj->find(key) : nullptr;
  return v && v->isObject() ? v : nullptr;
}

const JVal* arrayAt(const JVal& obj, const char* key) {
  const JVal* v = obj.find(key);
  return v && v->isArray() ? v : nullptr;
}

// An optional string of a block that may be absent.
std::string blockStr(const JVal* block, const char* key, const std::string& fallback) {
  return block ? optStr(*block, key, fallback) : fallback;
}

GeometryStamp readStamp(const JVal& geometry, const std::string& what) {
  GeometryStamp s;
  // Keys and fields are paired by index alone, so the two tables must keep the same order; a swap
  // would load values into the wrong fields without an error here.
  for (size_t i = 0; i < tessera::kStampFields.size(); ++i)
    s.*tessera::kStampFields[i] = toInt32(reqNum(geometry, tessera::kStampKeys[i], what));
  return s;
}

// n_donors x band_h x band_w x 3 in 64 bits, or -1 when it leaves int64.
int64_t bankBytes(int64_t n, int64_t h, int64_t w) {
  // out carries the running product, and the chain stops at the first step that overflows. Sides
  // that each fit in 32 bits can still fail: 4 patches of 2147483647 x 2147483647 come to about
  // 2^64 pixels. A zero factor gives 0, not -1.
  int64_t out = 0;
  if (n < 0 || h < 0 || w < 0 || __builtin_mul_overflow(n, h, &out) || __builtin_mul_overflow(out, w, &out) ||
      __builtin_mul_overflow(out, int64_t{3}, &out))
    return -1;
  return out;
}

// Runs before the other readers so that no key is interpreted under a format that may define it
// differently.
void readFormat(const JVal& sidecar, const SidecarSource& from) {
  const std::string format = optStr(sidecar, "format", "");
  if (format != kSidecarFormat) {
    throw std::runtime_error(from.sidecar + " declares format '" + shown(format) + "', not '" + kSidecarFormat +
                             "' — this reader does not know that generation and will not guess at its keys.");
  }
}

void readGeometry(const JVal& sidecar, const JVal* block, const SidecarSource& from, ZizidavAttachInputs& in) {
  const JVal* geometry = objectAt(&sidecar, "geometry");
  if (!geometry) throw std::runtime_error(from.sidecar + " carries no `geometry` stamp");
  in.stamp = readStamp(*geometry, from.sidecar + ".geometry");
  // The sidecar's stamp is the one kept; the manifest's copy is only compared with it, and a
  // manifest without one passes.
  if (const JVal* declared = objectAt(block, "geometry")) {
    const GeometryStamp fromManifest = readStamp(*declared, "manifest.zizidav.geometry");
    if (!(fromManifest == in.stamp)) {
      throw std::runtime_error("teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " +
                               stampStr(fromManifest) + " vs " + from.sidecar + " " + stampStr(in.stamp) +
                               "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
    }
  }
  // 64-bit sizes: the fields are whatever the sidecar says.
  const int64_t w = in.stamp.stored_w(), h = in.stamp.stored_h();
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (w < 1 || h < 1) throw std::runtime_error("teeth stamp yields a non-positive stored patch (" + size + ")");
  // Must precede the casts below: a side of 3000000000 would not fit in int32_t, whose largest
  // value is 2147483647.
  if (w > std::numeric_limits<int32_t>::max() || h > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("teeth stamp yields a stored patch of " + size + ", beyond the 32-bit size range");
  in.band_w = static_cast<int32_t>(w);
  in.band_h = static_cast<int32_t>(h);
}

void readDonorCount(const JVal& sidecar, const SidecarSource& from, ZizidavAttachInputs& in) {
  const int32_t n = toInt32(reqNum(sidecar, "n_donors", from.sidecar));
  const std::string shownN = std::to_string(n);
  if (n <= 0) throw std::runtime_error(from.sidecar + " says n_donors=" + shownN);
  if (n > kMaxDonors) {
    throw std::runtime_error(from.sidecar + " carries n_donors=" + shownN + ", over the owner's cap of " +
                             std::to_string(kMaxDonors) +
                             " (ruling 2026-08-28). This reader REFUSES rather than capping: the selector is the bank's BUILD-time cap selector, and a second one here would change which donors reach the mouth while every count-based check stayed green. Rebuild the bank.");
  }
  // Needs band_h and band_w from readGeometry. n_donors is stored only after this last check,
  // since the array readers size their work by it.
  if (bankBytes(n, in.band_h, in.band_w) < 0) {
    throw std::runtime_error(from.sidecar + " describes " + shownN + " stored patches of " + std::to_string(in.band_w) +
                             "x" + std::to_string(in.band_h) + ", a bank no 64-bit size can hold");
  }
  in.n_donors = n;
}

// Accepts only a permutation: n values, all within [0, n) and none repeated, must cover every
// reference once. For n = 3, the order 2, 0, 1 passes and 2, 0, 2 is refused at its third entry.
// The caller has already matched the array's length to n, which the indexing here relies on.
void readTrackOrder(const JVal& order, const SidecarSource& from, ZizidavAttachInputs& in) {
  const int32_t n = in.n_donors;
  std::vector<bool> seen(static_cast<size_t>(n), false);
  in.track_order.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = toInt32(numberOr0(order.arr[static_cast<size_t>(i)]));
    if (v < 0 || v >= n) {
      throw std::runtime_error(from.sidecar + " track_order[" + std::to_string(i) + "]=" + std::to_string(v) +
                               " is outside [0," + std::to_string(n) + ")");
    }
    if (seen[static_cast<size_t>(v)]) {
      throw std::runtime_error(from.sidecar + " track_order is not a permutation (reference " + std::to_string(v) +
                               " appears twice) — the inverse permutation would leave a reference slot never written and the pass would blend uninitialised memory into a real mouth.");
    }
    seen[static_cast<size_t>(v)] = true;
    in.track_order.push_back(v);
  }
}

void readDonorArrays(const JVal& sidecar, const SidecarSource& from, ZizidavAttachInputs& in) {
  const JVal* order = arrayAt(sidecar, "track_order");
  const JVal* cent = arrayAt(sidecar, "cent");
  const JVal* aperture = arrayAt(sidecar, "aperture");
  const JVal* cCanon = arrayAt(sidecar, "c_canon");
  if (!order || !cent || !aperture || !cCanon)
    throw std::runtime_error(from.sidecar + " lacks one of track_order/cent/aperture/c_canon as an array");
  const size_t n = static_cast<size_t>(in.n_donors);
  if (order->arr.size() != n || cent->arr.size() != n || aperture->arr.size() != n) {
    throw std::runtime_error(from.sidecar + " says n_donors=" + std::to_string(n) + " but carries track_order=" +
                             std::to_string(order->arr.size()) + ", cent=" + std::to_string(cent->arr.size()) +
                             ", aperture=" + std::to_string(aperture->arr.size()) +
                             " — a count mismatch silently mis-orders the donors.");
  }
  if (cCanon->arr.size() != 2) throw std::runtime_error(from.sidecar + " c_canon is not a pair");
  readTrackOrder(*order, from, in);
  in.cent.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const JVal& pair = cent->arr[i];
    if (!pair.isArray() || pair.arr.size() != 2)
      throw std::runtime_error(from.sidecar + " cent[" + std::to_string(i) + "] is not an (x,y) pair");
    // Flattened x first, the layout in which TeethPass reads a bank's cent: donor i has x at 2 * i
    // and y at 2 * i + 1.
    in.cent.push_back(numberOr0(pair.arr[0]));
    in.cent.push_back(numberOr0(pair.arr[1]));
  }
  in.aperture.reserve(n);
  for (const JVal& a : aperture->arr) in.aperture.push_back(numberOr0(a));
  in.c_canon = {numberOr0(cCanon->arr[0]), numberOr0(cCanon->arr[1])};
}

// The manifest block takes precedence for each value. Codec and pixel format then fall back to the
// sidecar's codec object, while container and packing have fixed defaults. Only the pixel format
// is mandatory.
void readBankFields(const JVal& sidecar, const JVal* block, const SidecarSource& from, ZizidavAttachInputs& in) {
  const JVal* codec = objectAt(&sidecar, "codec");
  in.bank_container = blockStr(block, "bank_container", "mp4");
  in.bank_packing = blockStr(block, "bank_packing", "rgb24_frames");
  in.bank_codec = blockStr(block, "bank_codec", blockStr(codec, "codec", ""));
  in.bank_pix_fmt = blockStr(block, "bank_pix_fmt", blockStr(codec, "pix_fmt", ""));
  if (in.bank_pix_fmt.empty()) {
    throw std::runtime_error(from.dir + ": neither manifest.zizidav.bank_pix_fmt nor " + from.sidecar +
                             ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather than letting it guess.");
  }
}

}  // namespace

std::string stampStr(const GeometryStamp& s) {
  std::string out = "{";
  for (size_t i = 0; i < tessera::kStampFields.size(); ++i) {
    if (i) out += ", ";
    out += std::string(tessera::kStampKeys[i]) + "=" + std::to_string(s.*tessera::kStampFields[i]);
  }
  return out + "}";
}

// The calls follow what each needs: band sizes before the donor count, the count before the
// arrays. The donor vectors are appended to, so they must arrive empty; a second call on the same
// object would add to the first one's entries. An exception leaves the fields read so far in
// place.
void readSidecarAndBlock(const std::string& sidecarText, const std::string& manifestText, const SidecarSource& from,
                         ZizidavAttachInputs& in) {
  const JVal sidecar = parseJson(sidecarText, from.sidecar);
  const JVal manifest = parseJson(manifestText, from.manifest);
  const JVal* block = objectAt(&manifest, "zizidav");
  readFormat(sidecar, from);
  readGeometry(sidecar, block, from, in);
  readDonorCount(sidecar, from, in);
  readDonorArrays(sidecar, from, in);
  readBankFields(sidecar, block, from, in);
}

}  // namespace zo::zizidav
