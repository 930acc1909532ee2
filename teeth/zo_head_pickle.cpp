// The head file's pickle layer: a machine that knows the opcodes a saved state
// dictionary of this head uses, and two constructors, and nothing else.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/zo_text.h"
#include "teeth/zo_head_archive.h"

namespace zo::tessera::headfile {
namespace {

using Ref = PVal::Ref;
using Text = PVal::Text;

constexpr std::string_view kRebuildTensor = "torch._utils _rebuild_tensor_v2";
constexpr std::string_view kOrderedDict = "collections OrderedDict";
constexpr std::string_view kFloatStorage = "torch FloatStorage";
// A pickler writes an integer of 2^31 or more (or below -2^31) as LONG1: a byte count,
// then that many bytes of two's complement.
constexpr uint8_t kLong1 = 0x8a;
// A state dictionary nests four deep (dict, tensor, size tuple, size); the cap keeps
// one opcode per level from building a chain whose release would exhaust the stack.
constexpr uint32_t kMaxNesting = 64;
// Values one program may make: every push (a new value or a fetched one), every
// MARK and every new memo slot counts one. Each costs up to about 150 bytes (a value
// and its stack slot) for as little as one byte of program, so the program's size
// alone would let the machine grow to 140 times the file. A saved state dictionary
// of this head takes about 500 (some 40 for each of its ten tensors, a few for each
// module's metadata); the cap leaves sixteen times that and holds the machine near
// 1 MiB.
constexpr uint32_t kMaxValues = 8192;

// Values without content are shared, so pushing one allocates nothing.
const Ref& none() {
  static const Ref v = std::make_shared<const PVal>();
  return v;
}

Ref make(PVal v) { return std::make_shared<const PVal>(std::move(v)); }

Ref number(uint32_t kind, int64_t i) {
  PVal v;
  v.kind = kind;
  v.i = i;
  return make(std::move(v));
}

Ref textValue(uint32_t kind, std::string s) {
  PVal v;
  v.kind = kind;
  v.s = std::make_shared<const std::string>(std::move(s));
  return make(std::move(v));
}

Ref tuple(std::vector<Ref> items) {
  PVal v;
  v.kind = PVal::kTuple;
  for (const Ref& item : items) v.depth = std::max(v.depth, item->depth + 1);
  if (v.depth > kMaxNesting) {
    throw std::runtime_error("teeth: pickle nests values deeper than " + std::to_string(kMaxNesting) +
                             " levels in head .pt");
  }
  v.items = std::move(items);
  return make(std::move(v));
}

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("teeth: " + what); }

class Machine {
 public:
  Machine(const uint8_t* program, size_t size) : p_(program), end_(program + size), size_(size) {}

  std::vector<StateItem> run() {
    while (p_ < end_) {
      const uint8_t op = *p_++;
      if (!step(op)) break;
    }
    return std::move(state_);
  }

 private:
  // Acts on one opcode; false at STOP.
  bool step(uint8_t op) {
    switch (op) {
      case 0x80: take(1); return true;  // PROTO: the protocol is not examined
      case '(':
        count();
        marks_.push_back(stack_.size());
        return true;
      case ')': push(tuple({})); return true;
      case 't': push(tuple(takeToMark("TUPLE"))); return true;
      case 0x85: return tupleOf(1, "TUPLE1");
      case 0x86: return tupleOf(2, "TUPLE2");
      case 0x87: return tupleOf(3, "TUPLE3");
      case 'N': push(none()); return true;
      case 0x88: push(number(PVal::kBool, 1)); return true;
      case 0x89: push(number(PVal::kBool, 0)); return true;
      case 'J': push(number(PVal::kInt, static_cast<int32_t>(le(take(4), 4)))); return true;
      case 'K': push(number(PVal::kInt, static_cast<int64_t>(le(take(1), 1)))); return true;
      case 'M': push(number(PVal::kInt, static_cast<int64_t>(le(take(2), 2)))); return true;
      case 'X': {
        const uint64_t n = le(take(4), 4);
        const uint8_t* bytes = take(n);
        push(textValue(PVal::kStr, std::string(reinterpret_cast<const char*>(bytes), n)));
        return true;
      }
      case 'c': {
        std::string module = line();
        push(textValue(PVal::kGlobal, module + " " + line()));
        return true;
      }
      case '}': {
        PVal v;
        v.kind = PVal::kDict;
        push(make(std::move(v)));
        return true;
      }
      case 'q': put(le(take(1), 1)); return true;
      case 'r': put(le(take(4), 4)); return true;
      case 'h': get(le(take(1), 1), "BINGET"); return true;
      case 'j': get(le(take(4), 4), "LONG_BINGET"); return true;
      case 'Q': push(storage(pop("BINPERSID"))); return true;
      case 'R': {
        const Ref args = pop("REDUCE");
        const Ref callable = pop("REDUCE");
        push(reduce(*callable, *args));
        return true;
      }
      case 'b': return true;  // BUILD: object state is not modelled
      case 's': {
        const Ref value = pop("SETITEM");
        const Ref key = pop("SETITEM");
        record(key, value);
        return true;
      }
      case 'u': {
        const std::vector<Ref> items = takeToMark("SETITEMS");
        for (size_t k = 0; k + 1 < items.size(); k += 2) record(items[k], items[k + 1]);
        return true;
      }
      case '.': return false;
      default: break;
    }
    refuse(text::format("unsupported pickle opcode 0x%02x in head .pt", op) + (op == kLong1 ? longFound() : ""));
  }

