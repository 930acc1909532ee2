// The head network file: the ten tensors of the blend head, fetched from the
// state dictionary the archive's pickle program builds.
#include <bit>
#include <cstring>
#include <stdexcept>

#include "base/zo_text.h"
#include "teeth/zo_head_archive.h"
#include "zo/zo_zizidav_head.hpp"

namespace zo::tessera {
namespace {

using headfile::PVal;
using headfile::StateItem;
using headfile::ZipEntry;

// The storages hold little-endian floats; the hosts this runs on are little-endian.
static_assert(std::endian::native == std::endian::little);

struct Wanted {
  const char* key;
  std::vector<int64_t> shape;
  std::vector<float> HeadWeights::* field;
};

const Wanted kCandidate[] = {
    {"cand.0.weight", {16, 7, 3, 3}, &HeadWeights::cand0_w}, {"cand.0.bias", {16}, &HeadWeights::cand0_b},
    {"cand.2.weight", {16, 16, 3, 3}, &HeadWeights::cand2_w}, {"cand.2.bias", {16}, &HeadWeights::cand2_b},
    {"cand.4.weight", {1, 16, 3, 3}, &HeadWeights::cand4_w}, {"cand.4.bias", {1}, &HeadWeights::cand4_b},
};
const Wanted kSynthesis[] = {
    {"syn.0.weight", {16, 3, 3, 3}, &HeadWeights::syn0_w}, {"syn.0.bias", {16}, &HeadWeights::syn0_b},
    {"syn.2.weight", {1, 16, 3, 3}, &HeadWeights::syn2_w}, {"syn.2.bias", {1}, &HeadWeights::syn2_b},
};

std::string_view textOf(const PVal::Text& t) { return t ? std::string_view(*t) : std::string_view(); }

template <typename T>
std::string listOf(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t k = 0; k < v.size(); ++k) s += (k ? "," : "") + std::to_string(v[k]);
  return s + "]";
}

class Fetcher {
 public:
  Fetcher(const uint8_t* file, const std::vector<ZipEntry>& entries, const std::vector<StateItem>& state)
      : file_(file), entries_(entries), state_(state) {}

  bool has(const char* key) const {
    for (const StateItem& item : state_)
      if (textOf(item.key) == key) return true;
    return false;
  }

  // The tensor as its strides lay it out in its storage (a transposed, channels-last,
  // sliced or expanded view saves that way), gathered row-major over its shape.
  void fetch(const Wanted& w, HeadWeights& out) const {
    const PVal& t = tensor(w.key);
    checkShape(w, t);
    const std::vector<uint64_t> steps = strides(w, t);
    // The element count is the expected shape's, checked above: whatever its
    // strides, a tensor yields no more than the head's own values (4,082 floats in
    // all), however few storage bytes it reads (a stride of 0 reads one float for
    // a whole dimension).
    uint64_t count = 1;
    for (const int64_t n : w.shape) count *= static_cast<uint64_t>(n);
    const std::string key = text::escapeControl(textOf(t.storage));
    const ZipEntry* e = storageEntry(textOf(t.storage));
    if (!e) throw std::runtime_error("teeth: head storage " + key + " missing");
    // The furthest element the tensor reads, offset + sum((size - 1) x stride),
    // must lie inside the storage; summed so that nothing wraps.
    const uint64_t floats = e->size / 4;
    uint64_t last = static_cast<uint64_t>(t.offset);
    bool inside = last < floats;
    for (size_t d = 0; inside && d < steps.size(); ++d) {
      const uint64_t span = static_cast<uint64_t>(w.shape[d] - 1);
      inside = span == 0 || steps[d] <= (floats - 1 - last) / span;
      if (inside) last += span * steps[d];
    }
    if (!inside) refuseSmall(w, t, steps, *e, key);
    std::vector<float>& dst = out.*w.field;
    dst.resize(count);
    const uint8_t* storage = file_ + e->offset;
    std::vector<int64_t> index(steps.size(), 0);
    uint64_t at = static_cast<uint64_t>(t.offset);
    for (uint64_t k = 0; k < count; ++k) {
      std::memcpy(&dst[k], storage + at * 4, 4);
      for (size_t d = steps.size(); d-- > 0;) {  // the next index, the last dimension fastest
        if (++index[d] < w.shape[d]) {
          at += steps[d];
          break;
        }
        at -= static_cast<uint64_t>(w.shape[d] - 1) * steps[d];
        index[d] = 0;
      }
    }
  }

 private:
  const PVal& tensor(const char* key) const {
    const PVal* found = nullptr;
    size_t n = 0;
    for (const StateItem& item : state_) {
      if (textOf(item.key) != key) continue;
      if (!found) found = item.tensor.get();
      ++n;
    }
    if (n > 1) {
      throw std::runtime_error(std::string("teeth: head .pt names '") + key + "' " + std::to_string(n) +
                               " times — ambiguous");
    }
    if (!found) throw std::runtime_error(std::string("teeth: head .pt lacks '") + key + "'");
    return *found;
  }

