/*
 * Turns the recorded values into JSON text by appending pieces in a fixed order: time and device
 * facts, version, known numbers, model key, then "extra" for the rest. build_snapshot relies on
 * its caller's lock on the state and briefly takes the settings mutex inside it, so the order is
 * state first, settings second. pending_report takes the state lock itself and wraps the result
 * with the queue length.
 */
#include "telemetry/zo_tel_snapshot.h"

#include <algorithm>
#include <chrono>

#include "telemetry/zo_tel_json.h"

namespace zo::tel {

namespace {

bool is_known_num(std::string_view name) {
  return std::find(known_num.begin(), known_num.end(), name) != known_num.end();
}

// Texts that have their own top-level members instead of a place in "extra".
bool is_top_level_text(std::string_view name) { return name == "device_model" || name == "model_key"; }

void append_member(std::string& out, std::string_view name) {
  append_string(out, name);
  out += ':';
}

// The object is written even when nothing qualifies, as "extra":{}. Names come out sorted within
// each map, numbers before texts.
void append_extra(std::string& out, const TelState& st) {
  out += "\"extra\":{";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (const auto& [name, value] : st.numbers) {
    // Already written at the top level by build_snapshot; without this test the value would appear
    // twice.
    if (is_known_num(name)) continue;
    separate();
    append_member(out, name);
    append_number(out, value);
  }
  for (const auto& [name, text] : st.strings) {
    if (is_top_level_text(name)) continue;
    separate();
    append_member(out, name);
    append_string(out, text);
  }
  out += '}';
}

}  // namespace

int64_t now_wall() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string build_snapshot(TelState& st, Settings& s) {
  // Runs under the caller's lock, so the flag needs no protection of its own and the facts are
  // read once.
  if (!st.sys_ready) {
    st.sys = read_sys();
    st.sys_ready = true;
  }
  const auto device_model = st.strings.find(std::string_view("device_model"));
  const auto model_key = st.strings.find(std::string_view("model_key"));

  std::string out;
  out.reserve(512);
  out += "{\"ts\":";
  append_int(out, now_wall());
  out += ",\"os\":";
  append_string(out, st.sys.os);
  out += ",\"os_version\":";
  append_string(out, st.sys.os_version);
  out += ",\"device_model\":";
  // A missing device model is written as an empty string, whereas a missing model key leaves its
  // member out.
  append_string(out, device_model == st.strings.end() ? std::string_view() : device_model->second);
  out += ",\"arch\":";
  append_string(out, st.sys.arch);
  out += ",\"cpu_cores\":";
  append_int(out, st.sys.cpu_cores);
  out += ",\"ram_bytes\":";
  append_int(out, st.sys.ram_bytes);
  out += ",\"sdk_version\":";
  // Locks s.mu while st.mu is held. Code that held s.mu and then waited for st.mu could deadlock
  // with this.
  append_string(out, sdk_version(s));
  for (const std::string_view key : known_num) {
    const auto it = st.numbers.find(key);
    // A known number that was not recorded is left out, not written as 0 or null.
    if (it == st.numbers.end()) continue;
    out += ',';
    append_member(out, key);  // the table's keys need no escaping
    append_number(out, it->second);
  }
  if (model_key != st.strings.end()) {
    out += ",\"model_key\":";
    append_string(out, model_key->second);
  }
  out += ',';
  append_extra(out, st);
  out += '}';
  return out;
}

std::string pending_report(TelState& st, Settings& s) {
  // Held through the build, so the queue length and the snapshot describe the same moment.
  std::lock_guard<std::mutex> lock(st.mu);
  std::string out = "{\"queued\":";
  append_int(out, static_cast<int64_t>(st.queue.size()));
  out += ",\"snapshot\":";
  out += build_snapshot(st, s);
  out += '}';
  return out;
}

}  // namespace zo::tel
