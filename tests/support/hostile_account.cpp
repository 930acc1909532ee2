/*
 * Runs a caller's function in a forked process, as `nobody` or under the test's own account, and
 * steps it from the test through atomics in a shared mapping. The test raises `asked` and wakes
 * the child; the child runs the function once per number, stores that number in `ran` and bumps
 * `changes`, the word the test sleeps on. A race is one long run, with `racing`, `acts` and the
 * turn counters steering it from inside. A pipe tells the test when the child has ended.
 */
#include "support/hostile_account.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/futex.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <new>
#include <stdexcept>

namespace zo::test {
namespace {

constexpr const char* kAccount = "nobody";

// The two processes share the counters through a mapping of their own: the futex
// calls here are the shared (not process-private) kind.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}

void wakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// getpwnam returns static storage that a later lookup may overwrite, so callers copy the field
// they need at once.
const struct passwd* account() { return ::getpwnam(kAccount); }

// Every change the test waits for bumps `changes`: it sleeps on that word, and
// looks at the account's process between sleeps.
void changed(HostileAccount::Shared& s) {
  // Bump first, then wake: a waiter that read the old value but is not yet asleep then finds a
  // mismatch in FUTEX_WAIT and returns at once.
  s.changes.fetch_add(1);
  wakeAll(s.changes);
}

}  // namespace

std::string HostileAccount::unavailable() {
  if (::geteuid() != 0) return "the tests do not run as root, so no other account can be taken on";
  if (!account()) return std::string("there is no account ") + kAccount;
  return "";
}

uid_t HostileAccount::uid() { return account() ? account()->pw_uid : static_cast<uid_t>(-1); }
gid_t HostileAccount::gid() { return account() ? account()->pw_gid : static_cast<gid_t>(-1); }

HostileAccount::HostileAccount(Body body, Account who) {
  const uid_t u = uid();
  const gid_t g = gid();
  // Mapped before the fork and MAP_SHARED, so both processes see one set of counters; ordinary
  // memory would become a private copy in the child.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::runtime_error("hostile account: no shared mapping");
  shared_ = new (mem) Shared();
  const pid_t parent = ::getpid();
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) throw std::runtime_error("hostile account: no pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("hostile account: fork failed");
  if (pid_ > 0) {
    ::close(alive[1]);
    alive_ = alive[0];
    return;
  }
  ::close(alive[0]);
  // The account's process: never outlives the test, and acts only as the account.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // Groups and gid go first, while the process is still root: after setuid it may no longer change
  // them.
  if (who == Account::nobody &&
      (::setgroups(0, nullptr) != 0 || ::setgid(g) != 0 || ::setuid(u) != 0 || ::geteuid() != u))
    ::_exit(2);
  Shared& s = *shared_;
  uint32_t ran = 0;
  for (;;) {
    while (!s.quit.load() && s.asked.load() == ran) sleepWhile(s.asked, ran);
    if (s.quit.load()) ::_exit(0);
    try {
      body(s);
    } catch (...) {
      ::_exit(3);  // the account's process never goes on with the test
    }
    // `ran` is stored before the wake, so the woken test already sees the run as finished.
    s.ran.store(++ran);
    changed(s);
  }
}

HostileAccount::~HostileAccount() {
  if (pid_ > 0) {
    shared_->racing.store(false);
    // Set before `asked` is bumped, so the child, once woken by the new number, finds `quit` and
    // leaves without another run.
    shared_->quit.store(true);
    shared_->asked.fetch_add(1);
    wakeAll(shared_->asked);
    // One stuck in its function is killed at the bound (the test has failed by then).
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the account's process did not end in " << kBound.count() << " s; it is killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::poll(nullptr, 0, 20);
    }
  }
  if (alive_ >= 0) ::close(alive_);
  shared_->~Shared();
  ::munmap(shared_, sizeof(Shared));
}

void HostileAccount::acted(Shared& s) {
  s.acts.fetch_add(1);
  changed(s);
}

void HostileAccount::tookTurn(Shared& s) {
  s.turnTaken.store(s.turn.load());
  changed(s);
}

bool HostileAccount::waitUntil(const std::function<bool()>& done) {
  // The sleep ends at every change, and now and then to see whether the account's
  // process is still there: its end closes the pipe's last write end.
  const struct timespec look = {0, 20 * 1000 * 1000};
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    // Read before done() is checked: a change arriving in between makes the futex wait return at
    // once instead of being slept through.
    const uint32_t seen = shared_->changes.load();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the account's process did not reach the state the test awaits in " << kBound.count()
                    << " s: " << shared_->note;
      return false;
    }
    struct pollfd p = {alive_, POLLIN, 0};
    // Nothing is ever written to the pipe, so an event here means the write end has closed.
    if (::poll(&p, 1, 0) > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // The child is reaped now; -1 makes later calls return false and keeps the destructor from
      // waiting on this pid.
      pid_ = -1;
      ADD_FAILURE() << "the account's process ended (status " << status << "): " << shared_->note;
      return false;
    }
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&shared_->changes), FUTEX_WAIT, seen, &look, nullptr, 0);
  }
}

bool HostileAccount::act() {
  if (pid_ < 0) return false;
  // The run's own number: with `asked` at 0 this gives 1, and the wait ends when `ran` is 1.
  const uint32_t asked = shared_->asked.fetch_add(1) + 1;
  wakeAll(shared_->asked);
  return waitUntil([&] { return shared_->ran.load() == asked; });
}

bool HostileAccount::stillRacing(uint32_t asked) {
  if (shared_->ran.load() != asked) return true;
  ADD_FAILURE() << "the account's race ended before the test stopped it: " << shared_->note;
  return false;
}

bool HostileAccount::race() {
  if (pid_ < 0) return false;
  // Reset before the run is asked for, or acts left from an earlier race would end the wait below
  // too soon.
  shared_->acts.store(0);
  shared_->racing.store(true);
  const uint32_t asked = shared_->asked.fetch_add(1) + 1;
  wakeAll(shared_->asked);
  // The `ran` test ends the wait if the function returns without acting; stillRacing() then
  // reports that as a failure.
  return waitUntil([&] { return shared_->acts.load() > 0 || shared_->ran.load() == asked; }) && stillRacing(asked);
}

bool HostileAccount::stopRace() {
  if (pid_ < 0) return false;
  shared_->racing.store(false);
  // No new run is asked for: this is the number of the race under way, which `ran` reaches when
  // the function returns.
  const uint32_t asked = shared_->asked.load();
  return waitUntil([&] { return shared_->ran.load() == asked; });
}

bool HostileAccount::waitForActsPast(uint64_t acts) {
  if (pid_ < 0) return false;
  const uint32_t asked = shared_->asked.load();
  return waitUntil([&] { return shared_->acts.load() > acts || shared_->ran.load() == asked; }) && stillRacing(asked);
}

bool HostileAccount::nextTurn() {
  if (pid_ < 0) return false;
  const uint32_t turn = shared_->turn.fetch_add(1) + 1;
  const uint32_t asked = shared_->asked.load();
  return waitUntil([&] { return shared_->turnTaken.load() == turn || shared_->ran.load() == asked; }) &&
         stillRacing(asked);
}

}  // namespace zo::test
