/*
 * Drives the exported telemetry functions with settings taken from environment variables and a
 * scripted transport in place of a network. With valid settings, a flush queues one new snapshot
 * and then tries to post the whole queue, which is emptied only when the post is acknowledged. The
 * tests follow this through the return code, the calls the transport saw and the queue length in
 * the pending report. Because the store outlives a test, each one starts from a drained queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "tel_support.h"
#include "zo/zo_telemetry.h"

namespace {

using zo::tel::test::FakeTransport;
using zo::tel::test::pyQuery;
using zo::test::ScopedEnv;

constexpr char kToken[] = "env-token-0451";

// The exported functions share one process-wide store: each test drains the
// queue through a transport that acknowledges, and records under its own names.
struct CApi : ::testing::Test {
  // This single status answers repeated posts: the flush in SetUp and later ones in the same test
  // are both acknowledged.
  FakeTransport ok{{200}};
  // The variables are members so that they are in place before SetUp makes its first flush.
  ScopedEnv uploads{"ZO_TEL_UPLOADS", "1"};
  ScopedEnv token{"ZO_TEL_TOKEN", kToken};
  ScopedEnv base{"ZO_TEL_SERVER_BASE", "http://127.0.0.1:8765"};
  ScopedEnv version{"ZO_TEL_VERSION", "2.1.0-capi"};

  void SetUp() override {
    zo_tel_set_transport(&FakeTransport::post, &ok);
    // Whatever an earlier test left queued is delivered here, so the counts below start from zero.
    ASSERT_EQ(zo_tel_flush(), 0);
  }
  // The registered pointer refers to a member of this fixture or to a test's local, so it must be
  // dropped before anything else can flush.
  void TearDown() override { zo_tel_set_transport(nullptr, nullptr); }

  static long long queuedNow() {
    const char* report = zo_tel_pending_json();
    EXPECT_NE(report, nullptr);
    return std::stoll(pyQuery(report ? report : "", "doc['queued']"));
  }
};

TEST_F(CApi, SettingsComeFromTheEnvironment) {
  FakeTransport failing({500});
  zo_tel_set_transport(&FakeTransport::post, &failing);
  {
    // Each block spoils one setting and restores it when the scope ends, so the code returned
    // belongs to that setting alone.
    ScopedEnv unset("ZO_TEL_UPLOADS", nullptr);
    EXPECT_EQ(zo_tel_flush(), -1);
  }
  {
    // An explicit 0 switches uploads off and counts as success, unlike the unset variable above,
    // which gives -1.
    ScopedEnv off("ZO_TEL_UPLOADS", "0");
    EXPECT_EQ(zo_tel_flush(), 0);
  }
  {
    ScopedEnv no_token("ZO_TEL_TOKEN", nullptr);
    EXPECT_EQ(zo_tel_flush(), -1);
  }
  {
    ScopedEnv no_base("ZO_TEL_SERVER_BASE", nullptr);
    EXPECT_EQ(zo_tel_flush(), -1);
  }
  // None of the four flushes reached the transport, and none left a snapshot in the queue.
  EXPECT_TRUE(failing.calls().empty());
  EXPECT_EQ(queuedNow(), 0);

  // The settings are complete now, so the post is made. The 500 answer gives -3 and the snapshot
  // stays queued.
  EXPECT_EQ(zo_tel_flush(), -3);
  ASSERT_EQ(failing.calls().size(), 1u);
  EXPECT_EQ(failing.calls()[0].url, "http://127.0.0.1:8765/v1/telemetry/ingest");
  EXPECT_EQ(pyQuery(failing.calls()[0].body, "[doc['token'], doc['batch'][0]['sdk_version']]"),
            std::string("[\"") + kToken + "\",\"2.1.0-capi\"]");
  EXPECT_EQ(queuedNow(), 1);

  zo_tel_set_transport(nullptr, nullptr);
  // Without a transport the code is -2, but the snapshot is queued all the same, taking the count
  // from 1 to 2.
  EXPECT_EQ(zo_tel_flush(), -2);
  EXPECT_EQ(queuedNow(), 2);
}

TEST_F(CApi, RecordsReachThePendingReportAndTheTokenNeverDoes) {
  zo_tel_record("capi_number", 1.0);
  zo_tel_record("capi_number", 4.0);
  // Null and empty names are dropped. For texts, an empty value is kept while a null one is not,
  // as the query below checks.
  zo_tel_record(nullptr, 9.0);
  zo_tel_record("", 9.0);
  zo_tel_record_str("capi_text", "");
  zo_tel_record_str("capi_null", nullptr);
  const char* report = zo_tel_pending_json();
  ASSERT_NE(report, nullptr);
  // Copied before queuedNow asks for another report on this thread.
  const std::string text = report;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(pyQuery(text, "[doc['queued'], doc['snapshot']['sdk_version'], doc['snapshot']['extra']['capi_number'],"
                          " doc['snapshot']['extra']['capi_text'], 'capi_null' in doc['snapshot']['extra'],"
                          " '' in doc['snapshot']['extra']]"),
            R"([0,"2.1.0-capi",4,"",false,false])");
  EXPECT_EQ(pyQuery(zo::tel::snapshot_json(), "doc['extra']['capi_number']"), "4");
  EXPECT_EQ(zo::tel::snapshot_json().find(kToken), std::string::npos);
  EXPECT_EQ(queuedNow(), 0);  // neither queues anything
}

int32_t throwingTransport(void*, const char*, const char*, const char*, char*, size_t) {
  throw std::runtime_error("the host's transport failed");
}

TEST_F(CApi, ATransportThatThrowsKeepsTheQueue) {
  // The expectations count from here: two failed flushes keep two snapshots, and the third adds
  // its own before delivering, so its batch holds before + 3.
  const long long before = queuedNow();
  zo_tel_set_transport(&throwingTransport, nullptr);
  EXPECT_EQ(zo_tel_flush(), -2);
  EXPECT_EQ(zo_tel_flush(), -2);
  EXPECT_EQ(queuedNow(), before + 2);
  // Still alive and able to deliver what was kept.
  zo_tel_set_transport(&FakeTransport::post, &ok);
  EXPECT_EQ(zo_tel_flush(), 0);
  EXPECT_EQ(queuedNow(), 0);
  EXPECT_EQ(pyQuery(ok.calls().back().body, "len(doc['batch'])"), std::to_string(before + 3));
}

TEST_F(CApi, PendingTextBelongsToTheCallingThread) {
  const char* mine = zo_tel_pending_json();
  ASSERT_NE(mine, nullptr);
  const std::string before = mine;
  // The other thread records and builds its own report. The check then reads through the old
  // pointer, so a text buffer shared between threads would show up as a change.
  std::thread other([] {
    zo_tel_record("capi_other_thread", 1);
    EXPECT_NE(zo_tel_pending_json(), nullptr);
  });
  other.join();
  EXPECT_EQ(std::string(mine), before);
}

// A transport that records while it is being called, as a host's may.
int32_t reentrantPost(void* user, const char* url, const char* aux, const char* body, char* response,
                      size_t capacity) {
  // Calling back into the store from inside a post would deadlock if a flush held the store's lock
  // while it posts.
  zo_tel_record("capi_reentrant", 1);
  EXPECT_NE(zo_tel_pending_json(), nullptr);
  return FakeTransport::post(user, url, aux, body, response, capacity);
}

TEST_F(CApi, ConcurrentRecordsFlushesAndReports) {
  // Every third post fails, so the queue both grows and drains while threads race.
  FakeTransport mixed({200, 500, 200, 200, 500, 503, 200, -1, 200});
  zo_tel_set_transport(&reentrantPost, &mixed);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> bad_codes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad_codes, &mixed] {
      const std::string name = "capi_thread_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        zo_tel_record(name.c_str(), i);
        zo_tel_record_str("capi_shared", name.c_str());
        // Each thread flushes in 10 of its 40 rounds, staggered by its number: thread 1 in rounds
        // 1, 5, 9 and so on. Threads 0 and 4 share their rounds, as do 1 and 5.
        if (i % 4 == t % 4) {
          const int32_t code = zo_tel_flush();
          // Failed posts are part of the script, so -2 and -3 are accepted. A -1 would mean that
          // the settings could not be read.
          if (code != 0 && code != -2 && code != -3) ++bad_codes;
        }
        if (i % 7 == 0 && !zo_tel_pending_json()) ++bad_codes;
        // Registers the same transport again while other threads may be flushing through it.
        if (i % 10 == 0) zo_tel_set_transport(&reentrantPost, &mixed);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_codes.load(), 0);
  EXPECT_FALSE(mixed.calls().empty());
  EXPECT_LE(queuedNow(), 256);
  // The last number a thread recorded under its own name is 39, and no other thread may have
  // disturbed it.
  const std::string extra = pyQuery(zo::tel::snapshot_json(), "[doc['extra']['capi_thread_%d' % t] for t in range(6)]");
  EXPECT_EQ(extra, "[39,39,39,39,39,39]");
  zo_tel_set_transport(&FakeTransport::post, &ok);
  EXPECT_EQ(zo_tel_flush(), 0);
  EXPECT_EQ(queuedNow(), 0);
}

}  // namespace
