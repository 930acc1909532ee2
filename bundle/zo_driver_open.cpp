// Choosing a bundle's driver and prior members and opening them as cursors.

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/zo_file.h"
#include "base/zo_log.h"
#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "bundle/zo_driver_ff.h"
#include "bundle/zo_driver_jpg.h"
#include "bundle/zo_member_io.h"
#include "zo/zo_driver.hpp"

namespace zo {
namespace {

// The manifest's text; empty when it cannot be opened, so the default names stand.
std::string manifestText(const std::string& dir) {
  return member::readTextIfOpenable(dir, dir + "/manifest.json").value_or(std::string());
}


// Video members of the bundle in dir: opened only inside it.
driver::FfOpenOptions memberOptions(const std::string& dir) {
  driver::FfOpenOptions o;
  o.within = dir;
  return o;
}

}  // namespace

std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& man, int lookAhead, int history) {
  const std::string manifest = manifestText(man.dir);
  const std::string dirName = manifestMemberName(manifest, "target_frames", "target_frames");
  const std::string videoName = manifestMemberName(manifest, "target_frames_mp4", "target_frames.mp4");
  const std::string frameDir = man.dir + "/" + dirName;
  // Only the last frame is looked at: a directory holding it is taken as complete.
  const bool populated = member::exists(driver::jpgFramePath(frameDir, man.NT - 1));

  const char* prefer = std::getenv("ZO_DRIVER_PREFER_MP4");
  const bool preferVideo = prefer && std::strcmp(prefer, "1") == 0 && member::exists(resolveMember(man.dir, videoName));
  if (preferVideo && populated) {
    log::line(text::format("[zo-driver] ZO_DRIVER_PREFER_MP4=1 — %s/ is populated and NOT used; %s is the member this consumer reads",
                           text::escapeControl(dirName).c_str(), text::escapeControl(videoName).c_str()));
  }
  if (!preferVideo && populated) {
    // Each frame is opened inside the bundle; a directory that leads out is refused
    // here already, before a cursor plays from it.
    file::Failure why;
    if (!file::locateWithin(man.dir, frameDir, &why).ok() && why.outside) {
      throw std::runtime_error("zo_driver: " + member::outsideRefusal(man.dir, frameDir));
    }
    log::line(text::format("[zo-driver] %s/ (raw jpg, %d frames) — read one frame per pull", text::escapeControl(dirName).c_str(),
                           man.NT));
    return over(driver::openJpgDir(frameDir, man.NT, man.W, man.H, man.dir), lookAhead, history);
  }

  const std::string videoPath = resolveMember(man.dir, videoName);
  if (!member::exists(videoPath)) {
    throw std::runtime_error("this bundle carries neither a populated " + text::escapeControl(dirName) + "/ nor " + text::escapeControl(videoName) +
                             " (" + text::escapeControl(videoPath) + ") — there is no driver video to play. REFUSING to create a session.");
  }
  std::unique_ptr<driver::Source> src = driver::openMp4(videoPath, man.NT, man.W, man.H, memberOptions(man.dir));
  log::line(text::format("[zo-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) — no frame of the driver is expanded ahead of the paste",
                         text::escapeControl(videoName).c_str(), src->name().c_str(), man.NT, man.W, man.H,
                         lookAhead < 1 ? 1 : lookAhead, history < 0 ? 0 : history));
  return over(std::move(src), lookAhead, history);
}

std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& man, int lookAhead, int history) {
  const std::string name = manifestMemberName(manifestText(man.dir), "P_hevc", "P_hevc.mov");
  const std::string path = resolveMember(man.dir, name);
  if (!member::exists(path)) {
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + text::escapeControl(name) + " (" + text::escapeControl(path) +
                             ") — there is no warp prior to play. REFUSING to create a session.");
  }
  std::unique_ptr<driver::Source> src = driver::openPriorHevc(path, man.NT, man.crop, memberOptions(man.dir));
  log::line(text::format("Zentrova: identity source ready — %d frames %dx%d, played straight from %s (%s); nothing is unpacked to disk",
                         man.NT, man.crop, man.crop, text::escapeControl(name).c_str(), src->name().c_str()));
  return over(std::move(src), lookAhead, history);
}

}  // namespace zo
