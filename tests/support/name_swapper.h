// Two names that trade places (renameat2 RENAME_EXCHANGE) on a thread of their own
// until the swapper is destroyed: a member and a link out of the bundle, for tests
// that open the member meanwhile and must never see what lies outside.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace zo::test {

class NameSwapper {
 public:
  // Makes the first exchange itself (throwing when the names cannot be exchanged),
  // so the opens that follow meet a swapping name; nothing waits for time.
  NameSwapper(const std::string& a, const std::string& b);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zo::test
