// The per-test device fixture.
#include "testing/device/DeviceFixture.h"

#include <unistd.h>

namespace testing_support {

void DeviceTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-device-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
}

void DeviceTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace testing_support
