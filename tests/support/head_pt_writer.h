// Writes teeth head network files as a saved state dictionary is laid out: a ZIP
// archive of stored members holding a pickle program and one raw storage per
// tensor. Each layer can also be written wrong, to build hostile files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zo::test {

// The form of head file the reader takes, as its refusals of other forms end.
inline const std::string kHeadReadForm =
    "the reader takes torch.save's zip state_dict (PyTorch 1.6 and later): stored members, float32 tensors, "
    "offsets, sizes and strides below 2^31";

// A pickle program, opcode by opcode (protocol 2 subset and a few others).
class PickleWriter {
 public:
  PickleWriter& op(uint8_t opcode);           // any opcode without operand
  PickleWriter& raw(const std::string& bytes);  // bytes as they are
  PickleWriter& proto(uint8_t v = 2);
  PickleWriter& mark() { return op('('); }
  PickleWriter& emptyTuple() { return op(')'); }
  PickleWriter& tuple() { return op('t'); }
  PickleWriter& tupleN(int n);  // TUPLE1, TUPLE2 or TUPLE3
  PickleWriter& none() { return op('N'); }
  PickleWriter& boolean(bool v) { return op(v ? 0x88 : 0x89); }
  PickleWriter& integer(int64_t v);  // BININT1, BININT2, BININT or LONG1, as a pickler picks
  PickleWriter& binint(int32_t v);
  PickleWriter& str(const std::string& s);  // BINUNICODE
  PickleWriter& global(const std::string& module, const std::string& name);
  PickleWriter& emptyDict() { return op('}'); }
  PickleWriter& put(uint32_t n);  // BINPUT or LONG_BINPUT
  PickleWriter& longPut(uint32_t n);
  PickleWriter& get(uint32_t n);  // BINGET or LONG_BINGET
  PickleWriter& longGet(uint32_t n);
  PickleWriter& persid() { return op('Q'); }
  PickleWriter& reduce() { return op('R'); }
  PickleWriter& build() { return op('b'); }
  PickleWriter& setitem() { return op('s'); }
  PickleWriter& setitems() { return op('u'); }
  PickleWriter& stop() { return op('.'); }

  // A tuple of these integers as a pickler writes it (TUPLE1-3, else MARK .. TUPLE).
  PickleWriter& intTuple(const std::vector<int64_t>& values);
  // torch._utils._rebuild_tensor_v2 of storage `key` (a persistent id naming
  // storageClass, e.g. "FloatStorage", of `numel` elements; -1: offset + the
  // shape's product), offset, sizes and strides (empty: contiguous), requires_grad
  // False and empty backward hooks. The two constructors, the persistent id's
  // constant texts and the storage key are shared values (below), as a pickler
  // writes the one object each of them is.
  PickleWriter& tensor(const std::string& key, const std::vector<int64_t>& sizes, int64_t offset = 0,
                       const std::string& storageClass = "FloatStorage", int64_t numel = -1,
                       const std::vector<int64_t>& strides = {});
  // Memoises the top value under the next memo number, as a pickler does.
  PickleWriter& memo();
  // A GLOBAL or a text that stands for one object: written and memoised where the
  // program first meets it, fetched from the memo (BINGET) after.
  PickleWriter& sharedGlobal(const std::string& module, const std::string& name);
  PickleWriter& sharedStr(const std::string& s);

  const std::string& bytes() const { return out_; }

 private:
  PickleWriter& shared(const std::string& id, const std::function<void()>& write);

  std::string out_;
  uint32_t nextMemo_ = 0;
  std::map<std::string, uint32_t> memoOf_;
};

// A ZIP archive of stored members; fields can be set to what a reader must refuse.
class ZipWriter {
 public:
  struct Member {
    std::string name;
    std::string data;
    uint16_t method = 0;          // 0 stored; written as given
    bool zeroUncompressed = false;  // the central directory's uncompressed size as 0
    int align = 64;               // local extra field pads the data to this (0: none)
  };
  ZipWriter& add(const std::string& name, const std::string& data);
  ZipWriter& add(Member m);
  ZipWriter& comment(const std::string& c);  // the archive comment after the EOCD
  std::string bytes() const;

 private:
  std::vector<Member> members_;
  std::string comment_;
};

// One tensor of a head file.
struct HeadTensor {
  std::string key;
  std::vector<int64_t> sizes;
  std::vector<float> values;
};

// Where a saved tensor's values lie: a view into a storage, as torch.save writes
// a tensor that is not laid out contiguously (a transposed or channels-last
// weight, a slice, an expanded vector). Views that name one storage share it: it
// is saved once, whole, and storages are numbered in the order first met.
struct TensorView {
  std::string storage;           // a name shared by the views of one storage; empty: a storage of its own
  int64_t offset = 0;            // in elements
  std::vector<int64_t> strides;  // in elements; empty: contiguous
  int64_t storageNumel = 0;      // the storage holds at least this many elements (a slice's whole tensor)
  int64_t claimedNumel = 0;      // the element count its persistent id gives; 0: the storage's own
};

// The strides of a tensor whose dimensions lie in memory in `order`, outermost
// first: {0, 1, 2, 3} contiguous, {1, 0, 2, 3} a weight transposed in its first
// two dimensions, {0, 2, 3, 1} channels-last.
std::vector<int64_t> stridesInOrder(const std::vector<int64_t>& sizes, const std::vector<int>& order);

// A storage element that no view reads holds this: far from every weight drawn.
constexpr float kUnviewed = 64.0f;

// The tensors of BlendHead(16) (full) or BlendHead8(16), values drawn from seed.
std::vector<HeadTensor> blendHeadTensors(bool full, uint64_t seed = 1);
// The state dictionary's pickle program, tensor i saved through views[i] (a
// tensor past the views' end: contiguous, in a storage of its own), with the
// OrderedDict and _metadata a saved state dictionary carries. Without views,
// tensor i lies in storage str(i). Only the program is written, so a view may
// reach anywhere (strides a file must not hold, over another file's storages).
std::string stateDictPickle(const std::vector<HeadTensor>& tensors, const std::vector<TensorView>& views = {});
// The whole head file: <folder>/data.pkl, <folder>/data/<key> for each storage,
// <folder>/version. Each storage's elements are those its views put there, the
// rest kUnviewed; a view whose elements would put two values in one storage
// element (an expanded vector of unequal values) throws std::logic_error.
std::string headPtFile(const std::vector<HeadTensor>& tensors, const std::string& folder = "archive");
std::string headPtFile(const std::vector<HeadTensor>& tensors, const std::vector<TensorView>& views,
                       const std::string& folder = "archive");
// The same members as ZipWriter members, for tests that change them.
std::vector<ZipWriter::Member> headPtMembers(const std::vector<HeadTensor>& tensors,
                                             const std::string& folder = "archive");
std::vector<ZipWriter::Member> headPtMembers(const std::vector<HeadTensor>& tensors,
                                             const std::vector<TensorView>& views,
                                             const std::string& folder = "archive");

// A head saved as views: the tensors as the model holds them and the views
// torch.save finds them through. The same tensors saved contiguously (headPtFile
// without views) are the same head.
struct SavedHeadLayout {
  const char* name;
  std::vector<HeadTensor> tensors;
  std::vector<TensorView> views;
};
// The layouts torch.save writes for a head that was not made contiguous: one
// weight transposed, every 4-d weight channels-last, two biases slicing one
// storage with stride 2, a bias expanded from one value (stride 0), and
// dimensions of size 1 with strides that never move them.
std::vector<SavedHeadLayout> savedHeadLayouts(bool full, uint64_t seed = 1);

}  // namespace zo::test
