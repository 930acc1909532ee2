// Where Int8ConvVNNI keeps its input quantised for one row-sum build, and the walk
// that fills it. The input's channel planes lie H x W floats apart, and a row of the
// quantised input holds every channel of one image row; so a walk that quantised
// row after row would read each row's stretch of every plane in turn, a jump of a
// plane per stretch, which the caches and prefetchers of some processors serve
// poorly. Rows are therefore quantised in bands of a few rows, plane by plane: the
// band's rows of a few planes at a time, up to a page of each plane in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/int8conv_geometry.h"
#include "graph/int8conv_kernels.h"
#include "graph/int8conv_runs.h"

namespace zo::int8conv {

// The forms of the row sums a build takes on a geometry: kernels three columns wide
// at stride and dilation 1 take the four-column form on a build that has it (the
// 16-bit one), and three rows high as well its two-row form, where the sums stay
// within 32 bits.
struct Forms {
  bool fourColumns = false;
  bool twoRows = false;
};
Forms formsFor(const DotPath& path, const Int8ConvGeometry& g, const Int8ConvAttributes& a);

// The quantised input of one build, image row after image row, rowElements elements
// each (of the layout's element size; int16 in the four-column form). Direct form:
// [channel group][run position][channel in group], a row's groups adjacent, so the
// taps of one output row read a few contiguous stretches. Four-column form:
// [component][channel group][transform j][channel in pair], each component run
// holding the row's transforms and the row-sum kernel's overrun (zeros).
struct QuantisedLayout {
  Layout layout;
  Forms forms;
  int groups = 0;                  // channel groups of the input's Cg channels
  int64_t firstColumn = 0;         // image column of the row's first position: -pl
  int step = 1;                    // image columns between positions: the horizontal stride
  size_t rowElements = 0;          // per image row
  size_t groupStride = 0;          // between channel groups of one run
  Int8ColumnRuns runs;             // direct form: the row's runs
  std::vector<size_t> tapOffsets;  // direct form, per kernel column: output column 0 within the row
  int transforms = 0;              // four-column form: transforms per row, ceil(OW / 4)
  int columns = 0;                 // four-column form: quantised columns per row
  size_t componentStride = 0;      // four-column form: between components of one row
  int bandRows = 1;                // image rows quantised together, plane by plane
  int64_t bandsPerImage = 1;

  size_t rowBytes() const { return rowElements * layout.elementBytes; }
};

// The layout of build `path`'s quantised input on geometry g. Refuses (as the
// operator's contract error) a row or buffer whose size does not fit.
QuantisedLayout quantisedLayout(const DotPath& path, const Int8ConvGeometry& g, const Int8ConvAttributes& a);

// The quantisation of the whole input: its scale and zero point.
struct Quantisation {
  float scale = 1.0f;
  int32_t zp = 0;
};

// The image rows of band `band` (batch x bandsPerImage + band of the image): the
// first input row (batch x H + image row) and how many.
struct Band {
  size_t firstRow;
  int rows;
};
Band bandOf(const QuantisedLayout& q, const Int8ConvGeometry& g, size_t band);

// Quantises `rows` image rows of one image from input row `first` on into `out`
// (rows x rowBytes()), by the scalar rule, plane by plane (quantiseBand). The
// four-column form quantises each row from
// column -pl on, the six columns of every transform included, then transforms it.
void quantiseRows(const QuantisedLayout& q, const Int8ConvGeometry& g, const float* x, const Quantisation& qz,
                  size_t first, int rows, uint8_t* out);

// What quantiseRows hands the kernel.
QuantiseBand bandRows(const QuantisedLayout& q, const Int8ConvGeometry& g, const float* x, const Quantisation& qz,
                      size_t first, int rows, uint8_t* out);

}  // namespace zo::int8conv
