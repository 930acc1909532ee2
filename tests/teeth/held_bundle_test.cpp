// The teeth members of a bundle come from one directory: a member set opened while
// the bundle's name trades places with another bundle's directory holds the
// manifest, the sidecar and the head of one of the two, never a mix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/name_swapper.h"
#include "teeth_fixture.h"
#include "zo/zo_zizidav.h"

namespace zo::test {
namespace {

TEST(TeethHeldBundle, AMemberSetComesFromOneBundle) {
  constexpr int kOpens = 3000;
  TempDir tmp;
  struct Side {
    BundlePlan plan = teethOnlyPlan();
    std::string dir;
    std::vector<uint8_t> head;
  } sides[2];
  sides[0].plan.agent = "bundle-a";
  sides[1].plan.agent = "bundle-b";
  sides[1].plan.teethPlan.donors = 4;
  sides[1].plan.teethPlan.fullHead = false;
  for (int s = 0; s < 2; ++s) {
    sides[s].dir = tmp.file(s == 0 ? "a" : "b");
    writeBundle(sides[s].plan, sides[s].dir);
    sides[s].head = readFile(sides[s].dir + "/zizidav_head.v1.pt");
  }
  ASSERT_NE(sides[0].head, sides[1].head);

  const NameSwapper swapper(sides[0].dir, sides[1].dir);
  for (int i = 0; i < kOpens; ++i) {
    char err[512] = {};
    zo_zizidav_members* m = zo_zizidav_members_open(sides[0].dir.c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << "open " << i << ": " << err;
    const std::string manifest = zo_zizidav_members_manifest_json(m);
    const Side& side = manifest.find("\"bundle-b\"") != std::string::npos ? sides[1] : sides[0];
    const uint8_t* head = zo_zizidav_members_head_pt(m);
    const std::vector<uint8_t> got(head, head + zo_zizidav_members_head_pt_len(m));
    EXPECT_EQ(zo_zizidav_members_n_donors(m), side.plan.teethPlan.donors) << "open " << i << ": the sidecar of the other";
    EXPECT_EQ(got, side.head) << "open " << i << ": the head of the other";
    zo_zizidav_members_close(m);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zo::test
