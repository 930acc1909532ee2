// Another account acting on what the library makes while the tests run as root: a
// process forked from the test that takes on the account `nobody` and runs the
// test's own function there. The two share a few counters in memory; each side waits
// for the other's states through them, never for time.
//
//   HostileAccount author([&](HostileAccount::Shared& s) { ...act as nobody... });
//   author.act();  // runs the function once, returns when it has run
//
// Every wait of the test has a bound (kBound), past which it fails saying so.
// The function runs once for every act() and once for every race(); in a race it
// keeps acting until stopRace() (while `racing` holds), calling acted() after each
// act. A race may go on through turns of the test: nextTurn() returns once the
// racing function has seen the new turn (turn != turnTaken) and called tookTurn().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zo::test {

class HostileAccount {
 public:
  struct Shared {
    std::atomic<uint32_t> asked{0};  // runs the test asked for
    std::atomic<uint32_t> ran{0};    // runs finished
    std::atomic<uint64_t> acts{0};   // acts of the running race so far
    std::atomic<uint32_t> changes{0};  // bumped at every act and every run's end
    std::atomic<uint32_t> turn{0};       // the test's turn
    std::atomic<uint32_t> turnTaken{0};  // the last turn the racing function took
    std::atomic<bool> racing{false};
    std::atomic<bool> quit{false};
    char note[256] = {};  // what went wrong in the account, for the test's text
  };
  using Body = std::function<void(Shared&)>;
  // Counts one act of a race and wakes the test if it waits for it.
  static void acted(Shared& s);
  // Records that the racing function has taken the test's current turn.
  static void tookTurn(Shared& s);

  // Why no other account can act here (not root, or no account `nobody`), or empty.
  static std::string unavailable();
  static uid_t uid();
  static gid_t gid();

  // How long the test waits for a state of the account's process before it fails.
  static constexpr std::chrono::seconds kBound{60};

  // The account the process takes on: `nobody`, or the test's own (a second process
  // of the host's, which a test needs no root for).
  enum class Account { nobody, host };

  // Forks the account's process; it waits for the first act() or race().
  explicit HostileAccount(Body body, Account account = Account::nobody);
  ~HostileAccount();  // ends the account's process and waits for it
  HostileAccount(const HostileAccount&) = delete;
  HostileAccount& operator=(const HostileAccount&) = delete;

  // Runs the function once as the account; false (with the test failed) when the
  // account's process is gone.
  bool act();
  // Starts the function in racing mode and returns once it has acted once.
  bool race();
  // Ends the race and returns once the function has returned.
  bool stopRace();
  // Waits until the race has acted more than `acts` times.
  bool waitForActsPast(uint64_t acts);
  // Starts the test's next turn of a race and returns once the race has taken it.
  bool nextTurn();

  Shared& shared() { return *shared_; }

 private:
  bool waitUntil(const std::function<bool()>& done);
  // False, with the test failed, when the race asked as run `asked` has ended.
  bool stillRacing(uint32_t asked);
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  int alive_ = -1;  // read end of a pipe whose write end only the account's process holds
};

}  // namespace zo::test
