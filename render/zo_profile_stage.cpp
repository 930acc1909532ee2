#include "render/zo_profile_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/zo_private_file.h"

namespace zo {

ProfileStage::ProfileStage(const std::string& prefix) {
  const size_t slash = prefix.rfind('/');
  const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  if (slash != std::string::npos) dir_ = slash == 0 ? "/" : prefix.substr(0, slash);
  std::string templ = (dir_.empty() ? std::string(".") : dir_) + (dir_ == "/" ? "" : "/") + ".zo_profile_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp makes a new directory of mode 0700: nobody else can name a file in it.
  if (!::mkdtemp(buf.data())) {
    throw std::runtime_error("cannot create a private directory beside the profile prefix " + prefix + " (" +
                             std::strerror(errno) + ")");
  }
  staging_ = buf.data();
  sessionPrefix_ = staging_ + "/" + base;
}

ProfileStage::~ProfileStage() {
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(staging_, ec);  // removes links, never what they name
}

std::string ProfileStage::publish(const std::string& written) {
  const std::string inside = staging_ + "/";
  if (written.compare(0, inside.size(), inside) != 0 || written.find('/', inside.size()) != std::string::npos) {
    keep_ = true;  // not a name we staged: leave everything as it is
    return written;
  }
  const std::string name = written.substr(inside.size());
  const std::string target = dir_.empty() ? name : dir_ + (dir_ == "/" ? "" : "/") + name;
  // Made private here, where nobody else can swap the file, then given a free name.
  if (::chmod(written.c_str(), 0600) != 0 || !file::placeFile(written, target, file::Existing::keep)) {
    keep_ = true;
    return written;
  }
  return target;
}

}  // namespace zo
