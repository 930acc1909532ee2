// The teeth members of a bundle: the carriage, the one predicate, the loader and
// the reordering of a decoded bank.
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/zo_file.h"
#include "bundle/zo_bundle.h"
#include "teeth/zo_teeth_read.h"
#include "teeth/zo_zizidav_sidecar.h"
#include "zo/zo_zizidav_members.hpp"

namespace zo {
namespace {

using tessera::json::JVal;
using zizidav::kSlotCount;
using zizidav::kSlotKeys;
using zizidav::shown;

// A relative path whose every "/"-separated component is a plain file name: the
// bundle's own rule for the names a manifest supplies, grown to subdirectories.
bool isPlainMemberPath(const std::string& name) {
  size_t begin = 0;
  for (;;) {
    const size_t slash = name.find('/', begin);
    const std::string part = name.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    if (!isPlainMemberName(part)) return false;
    if (slash == std::string::npos) return true;
    begin = slash + 1;
  }
}

// The names and planes the manifest's "zizidav" block gives; a manifest that is
// absent, too large, unreadable or outside the bundle leaves the defaults and no
// declaration.
void readDeclaration(const file::Root& root, ZizidavCarriage& c) {
  std::string text;
  try {
    std::string outside;
    const std::string name = zizidav::manifestName(root, &outside);
    if (!name.empty()) text = zizidav::slurpText(root, name, zizidav::kMaxJsonMemberBytes);
  } catch (const std::exception&) {
    text.clear();
  }
  if (text.empty()) return;
  try {
    const JVal doc = zizidav::parseJson(text, "manifest");
    const JVal* block = doc.find("zizidav");
    if (!block || !block->isObject()) return;
    c.declared = true;
    if (const JVal* members = block->find("members"); members && members->isObject()) {
      for (int s = 0; s < kSlotCount; ++s) {
        const JVal* v = members->find(kSlotKeys[s]);
        if (v && v->isString() && !v->str.empty()) c.names[s] = v->str;
      }
    }
    if (const JVal* planes = block->find("planes"); planes && planes->isArray()) {
      for (const JVal& p : planes->arr)
        if (p.isString()) c.planes.push_back(p.str);
    }
  } catch (const std::exception&) {
    c.declared = false;
  }
}

// The carriage of the bundle at root, with each slot's member name below the root
// (legacy or canonical) that its path shows.
struct Located {
  ZizidavCarriage carriage;
  std::array<std::string, kSlotCount> members;
};

// Sets the slot's path, or records why it is missing or refused.
void locate(const file::Root& root, int slot, Located& l) {
  ZizidavCarriage& c = l.carriage;
  const std::string& name = c.names[slot];
  const char* key = kSlotKeys[slot];
  if (!isPlainMemberPath(name)) {
    c.refused.push_back(std::string("teeth: manifest.zizidav.members.") + key + " names '" + shown(name) +
                        "', which is not a plain member name inside the bundle — refusing to read it");
    c.missing.push_back(key);
    return;
  }
  std::string member = resolveMemberName(root, name);
  // Located beneath the bundle, of any kind, without opening it: nothing a link
  // leads to outside is opened, and what is no regular file is its reader's to refuse.
  file::Failure why;
  if (!file::locateBeneath(root, member, &why).ok() && !why.outside) {
    c.paths[slot] = root.pathOf(member);
    c.missing.push_back(key);
    return;
  }
  if (why.outside) {
    c.refused.push_back(std::string("teeth: member ") + key + " (" + shown(name) +
                        ") leads out of the bundle directory " + shown(root.path) +
                        " through a link — refusing to read it");
    c.missing.push_back(key);
    return;
  }
  c.paths[slot] = root.pathOf(member);
  l.members[slot] = std::move(member);
}

Located carriageIn(const file::Root& root) {
  Located l;
  readDeclaration(root, l.carriage);
  for (int s = 0; s < kSlotCount; ++s) locate(root, s, l);
  l.carriage.complete = l.carriage.missing.empty();
  return l;
}

// Every member read beneath the one root, so that the four and the manifest come
// from one directory whatever the bundle's name leads to meanwhile.
ZizidavAttachInputs loadIn(const file::Root& root) {
  const Located l = carriageIn(root);
  const ZizidavCarriage& c = l.carriage;
  requireZizidavMembers(c);
  std::string outside;
  const std::string manifest = zizidav::manifestName(root, &outside);
  if (!outside.empty()) throw std::runtime_error(outside);
  if (manifest.empty()) {
    throw std::runtime_error(shown(root.path) + " carries no " + zizidav::kManifestNames[0] + " or " +
                             zizidav::kManifestNames[1] +
                             " — the compose descriptor (unified.pi) the pass places its window by lives there, and placing a borrow window without it is guessing.");
  }
  ZizidavAttachInputs in;
  in.manifest_json = zizidav::slurpText(root, manifest, zizidav::kMaxJsonMemberBytes);
  in.head_json = zizidav::slurpText(root, l.members[zizidav::kHeadConfig], zizidav::kMaxJsonMemberBytes);
  in.head_pt = zizidav::slurpBytes(root, l.members[zizidav::kHeadWeights], zizidav::kMaxHeadWeightsBytes);
  in.bank_track_path = c.paths[zizidav::kBankTrack];
  const std::string sidecar = zizidav::slurpText(root, l.members[zizidav::kBankSidecar], zizidav::kMaxJsonMemberBytes);
  const zizidav::SidecarSource from{shown(c.names[zizidav::kBankSidecar]), shown(root.pathOf(manifest)),
                                    shown(root.path)};
  zizidav::readSidecarAndBlock(sidecar, in.manifest_json, from, in);
  return in;
}

}  // namespace

const std::array<const char*, zizidav::kSlotCount>& zizidavSlotKeys() { return zizidav::kSlotKeys; }

int zizidavSlotCount() { return zizidav::kSlotCount; }

ZizidavSlots::ZizidavSlots() {
  for (int s = 0; s < kSlotCount; ++s) name[s] = zizidav::kDefaultNames[s];
}

std::string ZizidavCarriage::path(const std::string& slotKey) const {
  for (int s = 0; s < kSlotCount; ++s)
    if (slotKey == kSlotKeys[s]) return paths[s];
  throw std::runtime_error("teeth: no such member slot '" + shown(slotKey) + "'");
}

MissingZizidavMember::MissingZizidavMember(const std::string& what, std::vector<std::string> missingSlots)
    : std::runtime_error(what), missing(std::move(missingSlots)) {}

int64_t ZizidavAttachInputs::bandBytes() const {
  int64_t out = 0;
  if (n_donors < 0 || band_h < 0 || band_w < 0 || __builtin_mul_overflow(int64_t{n_donors}, int64_t{band_h}, &out) ||
      __builtin_mul_overflow(out, int64_t{band_w}, &out) || __builtin_mul_overflow(out, int64_t{3}, &out))
    return -1;
  return out;
}

ZizidavCarriage zizidavCarriage(const std::string& bundlePath) { return carriageIn(resolveBundleRoot(bundlePath)).carriage; }

ZizidavCarriage zizidavCarriage(const Manifest& manifest) { return carriageIn(*bundleRootOf(manifest)).carriage; }

void requireZizidavMembers(const ZizidavCarriage& c) {
  if (c.complete) return;
  if (!c.refused.empty()) throw std::runtime_error(c.refused.front());
  std::string list;
  for (int s = 0; s < kSlotCount; ++s) {
    for (const std::string& m : c.missing) {
      if (m != kSlotKeys[s]) continue;
      if (!list.empty()) list += ", ";
      list += m + " (" + shown(c.names[s]) + ")";
    }
  }
  const size_t carried = c.missing.size() < kSlotCount ? kSlotCount - c.missing.size() : 0;
  std::string what = "missing teeth member(s): " + list + " — carries " + std::to_string(carried) + " of 4";
  if (c.declared) what += " and declares a manifest.zizidav block the members do not keep";
  what +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds without them (lumenta-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
  throw MissingZizidavMember(what, c.missing);
}

ZizidavAttachInputs loadZizidavMembers(const std::string& bundlePath) { return loadIn(resolveBundleRoot(bundlePath)); }

ZizidavAttachInputs loadZizidavMembers(const Manifest& manifest) { return loadIn(*bundleRootOf(manifest)); }

void reorderTrackToDonor(const ZizidavAttachInputs& in, const uint8_t* track, uint8_t* donor) {
  if (!track || !donor) throw std::runtime_error("teeth: null band buffer");
  if (in.n_donors < 0 || static_cast<size_t>(in.n_donors) != in.track_order.size())
    throw std::runtime_error("teeth: track_order does not match n_donors");
  const int64_t stride = int64_t{in.band_h} * in.band_w;
  if (stride == 0) throw std::runtime_error("teeth: zero reference stride");
  if (in.band_h < 0 || in.band_w < 0 || in.bandBytes() < 0) {
    throw std::runtime_error("teeth: a stored patch of " + std::to_string(in.band_w) + "x" + std::to_string(in.band_h) +
                             " has no byte size");
  }
  // Inputs built by hand pass here too: every donor slot is written exactly once,
  // and nothing is written outside the bank.
  const size_t n = in.track_order.size();
  std::vector<bool> seen(n, false);
  for (size_t i = 0; i < n; ++i) {
    const int32_t d = in.track_order[i];
    if (d < 0 || static_cast<size_t>(d) >= n || seen[static_cast<size_t>(d)]) {
      throw std::runtime_error("teeth: track_order[" + std::to_string(i) + "]=" + std::to_string(d) +
                               " does not place a patch of a permutation of [0," + std::to_string(n) + ")");
    }
    seen[static_cast<size_t>(d)] = true;
  }
  const size_t patch = static_cast<size_t>(stride) * 3;
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(donor + static_cast<size_t>(in.track_order[i]) * patch, track + i * patch, patch);
  }
}

}  // namespace zo
