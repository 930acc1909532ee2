// Writes head network files: pickle programs and stored ZIP archives.
#include "support/head_pt_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zo::test {
namespace {

// Appends the low `bytes` bytes of v, least significant first, and drops higher bits: le(out,
// 0x4246, 2) appends 0x46 0x42, the letters FB.
void le(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// The CRC-32 that ZIP uses, worked out bit by bit without a table. The mask 0u - (c & 1u) is all
// ones when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const std::string& data) {
  uint32_t c = 0xffffffffu;
  for (const unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A fixed mixing step with no state of its own, so the same seed gives the same tensor values on
// every run.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Copies the floats in the host's byte order. The empty case skips memcpy, since data() of an
// empty vector may be null.
std::string floatBytes(const std::vector<float>& v) {
  std::string out(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

PickleWriter& PickleWriter::op(uint8_t opcode) {
  out_.push_back(static_cast<char>(opcode));
  return *this;
}

PickleWriter& PickleWriter::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

PickleWriter& PickleWriter::proto(uint8_t v) {
  op(0x80);
  return op(v);
}

// TUPLE1, TUPLE2 and TUPLE3 are the opcodes 0x85 to 0x87, so n must be 1, 2 or 3; they take their
// elements from the stack without a mark.
PickleWriter& PickleWriter::tupleN(int n) { return op(static_cast<uint8_t>(0x84 + n)); }

// Picks the shortest form by range: one unsigned byte, two unsigned bytes, four signed bytes, then
// LONG1. Negative numbers skip the unsigned forms, so -1 takes four bytes.
PickleWriter& PickleWriter::integer(int64_t v) {
  if (v >= 0 && v < 256) {
    op('K');
    le(out_, static_cast<uint64_t>(v), 1);
  } else if (v >= 0 && v < 65536) {
    op('M');
    le(out_, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    binint(static_cast<int32_t>(v));
  } else {
    // LONG1: the fewest bytes of two's complement that keep the sign.
    std::string bytes;
    int64_t rest = v;
    // Stops once the remaining bits are pure sign and the last byte's top bit agrees with it.
    // 2147483648 gives 00 00 00 80, whose top bit would read as negative, so a fifth byte 00
    // follows.
    do {
      bytes.push_back(static_cast<char>(rest & 0xff));
      rest >>= 8;  // arithmetic: a negative number ends in -1
    } while (!((rest == 0 && !(bytes.back() & 0x80)) || (rest == -1 && (bytes.back() & 0x80))));
    op(0x8a);
    out_.push_back(static_cast<char>(bytes.size()));
    out_ += bytes;
  }
  return *this;
}

PickleWriter& PickleWriter::binint(int32_t v) {
  op('J');
  le(out_, static_cast<uint32_t>(v), 4);
  return *this;
}

// BINUNICODE: the four-byte length counts the bytes of s, not its characters, and s is expected to
// be UTF-8.
PickleWriter& PickleWriter::str(const std::string& s) {
  op('X');
  le(out_, s.size(), 4);
  out_ += s;
  return *this;
}

// GLOBAL ends both names with a newline, so neither may contain one.
PickleWriter& PickleWriter::global(const std::string& module, const std::string& name) {
  op('c');
  out_ += module + "\n" + name + "\n";
  return *this;
}

// The short form has one byte for the memo index, so 255 is the last that fits; get() splits at
// the same point.
PickleWriter& PickleWriter::put(uint32_t n) {
  if (n > 255) return longPut(n);
  op('q');
  le(out_, n, 1);
  return *this;
}

PickleWriter& PickleWriter::longPut(uint32_t n) {
  op('r');
  le(out_, n, 4);
  return *this;
}

PickleWriter& PickleWriter::get(uint32_t n) {
  if (n > 255) return longGet(n);
  op('h');
  le(out_, n, 1);
  return *this;
}

PickleWriter& PickleWriter::longGet(uint32_t n) {
  op('j');
  le(out_, n, 4);
  return *this;
}

// Stores the top of the stack under the next free index and leaves it on the stack. Explicit put()
// calls do not advance nextMemo_.
PickleWriter& PickleWriter::memo() { return put(nextMemo_++); }

// Up to three values use the counted opcodes, and only longer tuples need a mark below their
// elements. {3, 3} becomes K 3, K 3, TUPLE2, while four sizes become MARK, the values, TUPLE.
PickleWriter& PickleWriter::intTuple(const std::vector<int64_t>& values) {
  if (values.empty()) return emptyTuple();
  if (values.size() > 3) mark();
  for (const int64_t v : values) integer(v);
  return values.size() > 3 ? tuple() : tupleN(static_cast<int>(values.size()));
}

// The first use of id writes the object and memoizes it; later uses fetch it from the memo.
// nextMemo_ is read after write(), which may take indices itself, and is the index memo() then
// assigns.
PickleWriter& PickleWriter::shared(const std::string& id, const std::function<void()>& write) {
  const auto it = memoOf_.find(id);
  if (it != memoOf_.end()) return get(it->second);
  write();
  memoOf_.emplace(id, nextMemo_);
  return memo();
}

PickleWriter& PickleWriter::sharedGlobal(const std::string& module, const std::string& name) {
  // The prefixes "global " and "str " keep a string apart from a global that has the same text.
  return shared("global " + module + " " + name, [&] { global(module, name); });
}

PickleWriter& PickleWriter::sharedStr(const std::string& s) {
  return shared("str " + s, [&] { str(s); });
}

// Writes a call of _rebuild_tensor_v2 as pickle operations: the function, a tuple of its
// arguments, then REDUCE. The arguments are the storage, offset, sizes, strides, a false
// requires_grad and an empty OrderedDict. A negative numel stands for offset plus element count,
// which suits a contiguous view; empty strides mean row-major.
PickleWriter& PickleWriter::tensor(const std::string& key, const std::vector<int64_t>& sizes, int64_t offset,
                                   const std::string& storageClass, int64_t numel,
                                   const std::vector<int64_t>& strides) {
  int64_t count = 1;
  for (const int64_t s : sizes) count *= s;
  const std::vector<int64_t> steps = strides.empty() ? stridesInOrder(sizes, {}) : strides;
  sharedGlobal("torch._utils", "_rebuild_tensor_v2");
  // This mark opens the argument tuple, and the next line's opens the storage's persistent id
  // inside it. Each tuple() closes the innermost open mark, so the order of the two matters.
  mark();
  mark().sharedStr("storage").sharedGlobal("torch", storageClass).sharedStr(key).sharedStr("cpu");
  // PERSID replaces the id tuple with the storage object, which becomes the first argument.
  integer(numel < 0 ? offset + count : numel).tuple().memo().persid();
  integer(offset).intTuple(sizes).memo().intTuple(steps).memo().boolean(false);
  sharedGlobal("collections", "OrderedDict").emptyTuple().reduce().memo();
  return tuple().memo().reduce().memo();
}

ZipWriter& ZipWriter::add(const std::string& name, const std::string& data) {
  Member m;
  m.name = name;
  m.data = data;
  return add(std::move(m));
}

ZipWriter& ZipWriter::add(Member m) {
  members_.push_back(std::move(m));
  return *this;
}

ZipWriter& ZipWriter::comment(const std::string& c) {
  comment_ = c;
  return *this;
}

// Writes each member's local header and data to out while collecting its directory entry in
// central, then appends the directory and the end record. The data goes in verbatim whatever
// method says, so both size fields of the local header are equal.
std::string ZipWriter::bytes() const {
  std::string out, central;
  for (const Member& m : members_) {
    const uint64_t local = out.size();
    // Data aligned as torch aligns it: an extra field (id "FB") of padding.
    std::string extra;
    if (m.align > 0) {
      // Where the data would start with no padding: 30 bytes of fixed header, the name, and 4
      // bytes of extra field id and length. For a member at 0 with a 16-byte name and align 64
      // that is 50, so 14 bytes of padding bring the data to 64.
      const size_t at = local + 30 + m.name.size() + 4;
      const size_t align = static_cast<size_t>(m.align);
      const size_t pad = (align - at % align) % align;
      le(extra, 0x4246, 2);
      le(extra, pad, 2);
      extra += std::string(pad, 'Z');
    }
    const uint32_t crc = crc32(m.data);
    le(out, 0x04034b50, 4);
    le(out, 20, 2);  // version needed
    le(out, 0, 2);   // flags
    le(out, m.method, 2);
    le(out, 0, 4);  // time, date
    le(out, crc, 4);
    le(out, m.data.size(), 4);
    le(out, m.data.size(), 4);
    le(out, m.name.size(), 2);
    le(out, extra.size(), 2);
    out += m.name + extra + m.data;

    le(central, 0x02014b50, 4);
    le(central, 0x031e, 2);  // made by: Unix, 3.0
    le(central, 20, 2);
    le(central, 0, 2);
    le(central, m.method, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, m.data.size(), 4);
    // Only the directory entry claims zero here; the local header keeps the real size.
    le(central, m.zeroUncompressed ? 0 : m.data.size(), 4);
    le(central, m.name.size(), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    // The directory points back to the local header, so local had to be taken before anything of
    // this member was appended.
    le(central, local, 4);
    central += m.name;
  }
  const uint64_t at = out.size();
  out += central;
  // The end record: the disk numbers, the member count for this disk and in total, the directory's
  // size and offset, and the length of the comment that ends the file.
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, members_.size(), 2);
  le(out, members_.size(), 2);
  le(out, central.size(), 4);
  le(out, at, 4);
  le(out, comment_.size(), 2);
  return out + comment_;
}

// Values are drawn in tensor order from one running state, and the syn tensors come last, so the
// cand tensors hold the same values for a seed whether full is set or not.
std::vector<HeadTensor> blendHeadTensors(bool full, uint64_t seed) {
  std::vector<HeadTensor> t = {
      {"cand.0.weight", {16, 7, 3, 3}, {}}, {"cand.0.bias", {16}, {}},  {"cand.2.weight", {16, 16, 3, 3}, {}},
      {"cand.2.bias", {16}, {}},          {"cand.4.weight", {1, 16, 3, 3}, {}}, {"cand.4.bias", {1}, {}},
  };
  if (full) {
    t.insert(t.end(), {{"syn.0.weight", {16, 3, 3, 3}, {}}, {"syn.0.bias", {16}, {}},
                       {"syn.2.weight", {1, 16, 3, 3}, {}}, {"syn.2.bias", {1}, {}}});
  }
  uint64_t s = seed;
  for (HeadTensor& h : t) {
    size_t n = 1;
    for (const int64_t d : h.sizes) n *= static_cast<size_t>(d);
    // Multiples of 1/1024 in [-0.5, 0.5]: exact floats, easy to compare.
    for (size_t k = 0; k < n; ++k) {
      s = splitmix(s);
      // s % 1025 runs from 0 to 1024, so the value runs from -512/1024 = -0.5 to 512/1024 = 0.5.
      h.values.push_back(static_cast<float>(static_cast<int>(s % 1025) - 512) / 1024.0f);
    }
  }
  return t;
}

// order lists the dimensions from outermost to innermost in memory, and empty means row-major. For
// sizes {16, 7, 3, 3} row-major gives {63, 9, 3, 1}, and order {0, 2, 3, 1} gives {63, 1, 21, 7}:
// dimension 1 moves fastest.
std::vector<int64_t> stridesInOrder(const std::vector<int64_t>& sizes, const std::vector<int>& order) {
  std::vector<int64_t> strides(sizes.size());
  int64_t stride = 1;
  for (size_t k = sizes.size(); k-- > 0;) {
    const size_t d = order.empty() ? k : static_cast<size_t>(order[k]);
    strides[d] = stride;
    stride *= sizes[d];
  }
  return strides;
}

namespace {

// Each tensor's view made whole (storage key, strides) and each storage's element
// count, keys numbered in the order first met.
struct Saved {
  std::vector<TensorView> views;  // storage holds the key
  std::vector<size_t> storageOf;  // tensor i's storage, an index of numel
  // Indexed by storage key, so its length is also the next free key.
  std::vector<int64_t> numel;
};

Saved layOut(const std::vector<HeadTensor>& tensors, const std::vector<TensorView>& given) {
  Saved out;
  std::map<std::string, size_t> keyOf;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const HeadTensor& t = tensors[i];
    // views may be shorter than tensors: the rest get a default view, a storage of their own in
    // row-major order.
    TensorView v = i < given.size() ? given[i] : TensorView{};
    if (v.strides.empty()) v.strides = stridesInOrder(t.sizes, {});
    // The two prefixes keep an unnamed storage from ever matching one the caller named.
    const std::string name = v.storage.empty() ? "own " + std::to_string(i) : "shared " + v.storage;
    // emplace keeps the entry already there, so tensors naming one storage get one key. A new name
    // gets the current length of numel, which the next line recognizes and extends.
    const size_t key = keyOf.emplace(name, out.numel.size()).first->second;
    if (key == out.numel.size()) out.numel.push_back(0);
    // The highest element the view touches, given sizes of at least 1 and strides of at least 0.
    // For 16 values at offset 1 with stride 2 it is 1 + 15 x 2 = 31, so the storage needs 32
    // elements.
    int64_t reach = v.offset;
    for (size_t d = 0; d < t.sizes.size() && d < v.strides.size(); ++d) reach += (t.sizes[d] - 1) * v.strides[d];
    // A shared storage must hold its farthest view, and storageNumel can only enlarge it.
    out.numel[key] = std::max({out.numel[key], reach + 1, v.storageNumel});
    v.storage = std::to_string(key);
    out.views.push_back(std::move(v));
    out.storageOf.push_back(key);
  }
  return out;
}

// The storages' elements: element k of a tensor's row-major values at offset +
// sum(index x stride) of its storage, kUnviewed where no view reaches.
std::vector<std::vector<float>> storagesOf(const std::vector<HeadTensor>& tensors, const Saved& saved) {
  std::vector<std::vector<float>> storages;
  // Kept apart from the values so that the filler kUnviewed is never taken for a value some tensor
  // put there.
  std::vector<std::vector<bool>> set;
  for (const int64_t n : saved.numel) {
    storages.emplace_back(static_cast<size_t>(n), kUnviewed);
    set.emplace_back(static_cast<size_t>(n), false);
  }
  for (size_t i = 0; i < tensors.size(); ++i) {
    const HeadTensor& t = tensors[i];
    const TensorView& v = saved.views[i];
    std::vector<float>& storage = storages[saved.storageOf[i]];
    std::vector<bool>& written = set[saved.storageOf[i]];
    std::vector<int64_t> index(t.sizes.size(), 0);
    for (const float value : t.values) {
      int64_t at = v.offset;
      for (size_t d = 0; d < index.size(); ++d) at += index[d] * v.strides[d];
      const size_t a = static_cast<size_t>(at);
      // Views may overlap as long as they agree, which is what lets a bias of stride 0 keep all
      // its equal values in one element.
      if (written[a] && storage[a] != value)
        throw std::logic_error("head_pt_writer: " + t.key + " puts two values in one storage element");
      storage[a] = value;
      written[a] = true;
      // Steps index like an odometer: the last dimension advances, and one that reaches its size
      // goes back to 0 and carries to the dimension before. With sizes {2, 3}, {0, 2} becomes {1,
      // 0}.
      for (size_t d = index.size(); d-- > 0 && ++index[d] == t.sizes[d];) index[d] = 0;
    }
  }
  return storages;
}

std::string pickleOf(const std::vector<HeadTensor>& tensors, const Saved& saved) {
  PickleWriter w;
  // The empty OrderedDict goes below the mark, and setitems() later moves the key and tensor pairs
  // above the mark into it. One writer serves the whole pickle, so each tensor fetches this
  // OrderedDict global from the memo.
  w.proto().sharedGlobal("collections", "OrderedDict").emptyTuple().reduce().memo().mark();
  for (size_t i = 0; i < tensors.size(); ++i) {
    const TensorView& v = saved.views[i];
    // A positive claimedNumel changes only the count written in the pickle; the storage's data
    // keeps its real length.
    w.str(tensors[i].key).memo().tensor(v.storage, tensors[i].sizes, v.offset, "FloatStorage",
                                        v.claimedNumel > 0 ? v.claimedNumel : saved.numel[saved.storageOf[i]],
                                        v.strides);
  }
  w.setitems();
  // The state dictionary's _metadata, set through BUILD: dictionaries of
  // non-tensors, which the reader passes over.
  w.emptyDict().memo().str("_metadata").memo();
  w.sharedGlobal("collections", "OrderedDict").emptyTuple().reduce().memo();
  // setitem puts the version into the inner dictionary, then setitems puts that dictionary into
  // the OrderedDict above the mark.
  w.mark().str("").memo().emptyDict().memo().str("version").memo().integer(1).setitem().setitems();
  // The last setitem files that OrderedDict under _metadata, and build hands the enclosing
  // dictionary to the state dictionary as its attributes.
  return w.setitem().build().stop().bytes();
}

}  // namespace

// Only the pickle is made: storagesOf does not run, so views that put different values in one
// element do not throw here.
std::string stateDictPickle(const std::vector<HeadTensor>& tensors, const std::vector<TensorView>& views) {
  return pickleOf(tensors, layOut(tensors, views));
}

std::vector<ZipWriter::Member> headPtMembers(const std::vector<HeadTensor>& tensors,
                                             const std::vector<TensorView>& views, const std::string& folder) {
  // One layout serves both the pickle and the data members, so storage key k in the pickle names
  // the member data/k.
  const Saved saved = layOut(tensors, views);
  std::vector<ZipWriter::Member> m;
  m.push_back({folder + "/data.pkl", pickleOf(tensors, saved)});
  const std::vector<std::vector<float>> storages = storagesOf(tensors, saved);
  for (size_t k = 0; k < storages.size(); ++k)
    m.push_back({folder + "/data/" + std::to_string(k), floatBytes(storages[k])});
  m.push_back({folder + "/version", "3\n"});
  return m;
}

std::vector<ZipWriter::Member> headPtMembers(const std::vector<HeadTensor>& tensors, const std::string& folder) {
  return headPtMembers(tensors, {}, folder);
}

std::string headPtFile(const std::vector<HeadTensor>& tensors, const std::vector<TensorView>& views,
                       const std::string& folder) {
  ZipWriter z;
  for (ZipWriter::Member& m : headPtMembers(tensors, views, folder)) z.add(std::move(m));
  return z.bytes();
}

std::string headPtFile(const std::vector<HeadTensor>& tensors, const std::string& folder) {
  return headPtFile(tensors, {}, folder);
}

// Each entry holds a head and the views that store it in an unusual way. The tensors keep their
// values in row-major order, so they are what a reader must get back whatever the strides are.
std::vector<SavedHeadLayout> savedHeadLayouts(bool full, uint64_t seed) {
  const std::vector<HeadTensor> head = blendHeadTensors(full, seed);
  const auto at = [&](const char* key) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i].key == key) return i;
    throw std::logic_error(std::string("head_pt_writer: no tensor ") + key);
  };
  std::vector<SavedHeadLayout> out;
  using Change = std::function<void(std::vector<HeadTensor>&, std::vector<TensorView>&)>;
  const auto add = [&](const char* name, const Change& f) {
    // Every case starts from the unchanged head and default views, so one case's changes do not
    // reach the next.
    SavedHeadLayout l{name, head, std::vector<TensorView>(head.size())};
    f(l.tensors, l.views);
    out.push_back(std::move(l));
  };
  add("a weight transposed in its first two dimensions", [&](std::vector<HeadTensor>& t, std::vector<TensorView>& v) {
    // For sizes {16, 7, 3, 3} this gives strides {9, 144, 3, 1}: the first dimension moves faster
    // than the second.
    v[at("cand.0.weight")].strides = stridesInOrder(t[at("cand.0.weight")].sizes, {1, 0, 2, 3});
  });
  add("every 4-d weight channels-last", [&](std::vector<HeadTensor>& t, std::vector<TensorView>& v) {
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].sizes.size() == 4) v[i].strides = stridesInOrder(t[i].sizes, {0, 2, 3, 1});
  });
  add("two biases, every other value of one storage", [&](std::vector<HeadTensor>&, std::vector<TensorView>& v) {
    // Offsets 0 and 1 with stride 2 interleave the two biases: cand.0.bias takes elements 0 to 30,
    // cand.2.bias 1 to 31, filling all 32.
    v[at("cand.0.bias")] = {"biases", 0, {2}, 32};
    v[at("cand.2.bias")] = {"biases", 1, {2}, 32};
  });
  add("a bias expanded from one value", [&](std::vector<HeadTensor>& t, std::vector<TensorView>& v) {
    HeadTensor& b = t[at("cand.2.bias")];
    // With stride 0 all values land in one element, so they must be made equal first or storagesOf
    // throws.
    b.values.assign(b.values.size(), b.values[5]);
    v[at("cand.2.bias")].strides = {0};
  });
  add("dimensions of size 1 with strides that never move", [&](std::vector<HeadTensor>&, std::vector<TensorView>& v) {
    // The first dimension has size 1, so its stride is multiplied by 0 and may be anything. The
    // others reach 15 x 9 + 2 x 3 + 2 = 143, the last of 144 elements.
    v[at("cand.4.weight")].strides = {9, 9, 3, 1};  // a (16, 1, 3, 3) weight transposed
    v[at("cand.4.bias")] = {"", 2, {1}, 5};           // element 2 of five
    if (full) v[at("syn.2.bias")].strides = {0};      // expanded from one value
  });
  return out;
}

}  // namespace zo::test
