// Fuzzes the activity record that the managed apps share: the bus's activity item on the
// pasteboards and the logger's own "LA.plist". The first byte picks where the rest goes (bit 1:
// the record file, else the general pasteboard's activity item) and whether it is sealed here
// under the fixed activity key first (bit 0), so the decoding behind the seal is reached too.
// Reading, checking the logged-out flag and writing back must never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "NSData+Crytpo.h"
#include "ZPActivityLogger.h"
#include "ZPAppInterfaceBus.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "securedata/ZPUIPasteboardProxy.h"

namespace {

using platform::Data;

struct Harness {
  std::shared_ptr<zephra::ZPAppInterfaceBus_IOS7> bus;
  std::shared_ptr<zephra::ZPActivityLogger> logger;
  Data key = Data(32, 0x42);

  Harness() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-activity-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    platform::Clock::useVirtual();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(tmpl, "com.example.managedapp");
    platform::SystemLog::startCapture();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
    bus = std::make_shared<zephra::ZPAppInterfaceBus_IOS7>();
    logger = zephra::ZPActivityLogger::initWithDelegateInactiveDuration(nullptr, 3600);
    logger->setAppInterfaceBus(bus);
    logger->setActivityPasteboardName(std::string("com.norvale.zephra.activity.fuzz"));
    logger->setActivityPasteboardKey(key);
    bus->setActivityDelegate(logger);
    if (!logger->serializationFilepath()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  Data record(data + 1, data + size);
  if (data[0] & 1) {
    auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(record, h.key);
    if (!sealed) return 0;  // the sealer refuses an empty record
    record = std::move(*sealed);
  }
  if (data[0] & 2) {
    FILE* f = std::fopen(h.logger->serializationFilepath()->c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!record.empty() && std::fwrite(record.data(), 1, record.size(), f) != record.size()) std::abort();
    std::fclose(f);
    h.logger->delayedStart();
    (void)h.logger->lastActivityClockTime();
    h.logger->pause();
  } else {
    h.bus->setDataInPasteboardDataType(zephra::ZPUIPasteboardProxy::proxyForGeneralPasteboard(), record,
                                       zephra::ZPAppInterfaceBus_IOS7::kActivityType);
    h.bus->readActivity();
    (void)h.bus->isUserLoggedOut();
  }
  platform::RunLoop::main().runUntilIdle();
  platform::SystemLog::clearCapture();
  return 0;
}
