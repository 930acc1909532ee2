// The process-wide telemetry store: recorded values, device facts and the queue
// of snapshots waiting for upload, all behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zo::tel {

// Device facts, filled by the first snapshot and never refreshed.
struct Sys {
  std::string os;
  std::string os_version;
  std::string arch;
  int64_t cpu_cores = 0;
  int64_t ram_bytes = 0;
};

// One queued snapshot. The sequence number lets a flush remove exactly the
// snapshots it sent, even when another flush queued more meanwhile.
struct Pending {
  uint64_t seq = 0;
  std::string json;
};

inline constexpr size_t kQueueCapacity = 256;

struct TelState {
  std::mutex mu;
  bool sys_ready = false;
  Sys sys;
  std::map<std::string, double, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> strings;
  std::deque<Pending> queue;
  uint64_t next_seq = 1;
};

// The one state of the process, built on first use.
TelState& state();

// Reads uname, the hardware thread count and sysinfo.
Sys read_sys();

// The record functions' rules: a null or empty name (or a null text) is ignored.
void record_number(TelState& st, const char* name, double value);
void record_text(TelState& st, const char* name, const char* text);

// Appends a snapshot under a fresh sequence number and drops the oldest beyond
// the capacity. Caller holds st.mu.
void enqueue(TelState& st, std::string snapshot);

// Removes the queued snapshots numbered up to last_sent. Takes st.mu.
void remove_sent(TelState& st, uint64_t last_sent);

// The queue's length. Takes st.mu.
size_t queued(TelState& st);

}  // namespace zo::tel
