// The bank sidecar and the manifest's "zizidav" block: the checks of the teeth
// loader from parsing on, over texts already read.
#pragma once

#include <string>

#include "zo/zo_zizidav_members.hpp"

namespace zo::zizidav {

// What the loader knows of where the texts came from, for its refusals.
struct SidecarSource {
  std::string sidecar;   // the sidecar's member name, as shown in messages
  std::string manifest;  // the manifest's path, as shown in messages
  std::string dir;       // the bundle directory, as shown in messages
};

// Parses both texts and fills the stamp, donor, bank-format and stored-patch
// fields of `in`, refusing on the first failed check in the loader's order.
void readSidecarAndBlock(const std::string& sidecarText, const std::string& manifestText, const SidecarSource& from,
                         ZizidavAttachInputs& in);

// The stamp as "{canvas_w=.., canvas_h=.., ...}", fields in order.
std::string stampStr(const tessera::GeometryStamp& s);

}  // namespace zo::zizidav
