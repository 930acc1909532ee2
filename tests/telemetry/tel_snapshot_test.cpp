/*
 * Records numbers and texts into a store private to each test and checks the JSON snapshot built
 * from it. Known names become top-level fields, and other names, or a value of the wrong kind, go
 * to "extra". Most checks parse the JSON in Python and compare values, while searches in the raw
 * text cover what parsing hides, such as field order and number spelling. Building a snapshot and
 * queueing text are done with the store's mutex held; the record functions and the pending report
 * are called without it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "tel_support.h"
#include "telemetry/zo_tel_snapshot.h"

namespace {

using zo::tel::test::expectJsonMatches;
using zo::tel::test::pyQuery;

// A store and settings of the test's own, so values recorded elsewhere in the
// process cannot leak in.
struct Snapshot : ::testing::Test {
  zo::tel::TelState st;
  zo::tel::Settings s;

  void SetUp() override {
    // The settings have a mutex of their own, separate from the store's, and the version is
    // written under it.
    std::lock_guard<std::mutex> lock(s.mu);
    s.version = "9.8.7-test";
  }

  std::string take() {
    // build_snapshot is called with the store's lock held, so tests go through this helper instead
    // of calling it directly.
    std::lock_guard<std::mutex> lock(st.mu);
    return zo::tel::build_snapshot(st, s);
  }
};

TEST_F(Snapshot, WithNothingRecordedHoldsTheDeviceFactsAndAnEmptyExtra) {
  const std::string json = take();
  EXPECT_TRUE(zo::tel::test::noWhiteSpaceOutsideStrings(json)) << json;
  // The "<int>" and "<str>" entries stand for values that differ between machines and are matched
  // by kind. The device model is an empty text until one is recorded.
  expectJsonMatches(json,
                    R"({"ts":"<int>","os":"linux","os_version":"<str>","device_model":"","arch":"<str>",)"
                    R"("cpu_cores":"<int>","ram_bytes":"<int>","sdk_version":"9.8.7-test","extra":{}})");
  // Parsing would hide the position of "extra", so the raw text shows that it closes the object.
  EXPECT_NE(json.find(",\"extra\":{}}"), std::string::npos) << json;
  // The machine running the tests has cores and memory.
  EXPECT_EQ(pyQuery(json, "doc['cpu_cores'] == " + std::to_string(std::thread::hardware_concurrency())),
            "true");
  // A time within 3600 of Python's clock also proves that the stamp is in seconds: milliseconds
  // would be far off.
  EXPECT_EQ(pyQuery(json, "doc['ram_bytes'] > 0 and abs(doc['ts'] - __import__('time').time()) < 3600"),
            "true");
}

TEST_F(Snapshot, PlacesKnownNumbersAndTextsByTheRulesNotByTheirNames) {
  // The names are recorded out of order and with mixed kinds on purpose. A name may end up in two
  // places: fps_ema is a top-level number and also a text in "extra".
  zo::tel::record_number(st, "thermal_state", 2);
  zo::tel::record_number(st, "load_ms", 812.5);
  zo::tel::record_number(st, "fps_ema", 24.75);
  zo::tel::record_number(st, "frames_total", 1e20);
  zo::tel::record_number(st, "b_custom", 7);
  zo::tel::record_number(st, "device_model", 5);  // a number never fills the device text
  zo::tel::record_text(st, "fps_ema", "fast");     // a text under a known number's name is extra
  zo::tel::record_text(st, "model_key", "m4b");
  zo::tel::record_text(st, "a_note", "");
  zo::tel::record_text(st, "z_last", "z");
  const std::string json = take();
  expectJsonMatches(json,
                    R"({"ts":"<int>","os":"linux","os_version":"<str>","device_model":"","arch":"<str>",)"
                    R"("cpu_cores":"<int>","ram_bytes":"<int>","sdk_version":"9.8.7-test",)"
                    R"("fps_ema":24.75,"frames_total":1e20,"load_ms":812.5,"thermal_state":2,"model_key":"m4b",)"
                    R"("extra":{"b_custom":7,"device_model":5,"a_note":"","fps_ema":"fast","z_last":"z"}})");
  // thermal_state was recorded first, yet fps_ema directly follows the version, so the output
  // order is not the order of recording.
  EXPECT_NE(json.find("\"sdk_version\":\"9.8.7-test\",\"fps_ema\":24.75,"), std::string::npos) << json;
  // 1e20 is beyond the 64-bit integers and takes the exponent form. The parsed comparison would
  // accept other spellings of the same number.
  EXPECT_NE(json.find("\"frames_total\":1e+20,"), std::string::npos) << json;
}

TEST_F(Snapshot, DeviceModelTextGoesToTheTopAndTheLastValueWins) {
  zo::tel::record_text(st, "device_model", "first");
  zo::tel::record_text(st, "device_model", "Board \"X\" rev.2");
  zo::tel::record_number(st, "session_s", 1);
  zo::tel::record_number(st, "session_s", 3.5);
  const std::string json = take();
  // The empty "extra" shows that the replaced first values were not moved there.
  EXPECT_EQ(pyQuery(json, "[doc['device_model'], doc['session_s'], doc['extra']]"),
            R"(["Board \"X\" rev.2",3.5,{}])");
}

TEST_F(Snapshot, IgnoresNullAndEmptyNamesAndNullTexts) {
  zo::tel::record_number(st, nullptr, 1);
  zo::tel::record_number(st, "", 2);
  zo::tel::record_text(st, nullptr, "x");
  zo::tel::record_text(st, "", "x");
  // The name is valid here, so it is the null text alone that keeps the entry out.
  zo::tel::record_text(st, "kept", nullptr);
  EXPECT_EQ(pyQuery(take(), "doc['extra']"), "{}");
}

TEST_F(Snapshot, EscapesNamesAndTextsAndPassesUtf8) {
  zo::tel::record_number(st, "q\"b\\c\nd\te\rf\x01", 1);
  zo::tel::record_text(st, "caf\xc3\xa9", "\xe2\x82\xac \x7f \"quoted\"");
  const std::string json = take();
  EXPECT_NE(json.find(R"("q\"b\\c\nd\te\u000df\u0001":1)"), std::string::npos) << json;
  EXPECT_NE(json.find("\"caf\xc3\xa9\":\"\xe2\x82\xac \x7f \\\"quoted\\\"\""), std::string::npos) << json;
  expectJsonMatches(pyQuery(json, "doc['extra']"),
                    "{\"q\\\"b\\\\c\\nd\\te\\rf\\u0001\":1,\"caf\xc3\xa9\":\"\xe2\x82\xac \x7f \\\"quoted\\\"\"}");
}

TEST_F(Snapshot, IllFormedUtf8NeverSpoilsASnapshot) {
  // Bad texts, each with the well-formed UTF-8 it must read as (hex).
  const struct {
    std::string text;
    // Hex keeps the query plain ASCII, so the expected bytes reach Python without any escaping of
    // their own.
    const char* hex;
  } cases[] = {
      {"\xff", "efbfbd"},
      {"x\xc3", "78efbfbd"},
      {"\xc0\xaf", "efbfbdefbfbd"},
      {"\xed\xa0\x80", "efbfbdefbfbdefbfbd"},
      {"\xf0\x9f\x98", "efbfbd"},
      {"\x7f \xc3\xa9", "7f20c3a9"},
  };
  // One query holds a comparison per case, for example doc['extra']['t0'] ==
  // bytes.fromhex('efbfbd').decode('utf-8'), so a single parse checks them all.
  std::string query = "[";
  for (size_t i = 0; i < std::size(cases); ++i) {
    zo::tel::record_text(st, ("t" + std::to_string(i)).c_str(), cases[i].text.c_str());
    query += std::string(i ? "," : "") + "doc['extra']['t" + std::to_string(i) + "'] == bytes.fromhex('" +
             cases[i].hex + "').decode('utf-8')";
  }
  // Names and the top-level device text need the same repair as values in "extra", so each gets a
  // broken sequence too.
  zo::tel::record_number(st, "n\xfe", 2);
  zo::tel::record_text(st, "device_model", "\xe2\x82");
  query += ", doc['extra']['n\\ufffd'] == 2, doc['device_model'] == '\\ufffd']";
  std::string want = "[";
  // One true per case, six in all, then two more for the name and the device text.
  for (size_t i = 0; i < std::size(cases); ++i) want += "true,";
  want += "true,true]";
  // Recorded texts stay: every later snapshot must parse as strictly as the first.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(pyQuery(take(), query), want) << round;
}

TEST_F(Snapshot, NonFiniteAndOutOfRangeNumbersStayValidJson) {
  // A known field with no finite value stays in place as null instead of being left out. The
  // finite -1e300 keeps its value, though it is far outside the integer range.
  zo::tel::record_number(st, "fps_ema", std::numeric_limits<double>::quiet_NaN());
  zo::tel::record_number(st, "load_ms", std::numeric_limits<double>::infinity());
  zo::tel::record_number(st, "huge", -1e300);
  zo::tel::record_number(st, "minus_inf", -std::numeric_limits<double>::infinity());
  const std::string json = take();
  EXPECT_EQ(pyQuery(json, "[doc['fps_ema'], doc['load_ms'], doc['extra']]"),
            R"([null,null,{"huge":-1e+300,"minus_inf":null}])");
}

TEST_F(Snapshot, PendingReportCountsTheQueueWithoutChangingIt) {
  {
    // enqueue is called under the lock, and the block ends it before the pending report is asked
    // for.
    std::lock_guard<std::mutex> lock(st.mu);
    zo::tel::enqueue(st, "{}");
    zo::tel::enqueue(st, "{}");
  }
  const std::string report = zo::tel::pending_report(st, s);
  // Matching at position 0 pins the order as well: the count comes first, then the snapshot,
  // starting with its time.
  EXPECT_EQ(report.rfind("{\"queued\":2,\"snapshot\":{\"ts\":", 0), 0u) << report;
  EXPECT_EQ(pyQuery(report, "[list(doc), doc['queued'], doc['snapshot']['os']]"),
            R"([["queued","snapshot"],2,"linux"])");
  EXPECT_EQ(zo::tel::queued(st), 2u);
}

}  // namespace
