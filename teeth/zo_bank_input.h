// The pass input from the arrays the exported teeth functions take.
#pragma once

#include <cstdint>

#include "zo/zo_zizidav_pass.hpp"

namespace zo::zizidav {

// Copies n_donors stored patches of the (validated) stamp's size from bank, the
// donors' centres (2 x n_donors, x then y) and apertures and the canonical centre.
// n_donors must not be negative. A bank whose size leaves memory's range throws
// std::runtime_error "the bank of N donors is larger than memory".
tessera::BankData bankFromArrays(const tessera::GeometryStamp& stamp, const uint8_t* bank, int32_t n_donors,
                                 const double* cent, const double* c_canon, const double* aperture);

}  // namespace zo::zizidav
