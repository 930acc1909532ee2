// The donor-ordered bank of a synthetic bundle's teeth plan, as decoding its bank
// track gives it, and the teeth pass input built from it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bundle_builder.h"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::test {

// Donor d's stored patch as RGB24: its yuv444p frame converted by libswscale with
// bilinear filtering, which is what a decoder of the (lossless) bank track and a
// bilinear RGB24 conversion deliver.
std::vector<uint8_t> teethDonorRgb(const TeethPlan& t, int donor);
// Every donor's patch, donor 0 first.
std::vector<uint8_t> teethBankBytes(const TeethPlan& t);
// The pass input: that bank and the sidecar's centres, apertures and stamp.
tessera::BankData teethBankData(const TeethPlan& t);

}  // namespace zo::test
