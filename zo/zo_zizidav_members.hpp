// The teeth members of a bundle: the reference bank track, its sidecar, and the
// blend head's weights and configuration. The carriage says which are there and
// where; the loader reads and checks all four into the inputs a teeth attach or a
// one-shot run takes. Everything runs on the caller's thread, keeps no state and
// reads the files afresh on every call, all of them beneath one opening of the
// bundle's directory.
#ifndef ZO_ZIZIDAV_MEMBERS_HPP
#define ZO_ZIZIDAV_MEMBERS_HPP

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/zo_export.h"
#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_manifest.hpp"

namespace zo {

namespace zizidav {

// Slot indices, the order of every slot table.
enum Slot : int { kBankTrack = 0, kBankSidecar = 1, kHeadWeights = 2, kHeadConfig = 3 };
inline constexpr int kSlotCount = 4;

inline constexpr std::array<const char*, kSlotCount> kSlotKeys = {"bank_track", "bank_sidecar", "head_weights",
                                                                  "head_config"};
inline constexpr std::array<const char*, kSlotCount> kDefaultNames = {
    "zizidav_bank.v1.mp4", "zizidav_bank.v1.json", "zizidav_head.v1.pt", "zizidav_head.v1.json"};
// The bundle manifest is the first of these that opens.
inline constexpr std::array<const char*, 2> kManifestNames = {"manifest.json", "meta.json"};

// Donor count cap of the bank format, inclusive.
inline constexpr int32_t kMaxDonors = 1024;

}  // namespace zizidav

ZO_API const std::array<const char*, zizidav::kSlotCount>& zizidavSlotKeys();
ZO_API int zizidavSlotCount();

// One member file name per slot, in slot order; defaults to the four default names.
struct ZO_API ZizidavSlots {
  ZizidavSlots();
  std::array<std::string, zizidav::kSlotCount> name;

  std::string& operator[](size_t slot) { return name[slot]; }
  const std::string& operator[](size_t slot) const { return name[slot]; }
};

// Which teeth members a bundle has and where they are.
struct ZO_API ZizidavCarriage {
  ZizidavSlots names;                                // the manifest's "zizidav"."members", else the defaults
  std::array<std::string, zizidav::kSlotCount> paths;  // empty for a refused slot
  bool complete = false;                             // all four paths open for reading
  std::vector<std::string> missing;                  // slot keys that do not open (or are refused), slot order
  bool declared = false;                             // the manifest's top-level "zizidav" is an object
  std::vector<std::string> planes;                   // string entries of its "planes", carried for hosts
  // Why a slot was refused, slot order: a member name that is not a plain path
  // inside the bundle, or a member whose links lead out of it. Such a member is
  // never read and counts as missing.
  std::vector<std::string> refused;

  // The slot's path; a text that is no slot key throws std::runtime_error.
  std::string path(const std::string& slotKey) const;
};

// What requireZizidavMembers throws for an incomplete carriage.
class ZO_API MissingZizidavMember : public std::runtime_error {
 public:
  MissingZizidavMember(const std::string& what, std::vector<std::string> missingSlots);
  std::vector<std::string> missing;  // slot keys, slot order
};

// The checked teeth members of a bundle.
struct ZO_API ZizidavAttachInputs {
  int32_t n_donors = 0;                 // 1 to 1024
  std::vector<int32_t> track_order;     // entry i: donor of the bank track's frame i (a permutation)
  std::vector<double> cent;             // donor mouth centres, x at 2i, y at 2i + 1
  std::array<double, 2> c_canon{};      // canonical mouth centre, x then y
  std::vector<double> aperture;         // per donor
  tessera::GeometryStamp stamp;
  std::vector<uint8_t> head_pt;         // the whole head-weights member
  std::string head_json;                // the whole head-config member
  std::string manifest_json;            // the whole bundle manifest
  std::string bank_track_path;
  std::string bank_container = "mp4";
  std::string bank_codec;
  std::string bank_pix_fmt;
  std::string bank_packing = "rgb24_frames";
  int32_t band_w = 0;                   // stored-patch width (the stamp's stored_w)
  int32_t band_h = 0;                   // stored-patch height

  // n_donors x band_h x band_w x 3: the size of either bank layout. -1 when a
  // field is negative or the product leaves int64 (never for a loaded record).
  int64_t bandBytes() const;
};

// Looks the teeth members up in a bundle (a directory or a packed container).
// Missing members are data, not failures: it throws only where resolving the
// bundle path does.
ZO_API ZizidavCarriage zizidavCarriage(const std::string& bundlePath);
ZO_API ZizidavCarriage zizidavCarriage(const Manifest& manifest);

// Returns when the carriage is complete. A refused slot throws std::runtime_error
// with its reason; otherwise an incomplete carriage throws MissingZizidavMember.
ZO_API void requireZizidavMembers(const ZizidavCarriage& carriage);

// Reads and checks the four members. Throws std::runtime_error (MissingZizidavMember
// for absent members) on the first failed check; nothing is left behind.
ZO_API ZizidavAttachInputs loadZizidavMembers(const std::string& bundlePath);
ZO_API ZizidavAttachInputs loadZizidavMembers(const Manifest& manifest);

// Copies each stored patch of the track-ordered bank to its donor position.
// Both buffers hold inputs.bandBytes() bytes and must not overlap. Throws
// std::runtime_error on inputs that could not place every patch exactly once.
ZO_API void reorderTrackToDonor(const ZizidavAttachInputs& inputs, const uint8_t* track, uint8_t* donor);

}  // namespace zo

#endif
