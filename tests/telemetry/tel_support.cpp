#include "tel_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixture.h"

namespace zo::tel::test {

namespace {

// Objects keep their members in order as a list of [name, value] pairs.
constexpr char kPrelude[] = R"PY(
import json, sys

class Obj(list):
    pass

def reject(constant):
    raise ValueError('non-standard JSON constant ' + constant)

def load(path, ordered):
    with open(path, 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-8')  # strict: invalid UTF-8 fails
    hook = (lambda pairs: Obj([list(p) for p in pairs])) if ordered else None
    return json.loads(text, object_pairs_hook=hook, parse_constant=reject)
)PY";

constexpr char kCompare[] = R"PY(
def same(actual, expected, path):
    if expected == '<int>':
        ok = type(actual) is int
    elif expected == '<str>':
        ok = type(actual) is str
    elif expected == '<num>':
        ok = type(actual) in (int, float)
    elif isinstance(expected, Obj):
        if not isinstance(actual, Obj):
            ok = False
        else:
            names_a = [p[0] for p in actual]
            names_e = [p[0] for p in expected]
            if names_a != names_e:
                sys.exit('%s: members %r, expected %r' % (path, names_a, names_e))
            for (name, a), (_, e) in zip(actual, expected):
                same(a, e, path + '.' + name)
            return
    elif isinstance(expected, list):
        ok = isinstance(actual, list) and not isinstance(actual, Obj) and len(actual) == len(expected)
        if ok:
            for i, (a, e) in enumerate(zip(actual, expected)):
                same(a, e, '%s[%d]' % (path, i))
            return
    else:
        ok = type(actual) is type(expected) and actual == expected
    if not ok:
        sys.exit('%s: got %r, expected %r' % (path, actual, expected))

same(load(sys.argv[1], True), load(sys.argv[2], True), '$')
)PY";

}  // namespace

int32_t FakeTransport::post(void* user, const char* url, const char* aux, const char* body, char* response,
                            size_t capacity) {
  return static_cast<FakeTransport*>(user)->answer(url, aux, body, response, capacity);
}

int32_t FakeTransport::answer(const char* url, const char* aux, const char* body, char* response,
                              size_t capacity) {
  bool zero = true;
  for (size_t i = 0; i < capacity; ++i) zero = zero && response[i] == 0;
  std::function<void()> during;
  int32_t status = 0;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{url, aux, body, capacity, zero});
    const size_t i = calls_.size() - 1;
    status = statuses_.empty() ? 200 : statuses_[i < statuses_.size() ? i : statuses_.size() - 1];
    during.swap(during_);
    reply = reply_;
  }
  reply.copy(response, std::min(reply.size(), capacity));
  if (during) during();
  return status;
}

void FakeTransport::duringNextPost(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  during_ = std::move(fn);
}

void FakeTransport::setReply(std::string reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
}

std::vector<FakeTransport::Call> FakeTransport::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void configure(Settings& s, FakeTransport& fake, const std::string& token) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.transport = &FakeTransport::post;
  s.user = &fake;
  s.uploads = Uploads::On;
  s.token = token;
  s.server_base = "https://telemetry.example.test";
  s.version = "9.8.7-test";
}

void expectJsonMatches(const std::string& json, const std::string& expected) {
  zo::test::TempDir dir;
  zo::test::writeFile(dir.file("actual.json"), json);
  zo::test::writeFile(dir.file("expected.json"), expected);
  EXPECT_TRUE(zo::test::runPython(std::string(kPrelude) + kCompare,
                                  {dir.file("actual.json"), dir.file("expected.json")}))
      << "JSON: " << json;
}

std::string pyQuery(const std::string& json, const std::string& expression) {
  const std::string py = zo::test::fixturePython();
  if (py.empty()) {
    ADD_FAILURE() << "no python interpreter was found at configure time";
    return {};
  }
  zo::test::TempDir dir;
  zo::test::writeFile(dir.file("doc.json"), json);
  zo::test::writeFile(dir.file("query.py"), std::string(kPrelude) +
                                                "doc = load(sys.argv[1], False)\n"
                                                "sys.stdout.write(json.dumps(" + expression +
                                                ", separators=(',', ':')))\n");
  std::string out;
  const int rc = zo::test::runCommand(
      zo::test::shellQuote(py) + " " + zo::test::shellQuote(dir.file("query.py")) + " " +
          zo::test::shellQuote(dir.file("doc.json")) + " 2>&1",
      &out);
  if (rc != 0) {
    ADD_FAILURE() << "python query failed (" << rc << "): " << out << "\nJSON: " << json;
    return {};
  }
  return out;
}

bool noWhiteSpaceOutsideStrings(const std::string& json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace zo::tel::test
