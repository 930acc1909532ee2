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
std::string manifestText(const file::Root& root) {
  return member::readTextIfOpenable(root, "manifest.json").value_or(std::string());
}

// Video members of the bundle at root: opened only beneath it.
driver::FfOpenOptions memberOptions(file::SharedRoot root) {
  // Only `within` is set; the demuxer whitelist and the hardware decoder keep their defaults.
  driver::FfOpenOptions o;
  o.within = std::move(root);
  return o;
}

}  // namespace

// A populated frame directory wins over the video unless ZO_DRIVER_PREFER_MP4 is "1" and the video
// is present. With neither member it throws, so a returned cursor has a source behind it.
std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& man, int lookAhead, int history) {
  // The same root serves the manifest, the presence checks and then the source, so what was
  // checked and what is played lie beneath one opened bundle.
  file::SharedRoot root = bundleRootOf(man);
  const std::string manifest = manifestText(*root);
  const std::string dirName = manifestMemberName(manifest, "target_frames", "target_frames");
  const std::string videoName = manifestMemberName(manifest, "target_frames_mp4", "target_frames.mp4");
  // Only the last frame is looked at: a directory holding it is taken as complete.
  const bool populated = member::present(*root, driver::jpgFramePath(dirName, man.NT - 1));

  const char* prefer = std::getenv("ZO_DRIVER_PREFER_MP4");
  // The resolved name is the one tested and opened; videoName, as the manifest gives it, is kept
  // for messages.
  const std::string video = resolveMemberName(*root, videoName);
  const bool preferVideo = prefer && std::strcmp(prefer, "1") == 0 && member::present(*root, video);
  // Announced only when frames are really being passed over; with no populated directory the
  // variable changes nothing.
  if (preferVideo && populated) {
    log::line(text::format("[zo-driver] ZO_DRIVER_PREFER_MP4=1 — %s/ is populated and NOT used; %s is the member this consumer reads",
                           text::escapeControl(dirName).c_str(), text::escapeControl(videoName).c_str()));
  }
  if (!preferVideo && populated) {
    // Each frame is opened beneath the bundle; a directory that leads out is refused
    // here already, before a cursor plays from it.
    file::Failure why;
    // Other failures to locate the directory pass here; just the case of leading outside the
    // bundle is refused at this point.
    if (!file::locateBeneath(*root, dirName, &why).ok() && why.outside) {
      throw std::runtime_error("zo_driver: " + member::outsideRefusal(*root, dirName));
    }
    log::line(text::format("[zo-driver] %s/ (raw jpg, %d frames) — read one frame per pull", text::escapeControl(dirName).c_str(),
                           man.NT));
    // root is given away here, so anything that needs it, such as the check above, has to come
    // first.
    return over(driver::openJpgDir(std::move(root), dirName, man.NT, man.W, man.H), lookAhead, history);
  }

  if (!member::present(*root, video)) {
    throw std::runtime_error("this bundle carries neither a populated " + text::escapeControl(dirName) + "/ nor " + text::escapeControl(videoName) +
                             " (" + text::escapeControl(root->pathOf(video)) + ") — there is no driver video to play. REFUSING to create a session.");
  }
  // Opened before the log line, which reports the decoder's name, so a refused video throws
  // without being announced as decoded.
  std::unique_ptr<driver::Source> src = driver::openMp4(video, man.NT, man.W, man.H, memberOptions(std::move(root)));
  // The clamping is for display only: a look-ahead of 0 is logged as 1 and a history of -1 as 0,
  // while `over` receives the values as given.
  log::line(text::format("[zo-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) — no frame of the driver is expanded ahead of the paste",
                         text::escapeControl(videoName).c_str(), src->name().c_str(), man.NT, man.W, man.H,
                         lookAhead < 1 ? 1 : lookAhead, history < 0 ? 0 : history));
  return over(std::move(src), lookAhead, history);
}

// Looks for the video member alone: the raw P.f16 named in the message is not tested here, and no
// environment variable affects which member is chosen.
std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& man, int lookAhead, int history) {
  file::SharedRoot root = bundleRootOf(man);
  const std::string name = manifestMemberName(manifestText(*root), "P_hevc", "P_hevc.mov");
  const std::string video = resolveMemberName(*root, name);
  if (!member::present(*root, video)) {
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + text::escapeControl(name) + " (" + text::escapeControl(root->pathOf(video)) +
                             ") — there is no warp prior to play. REFUSING to create a session.");
  }
  // The "ready" line follows the open, so it appears only once size, frame count where stated, and
  // decoder have been accepted.
  std::unique_ptr<driver::Source> src = driver::openPriorHevc(video, man.NT, man.crop, memberOptions(std::move(root)));
  log::line(text::format("Zentrova: identity source ready — %d frames %dx%d, played straight from %s (%s); nothing is unpacked to disk",
                         man.NT, man.crop, man.crop, text::escapeControl(name).c_str(), src->name().c_str()));
  return over(std::move(src), lookAhead, history);
}

}  // namespace zo
