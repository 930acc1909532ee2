// Writes teeth head network files as a saved state dictionary is laid out: a ZIP
// archive of stored members holding a pickle program and one raw storage per
// tensor. Each layer can also be written wrong, to build hostile files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::test {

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
  PickleWriter& integer(int64_t v);  // BININT1, BININT2 or BININT, as a pickler picks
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
  // storageClass, e.g. "FloatStorage", of `numel` elements), offset, sizes and
  // contiguous strides, requires_grad False and empty backward hooks.
  PickleWriter& tensor(const std::string& key, const std::vector<int64_t>& sizes, int64_t offset = 0,
                       const std::string& storageClass = "FloatStorage", int64_t numel = -1);
  // Memoises the top value under the next memo number, as a pickler does.
  PickleWriter& memo();

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  uint32_t nextMemo_ = 0;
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

// The tensors of BlendHead(16) (full) or BlendHead8(16), values drawn from seed.
std::vector<HeadTensor> blendHeadTensors(bool full, uint64_t seed = 1);
// The state dictionary's pickle program, tensor i in storage str(i), with the
// OrderedDict and _metadata a saved state dictionary carries.
std::string stateDictPickle(const std::vector<HeadTensor>& tensors);
// The whole head file: <folder>/data.pkl, <folder>/data/<i>, <folder>/version.
std::string headPtFile(const std::vector<HeadTensor>& tensors, const std::string& folder = "archive");
// The same members as ZipWriter members, for tests that change them.
std::vector<ZipWriter::Member> headPtMembers(const std::vector<HeadTensor>& tensors,
                                             const std::string& folder = "archive");

}  // namespace zo::test
