// The synthetic bundle's teeth-borrow members, from BundlePlan::teethPlan: texts
// and content a test can recompute, and the writer the bundle builder calls.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "support/bundle_builder.h"

namespace zo::test {

// Where the bundle writer puts members: whole bytes under a name, or the path a
// video encoder writes to.
struct MemberSink {
  std::function<void(const std::string& name, const std::string& bytes)> put;
  std::function<std::string(const std::string& name)> pathOf;
};

// Writes the members the plan asks for (the manifest block is the manifest's).
void writeTeethMembers(const BundlePlan& plan, const MemberSink& sink);

// The stored patch of the plan's stamp.
int teethBandW(const TeethPlan& t);
int teethBandH(const TeethPlan& t);
// Frame i of the bank track shows donor trackOrder[i].
std::vector<int> teethTrackOrder(const TeethPlan& t);
// Donor d's stored patch as the bank track's frame holds it (yuv444p).
Yuv teethDonorYuv(const TeethPlan& t, int donor);
double teethCentX(const TeethPlan& t, int donor);
double teethCentY(const TeethPlan& t, int donor);
double teethAperture(int donor);
// The canonical mouth centre: the middle of the stamp's window.
double teethCanonX(const TeethPlan& t);
double teethCanonY(const TeethPlan& t);

// The manifest's "unified" block on the stamp's canvas: the mouth interior of the
// first corpus geometry, its lip landmarks on keypoint rows 17 to 20 (the lip
// template's default anchors).
std::string teethUnifiedJson(const TeethPlan& t);
// One keypoint frame (21 rows of x, y, z) whose mouth, under that block (and the
// builder's lip template), is centred within a pixel of the canonical centre moved
// by (row, col) pixels.
std::array<float, 63> teethMouthKeypoints(const TeethPlan& t, double row, double col);

// Twelve stamp fields as a "geometry" object.
std::string teethGeometryJson(const std::array<int32_t, 12>& stamp);
// The member texts, edits applied.
std::string teethSidecarJson(const TeethPlan& t);
std::string teethBlockJson(const TeethPlan& t);
std::string teethHeadConfigJson();
std::string teethHeadPt(const TeethPlan& t);

}  // namespace zo::test
