// The two layers of the head network file: a stored-only ZIP archive read from its
// central directory, and the restricted pickle program of its state dictionary.
// Both read untrusted bytes: every offset, size and operand is bounds-checked and
// a refusal is a std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zo::tessera::headfile {

// The form of file the reader takes, ending the refusals of a file saved another way
// (a TorchScript archive, integers of 2^31 or more, tensors of another type), so the
// one who saved it knows how to save it again.
inline constexpr std::string_view kReadForm =
    "the reader takes torch.save's zip state_dict (PyTorch 1.6 and later): stored members, float32 tensors, "
    "offsets, sizes and strides below 2^31";

// One archive member as its central directory lists it.
struct ZipEntry {
  std::string name;
  uint64_t offset = 0;  // where its data starts in the file
  uint64_t size = 0;    // its data's length
};

// The central directory's members, in its order. Any member that is compressed
// refuses the whole file.
std::vector<ZipEntry> readCentralDirectory(const uint8_t* file, size_t size);

// The pickle program: the last member whose name ends in "/data.pkl".
const ZipEntry& pickleEntry(const std::vector<ZipEntry>& entries);

// One value of the pickle machine. Texts and size tuples are shared, not copied,
// so a program that fetches one value many times costs only what it says.
struct PVal {
  enum Kind : uint32_t { kNone = 0, kInt, kBool, kStr, kTuple, kGlobal, kStorage, kTensor, kDict };
  using Ref = std::shared_ptr<const PVal>;
  using Text = std::shared_ptr<const std::string>;

  uint32_t kind = kNone;
  int64_t i = 0;            // an Int's or Bool's number
  Text s;                   // a Str's bytes, a Global's "module name", a Storage's key
  std::vector<Ref> items;   // a Tuple's elements
  Text storage;             // a Tensor's storage key
  int64_t offset = 0;       // a Tensor's storage offset, in elements (never negative)
  Ref shape;                // a Tensor's size tuple: the `i` of each item
  Ref strides;              // a Tensor's stride tuple, in elements, as the file gives it
  uint32_t depth = 0;       // how many values nest inside this one, at most

  std::string_view text() const { return s ? std::string_view(*s) : std::string_view(); }
};

// One pair of the state dictionary: a text key and a Tensor.
struct StateItem {
  PVal::Text key;
  PVal::Ref tensor;
};

// Runs the program and returns every qualifying (Str key, Tensor value) pair it
// stores, in the order met. Refuses opcodes and callables it does not model.
std::vector<StateItem> runPickle(const uint8_t* program, size_t size);

}  // namespace zo::tessera::headfile
