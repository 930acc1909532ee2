#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "tel_support.h"
#include "telemetry/zo_tel_snapshot.h"
#include "telemetry/zo_tel_upload.h"

namespace {

using zo::tel::test::FakeTransport;
using zo::tel::test::pyQuery;

constexpr char kUploadToken[] = "tok-secret-123";

struct Upload : ::testing::Test {
  zo::tel::TelState st;
  zo::tel::Settings s;

  int32_t flush() { return zo::tel::flush(st, s); }
  size_t queued() { return zo::tel::queued(st); }
  void set(zo::tel::Uploads uploads, const std::string& token, const std::string& base) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.uploads = uploads;
    s.token = token;
    s.server_base = base;
  }
};

TEST_F(Upload, SettingsChecksComeFirstAndQueueNothing) {
  FakeTransport fake({200});
  zo::tel::test::configure(s, fake);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    zo::tel::enqueue(st, "{}");  // an earlier snapshot that none of these may touch
  }
  const struct {
    zo::tel::Uploads uploads;
    const char* token;
    const char* base;
    int32_t code;
  } cases[] = {
      {zo::tel::Uploads::NotConfigured, kUploadToken, "https://t.test", -1},
      {zo::tel::Uploads::Off, kUploadToken, "https://t.test", 0},
      {zo::tel::Uploads::Off, "", "", 0},
      {zo::tel::Uploads::On, "", "https://t.test", -1},
      {zo::tel::Uploads::On, kUploadToken, "", -1},
      {zo::tel::Uploads::On, kUploadToken, "http://telemetry.example.com", -1},
  };
  for (const auto& c : cases) {
    set(c.uploads, c.token, c.base);
    EXPECT_EQ(flush(), c.code) << c.token << " " << c.base;
    EXPECT_EQ(queued(), 1u);
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Upload, PostsTheTokenAndTheBatchToTheIngestPath) {
  FakeTransport fake({200});
  zo::tel::test::configure(s, fake, "tok \"quoted\"");
  zo::tel::record_text(st, "model_key", "m4b");
  ASSERT_EQ(flush(), 0);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://telemetry.example.test/v1/telemetry/ingest");
  EXPECT_EQ(calls[0].aux, "");
  EXPECT_EQ(calls[0].capacity, 65536u);
  EXPECT_TRUE(calls[0].zero_filled);
  EXPECT_TRUE(zo::tel::test::noWhiteSpaceOutsideStrings(calls[0].body)) << calls[0].body;
  EXPECT_EQ(calls[0].body.rfind("{\"token\":\"tok \\\"quoted\\\"\",\"batch\":[{\"ts\":", 0), 0u) << calls[0].body;
  EXPECT_EQ(pyQuery(calls[0].body, "[list(doc), doc['token'], len(doc['batch']), doc['batch'][0]['model_key']]"),
            R"([["token","batch"],"tok \"quoted\"",1,"m4b"])");
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Upload, OnlyStatus200EmptiesTheQueue) {
  FakeTransport fake({204, 500, -7, 0, 200});
  zo::tel::test::configure(s, fake);
  EXPECT_EQ(flush(), -3);  // 204 is no acknowledgement
  EXPECT_EQ(flush(), -3);
  EXPECT_EQ(flush(), -2);  // any negative result is reported as -2
  EXPECT_EQ(flush(), -3);
  EXPECT_EQ(queued(), 4u);
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(pyQuery(fake.calls().back().body, "len(doc['batch'])"), "5");
}

TEST_F(Upload, WithoutATransportTheSnapshotStaysQueued) {
  FakeTransport fake({200});
  zo::tel::test::configure(s, fake);
  zo_tel_transport_fn none = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.transport = none;
  }
  EXPECT_EQ(flush(), -2);
  EXPECT_EQ(flush(), -2);
  EXPECT_EQ(queued(), 2u);
}

