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

class Fetcher {
 public:
  Fetcher(const uint8_t* file, const std::vector<ZipEntry>& entries, const std::vector<StateItem>& state)
      : file_(file), entries_(entries), state_(state) {}

  bool has(const char* key) const {
    for (const StateItem& item : state_)
      if (textOf(item.key) == key) return true;
    return false;
  }

  void fetch(const Wanted& w, HeadWeights& out) const {
    const PVal& t = tensor(w.key);
    checkShape(w, t);
    uint64_t count = 1;
    for (const int64_t n : w.shape) count *= static_cast<uint64_t>(n);
    const std::string key = text::escapeControl(textOf(t.storage));
    const ZipEntry* e = storageEntry(textOf(t.storage));
    if (!e) throw std::runtime_error("teeth: head storage " + key + " missing");
    // offset + count floats, without letting the sum or the product wrap.
    const uint64_t floats = e->size / 4, offset = static_cast<uint64_t>(t.offset);
    if (offset > floats || count > floats - offset)
      throw std::runtime_error("teeth: head storage " + key + " too small");
    std::vector<float>& dst = out.*w.field;
    dst.resize(count);
    std::memcpy(dst.data(), file_ + e->offset + offset * 4, count * 4);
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