  // A storage the tensor reads past: which tensor, how far it reads and how much the
  // member holds. The furthest element, offset + sum((size - 1) x stride), stays
  // below 2^37 (each term below 2^31 x 16), so it is summed as it is.
  [[noreturn]] static void refuseSmall(const Wanted& w, const PVal& t, const std::vector<uint64_t>& steps,
                                       const ZipEntry& e, const std::string& key) {
    uint64_t last = static_cast<uint64_t>(t.offset);
    for (size_t d = 0; d < steps.size(); ++d) last += static_cast<uint64_t>(w.shape[d] - 1) * steps[d];
    throw std::runtime_error("teeth: head storage " + key + " too small: '" + w.key + "' (sizes " +
                             listOf(w.shape) + ", strides " + listOf(steps) + ", offset " +
                             std::to_string(t.offset) + ") reads float " + std::to_string(last) + " of " + text::escapeControl(e.name) + ", which holds " +
                             std::to_string(e.size / 4) + " (" + std::to_string(e.size) + " bytes); " +
                             std::string(headfile::kReadForm));
  }

  static void checkShape(const Wanted& w, const PVal& t) {
    const std::vector<PVal::Ref>& sizes = t.shape->items;
    bool same = sizes.size() == w.shape.size();
    for (size_t k = 0; same && k < sizes.size(); ++k) same = sizes[k]->i == w.shape[k];
    if (same) return;
    std::string shown;
    for (const PVal::Ref& s : sizes) shown += std::to_string(s->i) + ",";
    throw std::runtime_error(std::string("teeth: head '") + w.key + "' has shape [" + shown +
                             "] — not the BlendHead(16) arch");
  }

  // One integer stride per dimension; a dimension of size 1 never moves, so its
  // stride is any number (torch writes such tensors with whatever stride the view
  // had) and counts as 0. Any other stride is at least 0.
  static std::vector<uint64_t> strides(const Wanted& w, const PVal& t) {
    const std::vector<PVal::Ref>& given = t.strides->items;
    bool integers = t.strides->kind == PVal::kTuple && given.size() == w.shape.size();
    for (size_t d = 0; integers && d < given.size(); ++d) integers = given[d]->kind == PVal::kInt;
    if (!integers) {
      throw std::runtime_error(std::string("teeth: head '") + w.key +
                               "' does not give one integer stride for each of its " +
                               std::to_string(w.shape.size()) + " dimensions");
    }
    std::vector<uint64_t> steps(given.size(), 0);
    for (size_t d = 0; d < given.size(); ++d) {
      if (w.shape[d] == 1) continue;
      if (given[d]->i < 0) {
        throw std::runtime_error(std::string("teeth: head '") + w.key + "' has stride " +
                                 std::to_string(given[d]->i) + " in dimension " + std::to_string(d) +
                                 " — a negative stride is no layout torch saves");
      }
      steps[d] = static_cast<uint64_t>(given[d]->i);
    }
    return steps;
  }

  // The first member, in central-directory order, named <folder>/data/<key>: the
  // whole last component must be the key ("/data/1" is not "/data/11").
  const ZipEntry* storageEntry(std::string_view key) const {
    const std::string suffix = "/data/" + std::string(key);
    for (const ZipEntry& e : entries_)
      if (e.name.ends_with(suffix)) return &e;
    return nullptr;
  }

  const uint8_t* file_;
  const std::vector<ZipEntry>& entries_;
  const std::vector<StateItem>& state_;
};

}  // namespace

int HeadWeights::params() const {
  size_t n = 0;
  for (const auto* v : {&cand0_w, &cand0_b, &cand2_w, &cand2_b, &cand4_w, &cand4_b, &syn0_w, &syn0_b, &syn2_w, &syn2_b})
    n += v->size();
  return static_cast<int>(n);
}

HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) {
  const std::vector<ZipEntry> entries = headfile::readCentralDirectory(bytes.data(), bytes.size());
  const ZipEntry& program = headfile::pickleEntry(entries);
  const std::vector<StateItem> state = headfile::runPickle(bytes.data() + program.offset, program.size);
  if (state.empty()) throw std::runtime_error("teeth: head .pt state_dict is empty");
  const Fetcher fetcher(bytes.data(), entries, state);
  HeadWeights w;
  for (const Wanted& t : kCandidate) fetcher.fetch(t, w);
  bool synthesis = false;
  for (const Wanted& t : kSynthesis) synthesis = synthesis || fetcher.has(t.key);
  if (synthesis)
    for (const Wanted& t : kSynthesis) fetcher.fetch(t, w);
  return w;
}

}  // namespace zo::tessera