TEST_F(Upload, ThreeHundredFailuresKeepThe256Newest) {
  FakeTransport fake({503});
  zo::tel::test::configure(s, fake);
  for (int i = 1; i <= 300; ++i) {
    zo::tel::record_number(st, "n", i);
    ASSERT_EQ(flush(), -3);
  }
  EXPECT_EQ(queued(), 256u);
  zo::tel::record_number(st, "n", 301);
  {
    FakeTransport ok({200});
    zo::tel::test::configure(s, ok);
    ASSERT_EQ(flush(), 0);
    const std::string numbers = pyQuery(ok.calls().at(0).body, "[b['extra']['n'] for b in doc['batch']]");
    std::string expected = "[";
    for (int i = 46; i <= 301; ++i) expected += std::to_string(i) + (i < 301 ? "," : "]");
    EXPECT_EQ(numbers, expected);
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Upload, AFlushRemovesOnlyWhatItSent) {
  FakeTransport fake({200, 500});
  zo::tel::test::configure(s, fake);
  // While the first post is out, a second flush queues another snapshot and
  // fails: the first one's success must not take that snapshot with it.
  int32_t inner = 1;
  fake.duringNextPost([&] { inner = flush(); });
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(inner, -3);
  EXPECT_EQ(queued(), 1u);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(pyQuery(calls[0].body, "len(doc['batch'])"), "1");
  EXPECT_EQ(pyQuery(calls[1].body, "len(doc['batch'])"), "2");
}

TEST_F(Upload, NestedSuccessesLeaveNothingBehind) {
  FakeTransport fake({200, 200});
  zo::tel::test::configure(s, fake);
  int32_t inner = 1;
  fake.duringNextPost([&] { inner = flush(); });
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Upload, AReplyFillingTheWholeBufferIsReadWithinIt) {
  FakeTransport fake({201});
  zo::tel::test::configure(s, fake);
  fake.setReply(std::string(65536, 'r'));  // no room left for a NUL
  std::string response;
  EXPECT_EQ(zo::tel::do_post(s, zo::tel::kIngestPath, "", "{}", response), 201);
  EXPECT_EQ(response, std::string(65536, 'r'));
  fake.setReply("ok");
  EXPECT_EQ(zo::tel::transport_post(s, "/x", "", "{}", response), 201);
  EXPECT_EQ(response, "ok");
  EXPECT_EQ(fake.calls().back().url, "https://telemetry.example.test/x");
}

TEST_F(Upload, TheTokenAppearsOnlyInTheUploadBody) {
  FakeTransport fake({500, -1, 200});
  zo::tel::test::configure(s, fake);
  zo::test::StderrCapture capture;
  EXPECT_EQ(flush(), -3);
  EXPECT_EQ(flush(), -2);
  set(zo::tel::Uploads::On, kUploadToken, "http://example.com");  // refused, with a note on stderr
  EXPECT_EQ(flush(), -1);
  set(zo::tel::Uploads::On, kUploadToken, "https://telemetry.example.test");
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (const auto& p : st.queue) EXPECT_EQ(p.json.find(kUploadToken), std::string::npos);
  }
  EXPECT_EQ(zo::tel::pending_report(st, s).find(kUploadToken), std::string::npos);
  EXPECT_EQ(flush(), 0);
  EXPECT_EQ(capture.take().find(kUploadToken), std::string::npos);
  for (const auto& call : fake.calls()) {
    EXPECT_EQ(call.url.find(kUploadToken), std::string::npos);
    EXPECT_EQ(pyQuery(call.body, "doc['token']"), std::string("\"") + kUploadToken + "\"");
  }
}

TEST(TelServerBase, HttpsOrLoopbackOnly) {
  const struct {
    const char* base;
    bool allowed;
  } cases[] = {
      {"https://telemetry.example.com", true},
      {"HTTPS://telemetry.example.com:8443/prefix", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.12.0.3/api", true},
      {"http://localhost:9000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"", false},
      {"https://", false},
      {"telemetry.example.com", false},
      {"ftp://127.0.0.1", false},
      {"http://telemetry.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"https://user:pass@example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},
      {"http://[::2]", false},
      {"https://example.com/a b", false},
      {"https://example.com\r\nX-Evil: 1", false},
      {"https://x.example#@evil", false},  // the ingest path would land in the fragment
      {"https://x.example/api?k=v", false},
      {"http://127.0.0.1:8080/?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zo::tel::server_base_allowed(c.base), c.allowed) << c.base;
}

TEST(TelSettings, UploadsSwitchUnderstandsOnlyOneAndZero) {
  EXPECT_EQ(zo::tel::parse_uploads(nullptr), zo::tel::Uploads::NotConfigured);
  EXPECT_EQ(zo::tel::parse_uploads(""), zo::tel::Uploads::NotConfigured);
  EXPECT_EQ(zo::tel::parse_uploads("yes"), zo::tel::Uploads::NotConfigured);
  EXPECT_EQ(zo::tel::parse_uploads("1"), zo::tel::Uploads::On);
  EXPECT_EQ(zo::tel::parse_uploads("0"), zo::tel::Uploads::Off);
}

}  // namespace
