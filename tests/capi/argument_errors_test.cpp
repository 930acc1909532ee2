// Every function's argument errors with their fixed texts, which functions clear the
// last error on entry, and the per-thread last error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi_fixture.h"
#include "frame/zo_capi_ctx.h"

namespace zo::test {
namespace {

// Leaves a known text in this thread's last error.
void failOnPurpose() {
  // ASSERT_EQ leaves only this helper when it fails, not the calling test, so a caller carries on
  // with whatever text the thread then holds. The null first argument is what makes zo_create fail
  // here.
  ASSERT_EQ(zo_create(nullptr, "probe", 0, nullptr), nullptr);
  // Checked at once because the callers use this exact text as the mark of an untouched last
  // error.
  ASSERT_STREQ(zo_last_error(), "zo_create: NULL bundle_dir/model_key");
}

// One row of a table for runCases. The lambdas often capture the test's locals by reference, so a
// row must not outlive the test body that builds it.
struct Case {
  const char* name;
  std::function<bool()> failed;  // the call, true when it gave its failure value
  // An empty string and null ask for different things: "" demands that the call cleared the text,
  // null that the text from failOnPurpose is still there.
  const char* error;             // the text afterwards; null: the text from before, untouched
};

// Runs the rows in order, each starting from the same known text, so a message left by one row
// cannot satisfy the next. The checks are EXPECTs, so a failing row is reported under its name and
// the rest still run.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failOnPurpose();
    // The call has to come before the text is read, since the next check looks at what this call
    // left behind.
    EXPECT_TRUE(c.failed());
    EXPECT_STREQ(zo_last_error(), c.error ? c.error : "zo_create: NULL bundle_dir/model_key");
  }
}

// Mostly null handles, so no bundle is needed on disk. The rows fall into three groups: functions
// that write their own text, functions that leave the text alone, and zo_bundle_resolve_handle,
// which returns -1 with the text emptied.
TEST(ArgumentErrors, ContextFunctionsWithoutAContext) {
  const auto kp = keypoints(1);
  const float* k = kp.data();
  // A real buffer of 65536 bytes, so that in the rows passing it the null handle is the argument
  // at fault.
  std::vector<uint8_t> out(1 << 16);
  char text[64];
  runCases({
      {"create without bundle", [] { return !zo_create(nullptr, "probe", 1, nullptr); },
       "zo_create: NULL bundle_dir/model_key"},
      {"create without key", [] { return !zo_create("/nonexistent", nullptr, 1, nullptr); },
       "zo_create: NULL bundle_dir/model_key"},
      {"render", [&] { return !zo_render_kp_crop(nullptr, 0, k, k); }, "zo_render_kp_crop: bad args"},
      {"drive render", [] { return !zo_render_drive_crop(nullptr, 0); }, "zo_render_drive_crop: bad frame index"},
      {"paste", [&] { return !zo_paste_crop(nullptr, 0, k, out.data(), out.size()); },
       "zo_paste_crop: bad args / out too small"},
      {"paste last", [] { return !zo_paste_last(nullptr, 0); }, "zo_paste_last: bad args / no prior render"},
      {"target frame", [] { return !zo_target_frame(nullptr, 0); }, "zo_target_frame: bad args"},
      // These leave the text alone.
      {"rgba render", [&] { return !zo_render_kp_rgba(nullptr, 0, k, k, out.data(), out.size()); }, nullptr},
      {"rgba drive render", [&] { return !zo_render_drive_rgba(nullptr, 0, out.data(), out.size()); }, nullptr},
      {"sizes",
       [] {
         // Each size read from a null context is 0, while zo_host_kp_rows takes no context and
         // still gives 21.
         return zo_nt(nullptr) == 0 && zo_width(nullptr) == 0 && zo_height(nullptr) == 0 && zo_crop(nullptr) == 0 &&
                zo_drive_frames(nullptr) == 0 && zo_host_kp_rows() == 21;
       },
       nullptr},
      {"destroy", [] { return zo_destroy(nullptr), true; }, nullptr},
      {"resolve handle without path", [&] { return zo_bundle_resolve_handle(nullptr, text, sizeof text) == -1; },
       ""},
      {"resolve handle without out", [] { return zo_bundle_resolve_handle("/tmp", nullptr, 8) == -1; }, ""},
      {"resolve handle of cap 0", [&] { return zo_bundle_resolve_handle("/tmp", text, 0) == -1; }, ""},
      {"resolve member without bundle",
       [&] { return zo_bundle_resolve_member(nullptr, "manifest.json", text, sizeof text) == -1; }, nullptr},
      {"resolve member without member", [&] { return zo_bundle_resolve_member("/tmp", nullptr, text, 8) == -1; },
       nullptr},
      {"resolve member without out", [] { return zo_bundle_resolve_member("/tmp", "x", nullptr, 8) == -1; },
       nullptr},
      {"resolve member of cap 0", [&] { return zo_bundle_resolve_member("/tmp", "x", text, 0) == -1; }, nullptr},
      {"prior open", [] { return !zo_prior_open(nullptr, 0, 0); }, "zo_prior_open: NULL bundle_dir"},
      {"prior row", [&] { return zo_prior_row(nullptr, 0, out.data(), out.size()) == 0; },
       "zo_prior_row: NULL prior/out"},
      {"prior accessors",
       [] {
         zo_prior_close(nullptr);
         // The backend name of a null prior must be an empty string and not a null pointer,
         // because std::string cannot be built from null.
         return zo_prior_row_bytes(nullptr) == 0 && std::string(zo_prior_backend(nullptr)).empty();
       },
       nullptr},
  });
}

