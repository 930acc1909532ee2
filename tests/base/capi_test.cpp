/*
 * Checks that a body run behind a C boundary turns a throw into a fallback result plus a
 * thread-local text, and that message copies stay within the caller's capacity.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/zo_capi.h"

namespace {

thread_local zo::capi::ErrorText err;

int failing(int how) {
  return zo::capi::guarded(err, "zo_thing", -1, [&]() -> int {
    if (how == 1) throw std::runtime_error("bad member");
    // An int is no std::exception and carries no message, hence the generic text expected for this
    // row.
    if (how == 2) throw 7;
    if (how == 3) throw std::bad_alloc();
    return 5;
  });
}

TEST(CapiBoundary, CatchesEveryThrowAndNamesTheFunction) {
  struct Row { int how; int result; const char* text; };
  const Row rows[] = {
      {0, 5, ""},
      {1, -1, "zo_thing: bad member"},
      {2, -1, "zo_thing: unknown failure"},
      {3, -1, "zo_thing: std::bad_alloc"},
  };
  for (const Row& r : rows) {
    err.clear();
    EXPECT_EQ(failing(r.how), r.result) << r.how;
    EXPECT_STREQ(err.get(), r.text) << r.how;
  }
}

TEST(CapiBoundary, LastErrorIsPerThread) {
  err.clear();
  // Joined first, so the other thread's failure has already happened when this thread's text is
  // read.
  std::thread([] { failing(1); }).join();
  EXPECT_STREQ(err.get(), "");
}

TEST(CapiBoundary, CopyMessageHonoursTheCapacity) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // With capacity 0 not even a terminator may be written.
  zo::capi::copyMessage("hello", buf, 0);
  EXPECT_EQ(buf[0], 'x');
  zo::capi::copyMessage("hello", nullptr, 8);
  zo::capi::copyMessage("hello", buf, 6);  // exactly fits
  EXPECT_STREQ(buf, "hello");
  // The capacity counts the terminator: 3 bytes hold two characters and the zero.
  zo::capi::copyMessage("hello", buf, 3);
  EXPECT_STREQ(buf, "he");
  zo::capi::copyMessage("hello", buf, 1);
  EXPECT_STREQ(buf, "");
}

}  // namespace
