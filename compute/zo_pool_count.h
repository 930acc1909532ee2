// The worker count rule, apart from the environment and the machine so that every
// case can be checked in one process.
#pragma once

namespace zo::pool::detail {

// Ceiling when the hardware thread count cannot be read (reads 0): enough for the
// largest machines we run on, small enough that a stray value cannot start
// thousands of threads per calling thread.
constexpr int kUnknownHardwareCeiling = 64;

// core and paste are the texts of ZO_CORE_THREADS and ZO_PASTE_THREADS (null when
// unset); hardware is std::thread::hardware_concurrency().
int resolveThreadCount(const char* core, const char* paste, unsigned hardware);

}  // namespace zo::pool::detail
