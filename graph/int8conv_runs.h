// Where Int8ConvVNNI keeps the quantised columns of an image row: for each kernel
// column kx, the input columns kx x dw - pl + ox x sw of the output columns ox are
// one contiguous run, so that the row-sum kernels read consecutive pixels at any
// stride, dilation and pads. Runs of kernel columns that overlap share storage
// (at stride 1 and small dilations, one run holds the whole padded row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo {

struct Int8ColumnRuns {
  struct Run {
    int64_t first;  // image column of the first position (left of 0 and from W on: padding)
    int count;      // positions, one every stride columns
    size_t offset;  // first position within the quantised row
  };
  std::vector<Run> runs;
  std::vector<size_t> tapStart;  // per kernel column: the position of output column 0
  size_t rowPixels = 0;          // positions per quantised row
};

// Runs for ow output columns of an input row of `width`, with `slack` extra
// positions at the end of each run for kernels that read past the last column.
// Throws std::length_error when a run does not fit 32 bits.
Int8ColumnRuns int8ColumnRuns(int64_t ow, int64_t padLeft, int64_t stride, int64_t dilation, int64_t kernelWidth,
                              int64_t slack);

}  // namespace zo
