// The teeth functions' boundary: no exception leaves one, and a failure's message
// goes into the caller's buffer instead of a last-error text.
#pragma once

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/zo_capi.h"

namespace zo::zizidav {

// Writes msg into err: nothing for a null buffer or errlen <= 0, else at most
// errlen - 1 bytes and zeros up to the end of the buffer.
inline void fill_err(const char* msg, char* err, int errlen) noexcept {
  if (!err || errlen <= 0) return;
  std::memset(err, 0, static_cast<size_t>(errlen));
  try {
    capi::copyMessage(msg, err, errlen);
  } catch (...) {  // no memory for the copy: the buffer stays empty
  }
}

// fn + ": unknown failure", the message of a throw that carries none.
inline void fillUnknown(const char* fn, char* err, int errlen) noexcept {
  try {
    fill_err((std::string(fn) + ": unknown failure").c_str(), err, errlen);
  } catch (...) {
    fill_err(fn, err, errlen);
  }
}

// Runs body() and returns its result; a std::exception puts its own text into
// err, anything else (or an empty text) fn + ": unknown failure"; then `failure`.
template <class R, class Body>
R intoErr(const char* fn, char* err, int errlen, R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    if (*e.what()) fill_err(e.what(), err, errlen);
    else fillUnknown(fn, err, errlen);
  } catch (...) {
    fillUnknown(fn, err, errlen);
  }
  return failure;
}

}  // namespace zo::zizidav
