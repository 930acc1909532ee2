// The exported slot, carriage and members functions over the teeth members.
#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "teeth/zo_teeth_capi.h"
#include "zo/zo_zizidav.h"
#include "zo/zo_zizidav_members.hpp"

// Owns the text its getters hand out, so their pointers die with zo_zizidav_carriage_close.
struct zo_zizidav_carriage {
  zo::ZizidavCarriage c;
  std::string pathText;  // the last zo_zizidav_carriage_path result
};

// Holds the loaded members by value; the getters below return pointers into it, not copies, so a
// caller must finish with them before zo_zizidav_members_close.
struct zo_zizidav_members {
  zo::ZizidavAttachInputs in;
  std::array<int32_t, 12> stamp{};  // the stamp in the exported int layout
};

namespace {

// Static storage, so a text getter given a null handle still returns a readable string that
// outlives every handle.
constexpr char kEmpty[] = "";

// A carriage that says nothing is usable: default names, no paths, all missing.
void holdNothing(zo::ZizidavCarriage& c) {
  c = zo::ZizidavCarriage{};
  for (const char* key : zo::zizidav::kSlotKeys) c.missing.emplace_back(key);
}

// Taking the field as a member pointer keeps the null-handle rule in one place for all the text
// getters.
const char* textOf(const zo_zizidav_members* m, std::string zo::ZizidavAttachInputs::* field) {
  return m ? (m->in.*field).c_str() : kEmpty;
}

}  // namespace

extern "C" {

int zo_zizidav_slot_count(void) { return zo::zizidavSlotCount(); }

const char* zo_zizidav_slot_key(int index) {
  if (index < 0 || index >= zo::zizidavSlotCount()) return nullptr;
  return zo::zizidavSlotKeys()[static_cast<size_t>(index)];
}

// A bundle that cannot be examined still yields a handle, one with every slot missing; null means
// only a null bundle_dir or exhausted memory. Callers therefore judge the bundle by
// zo_zizidav_carriage_complete, not by the pointer.
zo_zizidav_carriage* zo_zizidav_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  auto* h = new (std::nothrow) zo_zizidav_carriage;
  if (!h) return nullptr;
  try {
    h->c = zo::zizidavCarriage(bundle_dir);
    return h;
  } catch (...) {
  }
  // The fallback allocates strings itself, so it needs its own guard: no exception may cross the C
  // boundary.
  try {
    holdNothing(h->c);
    return h;
  } catch (...) {  // not even the fallback fits in memory
  }
  delete h;
  return nullptr;
}

void zo_zizidav_carriage_close(zo_zizidav_carriage* c) { delete c; }

int zo_zizidav_carriage_complete(const zo_zizidav_carriage* c) { return c && c->c.complete ? 1 : 0; }

int zo_zizidav_carriage_declared(const zo_zizidav_carriage* c) { return c && c->c.declared ? 1 : 0; }

// The handle is not const because each call overwrites pathText, which ends the life of the
// pointer returned before. An unknown slot makes path() throw and reads as empty. A non-empty path
// is no proof of a file: a member that was not found keeps the path where it was looked for.
const char* zo_zizidav_carriage_path(zo_zizidav_carriage* c, const char* slot) {
  if (!c || !slot) return kEmpty;
  try {
    c->pathText = c->c.path(slot);
  } catch (...) {
    c->pathText.clear();
  }
  return c->pathText.c_str();
}

int zo_zizidav_carriage_missing_count(const zo_zizidav_carriage* c) {
  return c ? static_cast<int>(c->c.missing.size()) : 0;
}

// Keys come in slot order, and the first index past the end gives null, so a caller may loop until
// null.
const char* zo_zizidav_carriage_missing(const zo_zizidav_carriage* c, int index) {
  if (!c || index < 0 || static_cast<size_t>(index) >= c->c.missing.size()) return nullptr;
  return c->c.missing[static_cast<size_t>(index)].c_str();
}

