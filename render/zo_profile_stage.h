// onnxruntime writes a session's profile itself, under a name it makes from the
// prefix and the time: it would write through a link planted at that name and leave
// the file readable by everyone. So it writes into a fresh private directory beside
// the prefix, and the finished file moves out to the name it would have had, private
// to the user and never over a name that already exists.
#pragma once

#include <string>

namespace zo {

class ProfileStage {
 public:
  // Creates the private directory; throws std::runtime_error when it cannot.
  explicit ProfileStage(const std::string& prefix);
  // Removes the directory with what is left in it, unless a profile stayed there.
  ~ProfileStage();
  ProfileStage(const ProfileStage&) = delete;
  ProfileStage& operator=(const ProfileStage&) = delete;

  // The prefix to give onnxruntime: inside the private directory.
  const std::string& sessionPrefix() const { return sessionPrefix_; }
  // Moves the profile onnxruntime wrote (its path) beside the prefix with mode 0600
  // and returns the new path; when that name is taken or cannot be made, the file
  // stays in the private directory and that path is returned.
  std::string publish(const std::string& written);

 private:
  std::string dir_;      // where the prefix points ("" for the working directory)
  std::string staging_;  // the private directory
  std::string sessionPrefix_;
  bool keep_ = false;
};

}  // namespace zo
