/*
 * Checks that the CoreML cache path is keyed by the onnxruntime version and that asking for it
 * creates no directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/zo_ort.h"
#include "support/fixture.h"
#include "zo/zo_renderer.hpp"

TEST(CoremlCacheDir, NamesTheRuntimeVersionAndCreatesNothing) {
  zo::test::TempDir dir;
  const std::string got = zo::coremlCacheDir(dir.path());
  EXPECT_EQ(got, dir.path() + "/.coreml_cache/ort" + zo::ort::runtimeVersion());
  struct stat st;
  EXPECT_NE(::stat((dir.path() + "/.coreml_cache").c_str(), &st), 0);
}
