#include "support/child_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/fixture.h"

namespace zo::test {
namespace {

constexpr const char* kOutEnv = "ZO_TEST_CHILD_OUT";
constexpr const char* kIndexEnv = "ZO_TEST_CHILD_INDEX";

// Thrown by the child once its record is written: it ends the test with its
// destructors run (gtest reports it as a failure in the child, which nobody reads).
struct ChildDone {};

int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::strtoll(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The number of inChild calls the current test made before this one: a test may
// measure several steps, and its child measures the one its parent asked for.
int callIndex() {
  static std::string test;
  static int calls = 0;
  const std::string name = currentTestName();
  if (name != test) {
    test = name;
    calls = 0;
  }
  return calls++;
}

}  // namespace

ChildRun inChild(const std::function<std::string()>& step, int timeoutSeconds) {
  const int index = callIndex();
  if (const char* out = std::getenv(kOutEnv)) {
    const char* wanted = std::getenv(kIndexEnv);
    if (!wanted || std::atoi(wanted) != index) return {};  // another step's child
    // "5" resets the peak resident set to the current one (Linux 4.0 and later).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t before = statusKiB("VmRSS");
    const std::string text = step();
    const int64_t peak = statusKiB("VmHWM");
    std::ofstream rec(out, std::ios::trunc);
    rec << (peak - before) << "\n" << text;
    rec.close();
    throw ChildDone{};
  }
  ChildRun run;
  TempDir dir;
  const std::string recPath = dir.file("record");
  const std::string cmd = std::string(kOutEnv) + "=" + shellQuote(recPath) + " " + kIndexEnv + "=" +
                          std::to_string(index) + " timeout " +
                          std::to_string(timeoutSeconds) + " " + toolCommand(selfPath()) +
                          " --gtest_filter=" + shellQuote(currentTestName()) + " >/dev/null 2>&1";
  std::string ignored;
  runCommand(cmd, &ignored);
  std::ifstream rec(recPath);
  std::string first;
  if (!rec || !std::getline(rec, first) || first.empty()) {
    ADD_FAILURE() << "the child of " << currentTestName() << " left no record: it crashed or ran past "
                  << timeoutSeconds << " s";
    return run;
  }
  run.peakGrowthKiB = std::strtoll(first.c_str(), nullptr, 10);
  std::stringstream rest;
  rest << rec.rdbuf();
  run.text = rest.str();
  return run;
}

void inFreshProcess(const std::function<void()>& body, int timeoutSeconds) {
  const ChildRun run = inChild(
      [&] {
        ::testing::TestPartResultArray failures;
        {
          const ::testing::ScopedFakeTestPartResultReporter intercept(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          body();
        }
        std::string text;
        for (int i = 0; i < failures.size(); ++i) {
          const ::testing::TestPartResult& r = failures.GetTestPartResult(i);
          if (!r.failed()) continue;
          text += std::string(r.file_name() != nullptr ? r.file_name() : "?") + ":" + std::to_string(r.line_number()) +
                  ": " + r.message() + "\n";
        }
        return text;
      },
      timeoutSeconds);
  if (run.peakGrowthKiB >= 0 && !run.text.empty()) ADD_FAILURE() << "in the child:\n" << run.text;
}

}  // namespace zo::test
