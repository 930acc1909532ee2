// The driver played from a directory of numbered image files.
#pragma once

#include <memory>
#include <string>

#include "zo/zo_driver.hpp"

namespace zo::driver {

// Frame i is dir + "/frame_%06d.jpg", decoded to packed RGB24 of W x H; nothing is
// read until the first `next`. With `within` not empty every frame must lie inside
// that directory (the bundle's) once links are resolved.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H, const std::string& within = {});

// The file of frame i in dir.
std::string jpgFramePath(const std::string& dir, int i);

}  // namespace zo::driver
