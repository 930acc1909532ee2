/*
 * Copies the caller's flat arrays into one BankData that owns its memory, taking the number of
 * bytes to read from the stamp's stored size and the donor count.
 */
#include "teeth/zo_bank_input.h"

#include <stdexcept>
#include <string>

namespace zo::zizidav {

tessera::BankData bankFromArrays(const tessera::GeometryStamp& stamp, const uint8_t* bank, int32_t n_donors,
                                 const double* cent, const double* c_canon, const double* aperture) {
  tessera::BankData b;
  b.stamp = stamp;
  const size_t donors = static_cast<size_t>(n_donors);
  size_t bankBytes = 0;
  // Checked before any copying, since a wrapped product would copy too few bytes for n_donors.
  // Stored patches of 100x200 take 60,000 bytes each, so 10 donors need 600,000.
  if (__builtin_mul_overflow(static_cast<size_t>(stamp.stored_h()) * static_cast<size_t>(stamp.stored_w()) * 3, donors,
                             &bankBytes)) {
    throw std::runtime_error("the bank of " + std::to_string(n_donors) + " donors is larger than memory");
  }
  b.bands.assign(bank, bank + bankBytes);
  b.cent.assign(cent, cent + 2 * donors);
  b.aperture.assign(aperture, aperture + donors);
  b.c_canon = {c_canon[0], c_canon[1]};
  b.n_donors = n_donors;
  return b;
}

}  // namespace zo::zizidav
