/*
 * Runs one function in several forked children and steers them through pipes. The constructor
 * makes the tally and every gate before the first fork, so each child inherits them; a child then
 * blocks on its own gate, runs the function, leaves its text and standard error in files named by
 * its index, and exits. The parent sends bytes through the gates, counts notes on the shared
 * tally, and finish reaps the children and reads their files. A release has to come before finish,
 * or the children sit at their gates until the bound.
 */
#include "support/sibling_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace zo::test {
namespace {

void writeByte(int fd) {
  const char b = 1;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

// False at the end of the pipe.
bool readByte(int fd) {
  char b = 0;
  for (;;) {
    const ssize_t r = ::read(fd, &b, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1;
  }
}

// Empty when the child left no such file.
std::string slurped(const std::string& path) {
  try {
    const std::vector<uint8_t> b = readFile(path);
    return std::string(b.begin(), b.end());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void Siblings::Child::note() { writeByte(tally_); }

void Siblings::Child::awaitRelease() {
  if (!readByte(gate_)) ::_exit(4);  // the test is gone
}

Siblings::Siblings(int count, Body body) {
  // Close-on-exec keeps the pipe out of programs a child starts, which could otherwise hold the
  // write end open and put off the end of the tally.
  if (::pipe2(tally_, O_CLOEXEC) != 0) throw std::runtime_error("siblings: no pipe");
  for (int i = 0; i < count; ++i) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("siblings: no pipe");
    gateRead_.push_back(gate[0]);
    gateWrite_.push_back(gate[1]);
  }
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const std::string text = dir_.file("text" + std::to_string(i));
    const std::string err = dir_.file("err" + std::to_string(i));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("siblings: fork failed");
    if (pid > 0) {
      pids_.push_back(pid);
      continue;
    }
    // The child: never outlives the test, and never goes on with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal, but the child then has another
    // parent. The exit status tells where a child stopped: 1 here, 2 redirecting standard error, 3
    // writing its text, 4 at the gate.
    if (::getppid() != parent) ::_exit(1);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0 || ::dup2(errFd, 2) < 0) ::_exit(2);
    Child me(i, gateRead_[static_cast<size_t>(i)], tally_[1]);
    // This takes the first release; each awaitRelease inside body needs a further one.
    me.awaitRelease();
    std::string out;
    try {
      out = body(me);
    } catch (const std::exception& e) {
      out = std::string("the child threw: ") + e.what();
    } catch (...) {
      out = "the child threw";
    }
    try {
      // Every way out of the child from here is _exit, so no destructor or exit handler inherited
      // from the test runs in it.
      writeFile(text, out);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  // Only the children write notes: the tally ends once they have all ended.
  ::close(tally_[1]);
  tally_[1] = -1;
}

Siblings::~Siblings() {
  // SIGKILL also ends a child still blocked at its gate, so the wait that follows can finish.
  // After finish the list is empty and nothing is signalled here.
  for (const pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  for (const std::vector<int>* fds : {&gateRead_, &gateWrite_})
    for (const int fd : *fds) ::close(fd);
  for (const int fd : tally_)
    if (fd >= 0) ::close(fd);
}

void Siblings::release() {
  // The parent keeps the read ends open as well, so a byte for a child that has already ended
  // raises no SIGPIPE.
  for (const int fd : gateWrite_) writeByte(fd);
}

void Siblings::release(int index) { writeByte(gateWrite_.at(static_cast<size_t>(index))); }

bool Siblings::awaitNotes(int n, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int got = 0; got < n;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the children noted " << got << " of " << n << " steps in " << bound.count()
                    << " s; they are killed";
      killAll();
      return false;
    }
    // The wait ends at each note, and now and then to see whether a child failed.
    struct pollfd p = {tally_[0], POLLIN, 0};
    // A timeout or an interrupted poll falls through to the look at the children.
    if (::poll(&p, 1, 20) > 0) {
      if (!readByte(tally_[0])) {
        ADD_FAILURE() << "every child ended before the test saw " << n << " notes (it saw " << got << ")";
        return false;
      }
      ++got;
      continue;
    }
    for (const pid_t pid : pids_) {
      siginfo_t info {};
      // WNOWAIT leaves the ended child for finish to reap. With nothing to report, waitid returns
      // 0 and si_pid stays 0, hence the test on the pid. A child that exited with 0 is no failure,
      // since the others may still note.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
          !(info.si_code == CLD_EXITED && info.si_status == 0)) {
        ADD_FAILURE() << "a child failed (code " << info.si_code << ", status " << info.si_status
                      << ") before the test saw " << n << " notes";
        return false;
      }
    }
  }
  return true;
}

void Siblings::kill(int index) { ::kill(pids_.at(static_cast<size_t>(index)), SIGKILL); }

void Siblings::killAll() {
  for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
}

std::vector<Siblings::Result> Siblings::finish(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<Result> out;
  for (size_t i = 0; i < pids_.size(); ++i) {
    Result r;
    // Looked at now and then: a child that never ends fails the test at the bound.
    for (;;) {
      const pid_t got = ::waitpid(pids_[i], &r.status, WNOHANG);
      // A result of 0 means the child still runs. An error other than EINTR ends the wait and
      // leaves status as it stood, -1 at first.
      if (got == pids_[i] || (got < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "child " << i << " did not end in " << bound.count() << " s; the children still running are killed ("
                      << "its standard error so far: " << slurped(dir_.file("err" + std::to_string(i))) << ")";
        killAll();
        // The failure is reported once; the loop then goes on without a bound to reap the killed
        // children.
        deadline = std::chrono::steady_clock::time_point::max();
        continue;
      }
      ::poll(nullptr, 0, 20);
    }
    r.text = slurped(dir_.file("text" + std::to_string(i)));
    r.err = slurped(dir_.file("err" + std::to_string(i)));
    out.push_back(std::move(r));
  }
  pids_.clear();
  return out;
}

}  // namespace zo::test
