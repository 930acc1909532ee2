/*
 * Decides how one build's quantised input lies in memory, then describes the work of filling it
 * band by band. quantisedLayout comes first: it takes the form from formsFor and sizes either the
 * column runs or the four-column transforms. bandOf turns a band number into a range of image
 * rows, and quantiseRows passes such a range on as a QuantiseBand. Each step reads the finished
 * layout, so each must get the geometry it was built from.
 */
#include "graph/int8conv_quantise.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "graph/zo_op_support.h"

namespace zo::int8conv {

namespace {

// A band reads a page of each plane in one stretch, enough for a processor's
// prefetcher to follow a plane; but an image has at least kLeastBands bands, which
// the parts of a call quantise between them.
constexpr int64_t kBandBytes = 4096;
constexpr int64_t kLeastBands = 8;

}  // namespace

Forms formsFor(const DotPath& path, const Int8ConvGeometry& g, const Int8ConvAttributes& a) {
  Forms f;
  f.fourColumns = path.winogradRows != nullptr && g.kW == 3 && a.strides[1] == 1 && a.dilations[1] == 1 &&
                  g.Cg * g.kH <= kWinogradMaxRowChannels;
  // The two limits come to 913 and 152. At kH 3 the first admits Cg up to 304, so Cg 200 takes the
  // four-column form but not the two-row one.
  f.twoRows = f.fourColumns && g.kH == 3 && a.strides[0] == 1 && a.dilations[0] == 1 &&
              g.Cg <= kWinogradMaxPairChannels;
  return f;
}

QuantisedLayout quantisedLayout(const DotPath& path, const Int8ConvGeometry& g, const Int8ConvAttributes& a) {
  const Layout& L = path.layout;
  QuantisedLayout q;
  q.layout = L;
  q.forms = formsFor(path, g, a);
  q.groups = static_cast<int>((g.Cg + L.group - 1) / L.group);
  q.firstColumn = -a.pads[1];
  q.step = static_cast<int>(a.strides[1]);
  const int64_t rowFloats = std::max<int64_t>(g.W, 1) * static_cast<int64_t>(sizeof(float));
  const int64_t pageRows = (kBandBytes + rowFloats - 1) / rowFloats;
  // For 224 x 224 a row is 896 bytes, a page covers 5 rows, and 224 / 8 allows 28: 5 rows a band,
  // 45 bands, the last of 4. Below 8 rows H / kLeastBands is 0, hence the floor of 1.
  q.bandRows = static_cast<int>(std::max<int64_t>(1, std::min(pageRows, g.H / kLeastBands)));
  q.bandsPerImage = (g.H + q.bandRows - 1) / q.bandRows;
  const auto tooLong = [&] { refuseInt8("the output row of " + std::to_string(g.OW) + " columns is too long"); };
  if (!q.forms.fourColumns) {
    try {
      q.runs = int8ColumnRuns(g.OW, a.pads[1], a.strides[1], a.dilations[1], g.kW, path.overrun());
    } catch (const std::length_error&) {
      tooLong();
    }
    op::elementCount({g.N, q.groups, g.H, static_cast<int64_t>(q.runs.rowPixels), L.group, L.elementBytes}, kInt8Name);
    q.groupStride = q.runs.rowPixels * L.group;
    q.rowElements = q.groups * q.groupStride;
    for (size_t start : q.runs.tapStart) q.tapOffsets.push_back(start * L.group);
    return q;
  }
  const int64_t transforms = (g.OW + kWinogradColumns - 1) / kWinogradColumns;
  // The last transform reads two columns past its own four. For OW 10 there are 3 transforms and
  // 16 columns; the last starts at 8 and reads up to 13.
  const int64_t columns = kWinogradColumns * (transforms + 1);
  if (columns > std::numeric_limits<int>::max()) tooLong();
  const int64_t run = transforms + path.overrun();
  op::elementCount({g.N, g.H, kWinogradParts, q.groups, run, L.group, L.elementBytes}, kInt8Name);
  q.transforms = static_cast<int>(transforms);
  q.columns = static_cast<int>(columns);
  q.groupStride = static_cast<size_t>(run) * L.group;
  q.componentStride = q.groups * q.groupStride;
  q.rowElements = kWinogradParts * q.componentStride;
  return q;
}

Band bandOf(const QuantisedLayout& q, const Int8ConvGeometry& g, size_t band) {
  const int64_t n = static_cast<int64_t>(band) / q.bandsPerImage;
  // With 45 bands of 5 rows in images of 224, band 50 is image 1, row 25, so input row 249.
  const int64_t first = static_cast<int64_t>(band) % q.bandsPerImage * q.bandRows;
  return {static_cast<size_t>(n * g.H + first), static_cast<int>(std::min<int64_t>(q.bandRows, g.H - first))};
}

QuantiseBand bandRows(const QuantisedLayout& q, const Int8ConvGeometry& g, const float* x, const Quantisation& qz,
                      size_t first, int rows, uint8_t* out) {
  const size_t iy = first % g.H, n = first / g.H;
  QuantiseBand b{};
  // Images lie C planes apart although only Cg are read. The rows must all belong to image n.
  b.x = x + (n * g.C * g.H + iy) * g.W;
  b.rowStride = static_cast<size_t>(g.W);
  b.plane = static_cast<size_t>(g.H) * g.W;
  b.channels = static_cast<int>(g.Cg);
  b.width = static_cast<int>(g.W);
  b.rows = rows;
  b.scale = qz.scale;
  b.zp = qz.zp;
  b.layout = q.layout;
  b.out = out;
  b.rowElements = q.rowElements;
  b.groupStride = q.groupStride;
  // Borrowed from q, which must outlive the band.
  b.runs = q.runs.runs.data();
  b.nRuns = static_cast<int>(q.runs.runs.size());
  b.step = q.step;
  if (q.forms.fourColumns) {
    b.first = q.firstColumn;
    b.columns = q.columns;
    b.transforms = q.transforms;
    b.componentStride = q.componentStride;
  }
  return b;
}

void quantiseRows(const QuantisedLayout& q, const Int8ConvGeometry& g, const float* x, const Quantisation& qz,
                  size_t first, int rows, uint8_t* out) {
  quantiseBand(bandRows(q, g, x, qz, first, rows, out));
}

}  // namespace zo::int8conv