// With a live context, each row after the first spoils one argument and keeps the others usable.
// The two rgba renders, which leave the text alone for a null context, do write a text for a bad
// index or a missing xs.
TEST(ArgumentErrors, ContextFunctionsWithBadIndicesAndBuffers) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  zo_ctx* c = ctx.get();
  // Valid indices run from 0 to nt - 1 and from 0 to frames - 1, so nt and frames themselves are
  // the first values past the end, and -1 is the nearest below.
  const int nt = zo_nt(c), frames = zo_drive_frames(c);
  const auto kp = keypoints(2);
  const float* k = kp.data();
  const size_t rgb = rgbBytes(c);
  // Four bytes for every three of RGB: if rgb were 300, this would be 400. One buffer then serves
  // both the rgba and the paste rows, and the paste rows pass rgb as the capacity, with rgb - 1 as
  // the largest size that must be refused.
  std::vector<uint8_t> out(rgb / 3 * 4);
  // The paste-last row relies on no render having succeeded on this context yet, so no successful
  // render may be put ahead of it.
  runCases({
      {"paste last before any render", [&] { return !zo_paste_last(c, 0); },
       "zo_paste_last: bad args / no prior render"},
      {"render at NT", [&] { return !zo_render_kp_crop(c, nt, k, k); }, "zo_render_kp_crop: bad args"},
      {"render at -1", [&] { return !zo_render_kp_crop(c, -1, k, k); }, "zo_render_kp_crop: bad args"},
      {"render without xs", [&] { return !zo_render_kp_crop(c, 0, nullptr, k); }, "zo_render_kp_crop: bad args"},
      {"render without xd", [&] { return !zo_render_kp_crop(c, 0, k, nullptr); }, "zo_render_kp_crop: bad args"},
      {"drive render at frames", [&] { return !zo_render_drive_crop(c, frames); },
       "zo_render_drive_crop: bad frame index"},
      {"drive render at -1", [&] { return !zo_render_drive_crop(c, -1); }, "zo_render_drive_crop: bad frame index"},
      {"rgba render at NT", [&] { return !zo_render_kp_rgba(c, nt, k, k, out.data(), out.size()); },
       "zo_render_kp_rgba: bad args"},
      {"rgba render without xs", [&] { return !zo_render_kp_rgba(c, 0, nullptr, k, out.data(), out.size()); },
       "zo_render_kp_rgba: bad args"},
      {"rgba drive render at frames", [&] { return !zo_render_drive_rgba(c, frames, out.data(), out.size()); },
       "zo_render_drive_rgba: bad frame index"},
      {"rgba drive render at -1", [&] { return !zo_render_drive_rgba(c, -1, out.data(), out.size()); },
       "zo_render_drive_rgba: bad frame index"},
      {"paste at NT", [&] { return !zo_paste_crop(c, nt, k, out.data(), rgb); },
       "zo_paste_crop: bad args / out too small"},
      {"paste at -1", [&] { return !zo_paste_crop(c, -1, k, out.data(), rgb); },
       "zo_paste_crop: bad args / out too small"},
      {"paste without crop", [&] { return !zo_paste_crop(c, 0, nullptr, out.data(), rgb); },
       "zo_paste_crop: bad args / out too small"},
      {"paste without out", [&] { return !zo_paste_crop(c, 0, k, nullptr, rgb); },
       "zo_paste_crop: bad args / out too small"},
      {"paste one byte short", [&] { return !zo_paste_crop(c, 0, k, out.data(), rgb - 1); },
       "zo_paste_crop: bad args / out too small"},
      {"target at NT", [&] { return !zo_target_frame(c, nt); }, "zo_target_frame: bad args"},
      {"target at -1", [&] { return !zo_target_frame(c, -1); }, "zo_target_frame: bad args"},
  });
  // zo_paste_last gives the same text for a missing render and for a bad index. A successful
  // render first leaves the index as the only reason for the two refusals below.
  ASSERT_NE(zo_render_kp_crop(c, 0, k, k), nullptr);
  runCases({
      {"paste last at NT", [&] { return !zo_paste_last(c, nt); }, "zo_paste_last: bad args / no prior render"},
      {"paste last at -1", [&] { return !zo_paste_last(c, -1); }, "zo_paste_last: bad args / no prior render"},
  });
}

