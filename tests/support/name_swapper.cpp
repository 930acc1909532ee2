/*
 * Exchanges two names once on the caller's thread, then over and over on a worker thread, which
 * the destructor stops through an atomic flag and joins.
 */
#include "support/name_swapper.h"

#include <fcntl.h>
#include <stdio.h>

#include <stdexcept>

namespace zo::test {

NameSwapper::NameSwapper(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throw std::runtime_error("cannot exchange " + a + " and " + b);
  thread_ = std::thread([this, a, b] {
    while (!stop_.load(std::memory_order_relaxed)) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
}

NameSwapper::~NameSwapper() {
  stop_.store(true);
  thread_.join();
}

}  // namespace zo::test