  // What the LONG1 at the cursor holds, and for which tensor's argument.
  std::string longFound() const {
    const size_t left = static_cast<size_t>(end_ - p_);
    std::string found = "LONG1";
    if (left > 0 && *p_ <= 8 && left > *p_) {
      const unsigned n = *p_;
      uint64_t v = 0;
      for (unsigned k = n; k-- > 0;) v = v << 8 | p_[1 + k];
      if (n > 0 && n < 8 && (v >> (8 * n - 1) & 1)) v |= ~uint64_t{0} << (8 * n);  // its sign, extended
      found += ", the integer " + std::to_string(static_cast<int64_t>(v)) + " in " + std::to_string(n) + " bytes,";
    } else if (left > 0) {
      found += " of " + std::to_string(*p_) + " bytes";
    }
    return ": found " + found + " " + argumentRole() + "; " + std::string(kReadForm);
  }

  // The innermost _rebuild_tensor_v2 call being built: the place of its callable on
  // the stack, or the stack's size when none is.
  size_t rebuildCall() const {
    for (size_t g = stack_.size(); g-- > 0;)
      if (stack_[g]->kind == PVal::kGlobal && stack_[g]->text() == kRebuildTensor) return g;
    return stack_.size();
  }

  // Whose value is being read: the state dictionary key of the tensor being built,
  // which a saved dictionary pushes just before the tensor's callable.
  std::string tensorKey() const {
    const size_t g = rebuildCall();
    if (g == stack_.size()) return "outside any tensor";
    if (g == 0 || stack_[g - 1]->kind != PVal::kStr) return "in a tensor without a key";
    return "of the tensor under key '" + text::escapeControl(stack_[g - 1]->text()) + "'";
  }

  // Which argument of the tensor being built the next value is: the call's
  // arguments (storage, offset, sizes, strides) follow the first MARK set above its
  // callable; one of them that is a tuple is built above the next MARK (the storage's
  // persistent id, sizes or strides of four), or from values pushed bare (TUPLE1 to
  // TUPLE3). Marks are kept in the order set, nested ones after.
  std::string argumentRole() const {
    const size_t g = rebuildCall();
    if (g == stack_.size()) return "outside any tensor";
    const auto first = std::find_if(marks_.begin(), marks_.end(), [&](size_t m) { return m > g; });
    const size_t args = first == marks_.end() ? g + 1 : *first;
    const bool nested = first != marks_.end() && first + 1 != marks_.end();
    const size_t top = nested ? first[1] : stack_.size();
    const size_t given = top - std::min(args, top);
    size_t argument = given;
    if (!nested && given >= 2) {  // bare values: the tuples already made count
      argument = 2;
      for (size_t k = args + 2; k < stack_.size(); ++k) argument += stack_[k]->kind == PVal::kTuple;
    }
    static const char* const kRoles[] = {"in the storage id", "as the storage offset", "as a size", "as a stride"};
    return std::string(argument < 4 ? kRoles[argument] : "as an argument") + " " + tensorKey();
  }

  // The next n operand bytes, which must lie inside the program.
  const uint8_t* take(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) refuse("pickle truncated");
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }

