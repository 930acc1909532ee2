// Feeds a bank track to the bank decoder: the first byte picks the donor count (1
// to 4), the second the stored patch (16 x 10 or 8 x 8) and the track order (the
// reversal turned by its upper bits), the rest is the track.
// Every outcome is a bank of exactly the stated size or a std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "zo/zo_bankdec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int n = 1 + data[0] % 4;
  const int w = data[1] % 2 == 0 ? 16 : 8, h = data[1] % 2 == 0 ? 10 : 8;
  std::vector<int32_t> order(static_cast<size_t>(n));
  const int turn = data[1] >> 1;
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = (n - 1 - i + turn) % n;
  std::vector<uint8_t> bank;
  try {
    bank = zo::tessera::decodeBankTrack(data + 2, static_cast<int64_t>(size - 2), n, h, w, order);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (bank.size() != static_cast<size_t>(n) * static_cast<size_t>(h) * static_cast<size_t>(w) * 3) std::abort();
  return 0;
}
