// Several processes of the test's own account, forked from the test, each running
// the test's function: what a prefork server's workers do at once. They wait at a
// gate until the test releases them together, may tell the test where they are
// (note) and wait for it again (awaitRelease), and each hands back a text and what
// it wrote to standard error. Every wait is for a state every schedule reaches: a
// byte through a pipe, or a child's end; and each has a bound of its own, far beyond
// what a loaded machine takes, past which the test fails saying what it awaited and
// the children are killed.
//
//   Siblings s(8, [&](Siblings::Child& me) { return openAndCheck(); });
//   s.release();  // all eight start at once
//   for (const Siblings::Result& r : s.finish()) EXPECT_EQ(r.text, "");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace zo::test {

class Siblings {
 public:
  // What a child's function may do besides its work.
  class Child {
   public:
    int index() const { return index_; }
    // Tells the test one more step was reached (awaitNotes counts them).
    void note();
    // Blocks until the test releases this child once more.
    void awaitRelease();

   private:
    friend class Siblings;
    Child(int index, int gate, int tally) : index_(index), gate_(gate), tally_(tally) {}
    int index_, gate_, tally_;
  };
  using Body = std::function<std::string(Child&)>;

  struct Result {
    int status = -1;   // as waitpid gives it
    std::string text;  // what the function returned
    std::string err;   // what the child wrote to standard error
  };

  // How long a wait of the test goes on before it fails.
  static constexpr std::chrono::seconds kBound{60};

  // Forks count children; each waits for the first release, runs body and ends.
  Siblings(int count, Body body);
  ~Siblings();  // kills the children still running and waits for them
  Siblings(const Siblings&) = delete;
  Siblings& operator=(const Siblings&) = delete;

  // Lets every waiting child go on (or only child index, and what it forked).
  void release();
  void release(int index);
  // Waits until the children have noted n steps in all since the last call; false,
  // with the test failed, when a child ended before or the bound passed.
  bool awaitNotes(int n, std::chrono::seconds bound = kBound);
  // Kills child index (SIGKILL) wherever it is.
  void kill(int index);
  // Waits for every child to end and returns what each handed back. Past the bound
  // the test fails, naming the children still running, and they are killed.
  std::vector<Result> finish(std::chrono::seconds bound = kBound);

 private:
  void killAll();
  std::vector<pid_t> pids_;
  TempDir dir_;
  // A gate for each child: a byte written to one is read by that child alone.
  std::vector<int> gateRead_, gateWrite_;
  int tally_[2] = {-1, -1};
};

}  // namespace zo::test
