/*
 * Points the host reader at a temporary root folder with small files of its own, so the results do
 * not depend on the machine's identity.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "util/host_info.h"

namespace vorn::util {
namespace {

TEST(HostInfoTest, ReadsMachineIdAndOsRelease) {
  testing::TempDir root;
  std::filesystem::create_directories(root.Join("etc"));
  std::ofstream(root.Join("etc/machine-id")) << "0123456789abcdef\n";
  // Covers a comment line, bare and quoted values, and an ID_LIKE list, of which the first word,
  // debian, becomes the family.
  std::ofstream(root.Join("etc/os-release"))
      << "# comment\nID=ubuntu\nID_LIKE=\"debian other\"\nVERSION_ID=\"22.04\"\n";
  auto info = ReadHostInfo(root.Path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hostID, "0123456789abcdef");
  EXPECT_EQ(info->platform, "ubuntu");
  EXPECT_EQ(info->platformFamily, "debian");
  EXPECT_EQ(info->platformVersion, "22.04");
  EXPECT_EQ(info->os, "linux");
  // Neither file holds kernel details, so these are only checked for being present.
  EXPECT_FALSE(info->kernelVersion.empty());
  EXPECT_FALSE(info->kernelArch.empty());
}

TEST(HostInfoTest, MissingFilesLeaveFieldsEmpty) {
  testing::TempDir root;
  auto info = ReadHostInfo(root.Path());
  // Absent files still give a result, not a failure.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hostID, "");
  EXPECT_EQ(info->platform, "");
}

}  // namespace
}  // namespace vorn::util
