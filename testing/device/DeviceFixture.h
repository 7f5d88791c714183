// The per-test fixture: a fresh simulated device under a temporary root, a virtual clock, the
// main run loop bound to the test's thread and a captured system log.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The main app's bundle identifier on the fresh device.
  static constexpr const char* kMainBundleId = "com.example.managedapp";

  // Runs the main run loop until nothing is left to do now, including work that the global
  // queue posts back to it.
  void drain();

  std::filesystem::path root_;
};

}  // namespace testing_support
