/*
 * Stores recorded values and queued snapshots, and reads the machine's facts from Linux. The
 * record functions, remove_sent and queued lock the state themselves, while enqueue expects the
 * lock to be held, so that a caller can build a snapshot and queue it in one step. Rising sequence
 * numbers tie the two queue functions together: enqueue hands them out and remove_sent cuts by
 * them.
 */
#include "telemetry/zo_tel_state.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <limits>
#include <thread>

namespace zo::tel {

TelState& state() {
  static TelState st;
  return st;
}

namespace {

int64_t total_ram_bytes() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram is counted in units of mem_unit bytes; a unit of 0 is taken as 1, which also keeps
  // the division below valid.
  const uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
  const uint64_t total = static_cast<uint64_t>(si.totalram);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Compared by division before multiplying, so the product cannot wrap; too large a total is
  // capped at the int64_t maximum.
  if (total > kMax / unit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(total * unit);
}

}  // namespace

Sys read_sys() {
  Sys s;
  s.os = "linux";
  struct utsname u {};
  // If uname fails, the release and architecture stay empty.
  if (::uname(&u) == 0) {
    s.os_version = u.release;
    s.arch = u.machine;
  }
  // May be 0, which the standard library returns when the count is unknown.
  s.cpu_cores = static_cast<int64_t>(std::thread::hardware_concurrency());
  s.ram_bytes = total_ram_bytes();
  return s;
}

void record_number(TelState& st, const char* name, double value) {
  if (!name || !*name) return;
  std::string key(name);
  std::lock_guard<std::mutex> lock(st.mu);
  // A repeated name replaces its earlier value; no history is kept.
  st.numbers.insert_or_assign(std::move(key), value);
}

void record_text(TelState& st, const char* name, const char* text) {
  if (!name || !*name || !text) return;
  std::string key(name);
  std::string value(text);
  std::lock_guard<std::mutex> lock(st.mu);
  st.strings.insert_or_assign(std::move(key), std::move(value));
}

void enqueue(TelState& st, std::string snapshot) {
  // Numbers start at 1 and are not reused. With 256 queued, numbers 1 to 256, the next push gets
  // 257 and number 1 is dropped.
  st.queue.push_back(Pending{st.next_seq++, std::move(snapshot)});
  while (st.queue.size() > kQueueCapacity) st.queue.pop_front();
}

void remove_sent(TelState& st, uint64_t last_sent) {
  std::lock_guard<std::mutex> lock(st.mu);
  // Sequence numbers rise from front to back, and everything queued after the
  // sender copied the queue carries a higher number than last_sent.
  while (!st.queue.empty() && st.queue.front().seq <= last_sent) st.queue.pop_front();
}

size_t queued(TelState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  return st.queue.size();
}

}  // namespace zo::tel
