// The exported C functions' boundary: no exception leaves one, and each function
// family keeps a last-error text per thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace zo::capi {

// One family's last-error text for the calling thread. Declare one per family as a
// function-local or namespace-scope `thread_local ErrorText`.
class ErrorText {
 public:
  void clear() { text_.clear(); }
  // An argument error: a fixed text that begins with the function's name and a colon.
  void set(std::string text) { text_ = std::move(text); }
  // A caught failure: the function's name, ": " and the failure's text.
  void fail(const char* fn, const char* what) { text_ = std::string(fn) + ": " + what; }
  // Valid until the next call on this thread that changes it.
  const char* get() const { return text_.c_str(); }

 private:
  std::string text_;
};

// The text a caught exception carries; "unknown failure" for a throw of anything else.
inline const char* whatOf(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Runs body() and returns its result; on any exception stores "fn: what" in err and
// returns failure. Used as the whole body of an exported function.
template <class R, class Body>
R guarded(ErrorText& err, const char* fn, R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    try {
      err.fail(fn, whatOf(std::current_exception()));
    } catch (...) {  // no memory even for the text: the result still says it failed
    }
  }
  return failure;
}

// Copies msg into a caller's buffer: nothing for a null buffer or a capacity of 0 or
// less, else at most cap - 1 bytes and a terminating zero.
inline void copyMessage(const std::string& msg, char* buf, int cap) noexcept {
  if (!buf || cap <= 0) return;
  const size_t n = msg.size() < static_cast<size_t>(cap - 1) ? msg.size() : static_cast<size_t>(cap - 1);
  msg.copy(buf, n);
  buf[n] = '\0';
}

}  // namespace zo::capi
