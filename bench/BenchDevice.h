// The simulated device of a benchmark run: a fresh temporary root, the real clock, the main run
// loop bound to the thread that makes it. It is shut down and its root removed when it goes;
// members declared after it (servers on its host table) go first.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace bench_support {

class BenchDevice {
 public:
  // `name` tells the run's temporary folder apart ("/tmp/zephra-<name>-XXXXXX").
  explicit BenchDevice(const std::string& name) {
    std::string tmpl = "/tmp/zephra-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    platform::Clock::useReal();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(root_, "com.example.bench");
  }
  ~BenchDevice() {
    platform::device::Device::current().shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchDevice(const BenchDevice&) = delete;
  BenchDevice& operator=(const BenchDevice&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace bench_support
