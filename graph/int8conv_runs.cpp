#include "graph/int8conv_runs.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zo {

Int8ColumnRuns int8ColumnRuns(int64_t ow, int64_t padLeft, int64_t stride, int64_t dilation, int64_t kernelWidth,
                              int64_t slack) {
  // In padded columns, kernel column kx starts at kx x dilation: runs are chains of
  // that column's residue modulo the stride, indexed by quotient.
  struct Chain {
    int64_t residue, begin, end;  // quotients [begin, end)
  };
  std::vector<Chain> chains;
  std::vector<std::pair<size_t, int64_t>> placed;  // per kx: chain, first quotient
  const int64_t length = ow + slack;
  for (int64_t kx = 0; kx < kernelWidth; ++kx) {
    const int64_t start = kx * dilation, residue = start % stride, quotient = start / stride;
    // Kernel columns ascend, so a residue's latest chain is the only one to extend.
    auto it = std::find_if(chains.rbegin(), chains.rend(), [&](const Chain& c) { return c.residue == residue; });
    if (it != chains.rend() && quotient <= it->end) {
      it->end = std::max(it->end, quotient + length);
      placed.emplace_back(static_cast<size_t>(chains.rend() - it - 1), quotient);
    } else {
      chains.push_back({residue, quotient, quotient + length});
      placed.emplace_back(chains.size() - 1, quotient);
    }
  }
  Int8ColumnRuns r;
  for (const Chain& c : chains) {
    if (c.end - c.begin > std::numeric_limits<int>::max()) throw std::length_error("a column run is too long");
    r.runs.push_back({c.residue + c.begin * stride - padLeft, static_cast<int>(c.end - c.begin), r.rowPixels});
    r.rowPixels += static_cast<size_t>(c.end - c.begin);
  }
  for (const auto& [chain, quotient] : placed)
    r.tapStart.push_back(r.runs[chain].offset + static_cast<size_t>(quotient - chains[chain].begin));
  return r;
}

}  // namespace zo
