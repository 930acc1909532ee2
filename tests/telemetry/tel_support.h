// Shared by the telemetry tests: a recording fake transport and checks of JSON
// texts through an independent parser (Python's json module).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/zo_tel_settings.h"

namespace zo::tel::test {

// Answers each post with the next scripted status (the last one repeats) and
// records what it was sent.
class FakeTransport {
 public:
  struct Call {
    std::string url;
    std::string aux;
    std::string body;
    size_t capacity = 0;
    bool zero_filled = false;
  };

  explicit FakeTransport(std::vector<int32_t> statuses) : statuses_(std::move(statuses)) {}

  static int32_t post(void* user, const char* url, const char* aux, const char* body, char* response,
                      size_t capacity);

  // Runs inside the next post, with no lock of the fake held.
  void duringNextPost(std::function<void()> fn);
  // Written into the reply buffer by every post; may fill it completely.
  void setReply(std::string reply);

  std::vector<Call> calls();

 private:
  int32_t answer(const char* url, const char* aux, const char* body, char* response, size_t capacity);

  std::mutex mu_;
  std::vector<int32_t> statuses_;
  std::vector<Call> calls_;
  std::function<void()> during_;
  std::string reply_;
};

// Settings with uploads on, a token, an allowed base and the fake installed.
void configure(Settings& s, FakeTransport& fake, const std::string& token = "tok-secret-123");

// Parses `json` with Python (objects keep their member order; NaN, Infinity and
// invalid UTF-8 are refused) and compares it with `expected`, itself JSON in
// which the texts "<int>", "<str>" and "<num>" match any value of that kind.
// Numbers must match in kind too: 3 is not 3.0.
void expectJsonMatches(const std::string& json, const std::string& expected);

// Evaluates a Python expression over `doc` (the parsed text, objects as dicts)
// and returns it as compact JSON; empty and a test failure when parsing fails.
std::string pyQuery(const std::string& json, const std::string& expression);

// True when nothing but string contents in `json` is white space.
bool noWhiteSpaceOutsideStrings(const std::string& json);

}  // namespace zo::tel::test