TEST(ArgumentErrors, LastErrorIsPerThread) {
  failOnPurpose();
  // A value the thread must overwrite: were it empty from the start, the check for "" would pass
  // even if nothing had been assigned.
  std::string other = "unset";
  std::thread([&] {
    // Read before this thread makes any failing call, so it shows what a new thread starts with.
    // The failure that follows is there to show that it does not reach the first thread's text.
    // The join comes before either result is checked.
    other = zo_last_error();
    EXPECT_EQ(zo_prior_open(nullptr, 0, 0), nullptr);
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(zo_last_error(), "zo_create: NULL bundle_dir/model_key") << "another thread's failure changed it";
}

TEST(ArgumentErrors, ClearingFunctionsEmptyTheTextOnSuccess) {
  const CapiBundle& b = directorBundle();
  Ctx ctx = openCtx(b.dir());
  ASSERT_TRUE(ctx);
  zo_ctx* c = ctx.get();
  const auto kp = keypoints(3);
  std::vector<uint8_t> out(rgbBytes(c));
  std::vector<char> text(4096);
  // A raw handle, closed by hand on the last line. After the null check the body uses only EXPECT,
  // because an ASSERT returning early would skip that close.
  zo_prior* prior = zo_prior_open(b.dir().c_str(), 2, 0);
  ASSERT_NE(prior, nullptr) << zo_last_error();
  std::vector<uint8_t> row(zo_prior_row_bytes(prior));
  // The order matters: the renders stand before the paste calls, since zo_paste_last needs a prior
  // render and the zo_paste_crop row reads c->lastCrop only when it is called. The zo_create row
  // wraps its result in a Ctx, so the extra context is destroyed as soon as it has been compared.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"zo_create", [&] { return Ctx(zo_create(b.dir().c_str(), "probe", 1, nullptr), zo_destroy) != nullptr; }},
      {"zo_render_kp_crop", [&] { return zo_render_kp_crop(c, 0, kp.data(), kp.data()) != nullptr; }},
      {"zo_render_drive_crop", [&] { return zo_render_drive_crop(c, 1) != nullptr; }},
      {"zo_paste_crop", [&] { return zo_paste_crop(c, 0, c->lastCrop, out.data(), out.size()) == 1; }},
      {"zo_paste_last", [&] { return zo_paste_last(c, 1) != nullptr; }},
      {"zo_target_frame", [&] { return zo_target_frame(c, 2) != nullptr; }},
      {"zo_bundle_resolve_handle",
       [&] { return zo_bundle_resolve_handle(b.dir().c_str(), text.data(), text.size()) == 1; }},
      {"zo_prior_open",
       [&] {
         zo_prior* p = zo_prior_open(b.dir().c_str(), 0, 0);
         // Needs no check for a failed open, as closing a null prior is allowed.
         zo_prior_close(p);
         return p != nullptr;
       }},
      {"zo_prior_row", [&] { return zo_prior_row(prior, 1, row.data(), row.size()) == 1; }},
  };
  for (const auto& [fn, call] : calls) {
    SCOPED_TRACE(fn);
    // Puts a text in place before each call, so that an empty one afterwards proves the call
    // cleared it.
    failOnPurpose();
    EXPECT_TRUE(call()) << zo_last_error();
    EXPECT_STREQ(zo_last_error(), "");
  }
  // The loop left the text empty, so it is set again. zo_bundle_resolve_member is the exception to
  // the table above: it succeeds with 1 and still leaves the earlier text standing.
  failOnPurpose();
  EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), "manifest.json", text.data(), text.size()), 1);
  EXPECT_STREQ(zo_last_error(), "zo_create: NULL bundle_dir/model_key") << "zo_bundle_resolve_member cleared it";
  zo_prior_close(prior);
}

}  // namespace
}  // namespace zo::test