zo_zizidav_members* zo_zizidav_members_open(const char* bundle_dir, char* err, int errlen) {
  constexpr const char* kFn = "zo_zizidav_members_open";
  if (!bundle_dir) {
    zo::zizidav::fill_err("zo_zizidav_members_open: null bundle_dir", err, errlen);
    return nullptr;
  }
  auto* h = new (std::nothrow) zo_zizidav_members;
  if (!h) {
    zo::zizidav::fill_err("zo_zizidav_members_open: out of memory", err, errlen);
    return nullptr;
  }
  const bool loaded = zo::zizidav::intoErr(kFn, err, errlen, false, [&] {
    h->in = zo::loadZizidavMembers(bundle_dir);
    // fields() returns a temporary array; keeping a copy in the handle gives
    // zo_zizidav_members_stamp something lasting to point to.
    h->stamp = h->in.stamp.fields();
    return true;
  });
  // A handle leaves here only fully loaded, so the getters need no check for a partial load.
  if (loaded) return h;
  delete h;
  return nullptr;
}

void zo_zizidav_members_close(zo_zizidav_members* m) { delete m; }

// Returns 0 on success and 1 on failure. Both buffers must hold zo_zizidav_members_band_bytes
// bytes and must not overlap, since patches are copied with memcpy. With a track order of {2, 0,
// 1}, track patch 0 lands in donor slot 2, patch 1 in slot 0 and patch 2 in slot 1.
int zo_zizidav_members_reorder(const zo_zizidav_members* m, const uint8_t* track, uint8_t* donor, char* err,
                               int errlen) {
  if (!m || !track || !donor) {
    zo::zizidav::fill_err("zo_zizidav_members_reorder: null argument", err, errlen);
    return 1;
  }
  return zo::zizidav::intoErr("zo_zizidav_members_reorder", err, errlen, 1, [&] {
    zo::reorderTrackToDonor(m->in, track, donor);
    return 0;
  });
}

// Three bytes per pixel: 2 donors of 4x5 patches give 2 x 4 x 5 x 3 = 120. bandBytes() answers -1
// for a negative or overflowing size, which becomes 0 here.
int64_t zo_zizidav_members_band_bytes(const zo_zizidav_members* m) {
  return m ? std::max<int64_t>(m->in.bandBytes(), 0) : 0;
}

int zo_zizidav_members_n_donors(const zo_zizidav_members* m) { return m ? m->in.n_donors : 0; }

// An empty vector's data() need not be null, so emptiness is turned into null explicitly.
const double* zo_zizidav_members_cent(const zo_zizidav_members* m) {
  return m && !m->in.cent.empty() ? m->in.cent.data() : nullptr;
}

const double* zo_zizidav_members_c_canon(const zo_zizidav_members* m) { return m ? m->in.c_canon.data() : nullptr; }

const double* zo_zizidav_members_aperture(const zo_zizidav_members* m) {
  return m && !m->in.aperture.empty() ? m->in.aperture.data() : nullptr;
}

const int32_t* zo_zizidav_members_stamp(const zo_zizidav_members* m) { return m ? m->stamp.data() : nullptr; }

const uint8_t* zo_zizidav_members_head_pt(const zo_zizidav_members* m) {
  return m && !m->in.head_pt.empty() ? m->in.head_pt.data() : nullptr;
}

int zo_zizidav_members_head_pt_len(const zo_zizidav_members* m) {
  // The loader caps the member far below the int range.
  return m ? static_cast<int>(m->in.head_pt.size()) : 0;
}

const char* zo_zizidav_members_head_json(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::head_json);
}

const char* zo_zizidav_members_manifest_json(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::manifest_json);
}

// Only the location is given: the loader reads the other members' contents but never opens the
// bank track.
const char* zo_zizidav_members_bank_track_path(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::bank_track_path);
}

const char* zo_zizidav_members_bank_container(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::bank_container);
}

const char* zo_zizidav_members_bank_codec(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::bank_codec);
}

const char* zo_zizidav_members_bank_pix_fmt(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::bank_pix_fmt);
}

const char* zo_zizidav_members_bank_packing(const zo_zizidav_members* m) {
  return textOf(m, &zo::ZizidavAttachInputs::bank_packing);
}

// Width and height size one patch of the reordered bank: donor d starts at byte d x band_w x
// band_h x 3.
int zo_zizidav_members_band_w(const zo_zizidav_members* m) { return m ? m->in.band_w : 0; }

int zo_zizidav_members_band_h(const zo_zizidav_members* m) { return m ? m->in.band_h : 0; }

}  // extern "C"