  static uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | p[k];
    return v;
  }

  // A GLOBAL operand: bytes up to a line feed (consumed) or the program's end.
  std::string line() {
    const uint8_t* nl = std::find(p_, end_, '\n');
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(nl - p_));
    p_ = nl < end_ ? nl + 1 : end_;
    return s;
  }

  void push(Ref v) {
    count();
    stack_.push_back(std::move(v));
  }

  void count() {
    if (++made_ > kMaxValues)
      refuse("pickle makes more than " + std::to_string(kMaxValues) + " values in head .pt");
  }

  Ref pop(const char* op) {
    if (stack_.empty()) refuse(std::string("pickle ") + op + " finds an empty stack in head .pt");
    Ref v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

  // Removes and returns the values above the last mark, bottom first.
  std::vector<Ref> takeToMark(const char* op) {
    if (marks_.empty()) refuse(std::string("pickle ") + op + " has no MARK in head .pt");
    const size_t depth = marks_.back();
    marks_.pop_back();
    if (depth > stack_.size()) refuse(std::string("pickle ") + op + " finds its MARK above the stack in head .pt");
    std::vector<Ref> items(std::make_move_iterator(stack_.begin() + static_cast<ptrdiff_t>(depth)),
                           std::make_move_iterator(stack_.end()));
    stack_.resize(depth);
    return items;
  }

  bool tupleOf(size_t n, const char* op) {
    if (stack_.size() < n)
      refuse(std::string("pickle ") + op + " finds fewer than " + std::to_string(n) + " values in head .pt");
    std::vector<Ref> items(std::make_move_iterator(stack_.end() - static_cast<ptrdiff_t>(n)),
                           std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    push(tuple(std::move(items)));
    return true;
  }

  // The memo is sparse: a slot that grows into existence without a value reads as
  // None. A pickler numbers its memo from 0 with one put per slot, so a number at
  // or beyond the program's length is no pickler's: refused before anything grows.
  void put(uint64_t n) {
    if (stack_.empty()) return;
    if (n >= size_) {
      refuse("pickle memo number " + std::to_string(n) + " lies beyond what a program of " + std::to_string(size_) +
             " bytes can fill in head .pt");
    }
    Ref& slot = memo_[n];
    if (!slot) count();
    slot = stack_.back();
    memoLength_ = std::max(memoLength_, n + 1);
  }

  void get(uint64_t n, const char* op) {
    if (n >= memoLength_) refuse(std::string("pickle ") + op + " out of range");
    const auto it = memo_.find(n);
    push(it == memo_.end() ? none() : it->second);
  }

  Ref storage(const Ref& id) const {
    if (id->kind != PVal::kTuple || id->items.size() < 5 || id->items[0]->text() != "storage")
      refuse("unexpected persistent id in head .pt");
    const std::string_view type = id->items[1]->text();
    if (type != kFloatStorage) {
      const PVal& count = *id->items[4];
      refuse("head .pt storage is " + text::escapeControl(type) +
             ", not torch FloatStorage — refusing to reinterpret it: found storage '" +
             text::escapeControl(id->items[2]->text()) + "'" +
             (count.kind == PVal::kInt ? " of " + std::to_string(count.i) + " elements" : std::string()) + " " +
             tensorKey() + "; " + std::string(kReadForm));
    }
    PVal v;
    v.kind = PVal::kStorage;
    v.s = id->items[2]->s;
    return make(std::move(v));
  }

  static Ref reduce(const PVal& callable, const PVal& args) {
    const std::string_view name = callable.text();
    if (name == kRebuildTensor) return rebuildTensor(args);
    if (name == kOrderedDict) {
      PVal v;
      v.kind = PVal::kDict;
      return make(std::move(v));
    }
    refuse("head .pt calls " + text::escapeControl(name) + " — this reader refuses code it does not model");
  }

  // (storage, offset, sizes, strides, ...): what follows the strides is not read.
  // The strides are checked where the tensor is fetched, against its storage.
  // Only a Storage made by a checked persistent id may back a tensor, so every
  // tensor's data is float data.
  static Ref rebuildTensor(const PVal& args) {
    if (args.items.size() < 4 || args.items[0]->kind != PVal::kStorage) refuse("malformed _rebuild_tensor_v2");
    if (args.items[1]->i < 0) refuse("head .pt tensor has a negative storage offset");
    PVal v;
    v.kind = PVal::kTensor;
    v.storage = args.items[0]->s;
    v.offset = args.items[1]->i;
    v.shape = args.items[2];
    v.strides = args.items[3];
    v.depth = std::max(v.shape->depth, v.strides->depth) + 1;
    return make(std::move(v));
  }

  void record(const Ref& key, const Ref& value) {
    if (key->kind == PVal::kStr && value->kind == PVal::kTensor) state_.push_back({key->s, value});
  }

  const uint8_t* p_;
  const uint8_t* const end_;
  const uint64_t size_;
  std::vector<Ref> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Ref> memo_;
  uint64_t memoLength_ = 0;
  uint32_t made_ = 0;
  std::vector<StateItem> state_;
};

}  // namespace

std::vector<StateItem> runPickle(const uint8_t* program, size_t size) { return Machine(program, size).run(); }

}  // namespace zo::tessera::headfile
