// A scratch copy of a good motion directory with members replaced, removed or
// turned into FIFOs or links out, for the creation refusals of the audio engines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fixture.h"

namespace zo::test {

class BrokenCopy {
 public:
  explicit BrokenCopy(const std::string& good) : dir_(tmp_.file("motion")) { std::filesystem::copy(good, dir_); }
  const std::string& dir() const { return dir_; }
  void write(const std::string& name, const std::string& bytes) { writeFile(dir_ + "/" + name, bytes); }
  void floats(const std::string& name, size_t n) { write(name, std::string(n * sizeof(float), '\0')); }
  void remove(const std::string& name) { std::filesystem::remove(dir_ + "/" + name); }
  // Moves member `name` beside the copy and leaves an absolute link to it in its
  // place: a file outside the directory that its reader must refuse.
  void linkOut(const std::string& name) {
    const std::string outside = tmp_.file("outside." + name);
    std::filesystem::rename(dir_ + "/" + name, outside);
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/" + name).c_str()), 0);
  }
  void fifo(const std::string& name) {
    remove(name);
    ASSERT_EQ(mkfifo((dir_ + "/" + name).c_str(), 0600), 0);
  }

 private:
  TempDir tmp_;
  std::string dir_;
};

}  // namespace zo::test
