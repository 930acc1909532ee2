// The driver played from a directory of numbered image files.
#pragma once

#include <memory>
#include <string>

#include "base/zo_file.h"
#include "zo/zo_driver.hpp"

namespace zo::driver {

// Frame i is dir + "/frame_%06d.jpg", decoded to packed RGB24 of W x H; nothing is
// read until the first `next`.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);
// The same for the frame directory `dir` of a bundle, named below its root: the
// source holds the root and opens every frame beneath it, whatever the bundle's
// name leads to by then.
std::unique_ptr<Source> openJpgDir(file::SharedRoot root, const std::string& dir, int NT, int W, int H);

// The file of frame i in dir.
std::string jpgFramePath(const std::string& dir, int i);

}  // namespace zo::driver
