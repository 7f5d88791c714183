// The abstract app-interface bus and its class-side factory.
#include "ZPAppInterfaceBus.h"

#include <sstream>

#include "ZPSystemVersion.h"
#include "platform/device/Device.h"
#include "platform/uikit/UIDevice.h"

namespace zephra {

// Chooses which concrete app-interface bus the process uses and supplies the base class's failing
// defaults. busClassForSystemVersion decides from a version string, busClass feeds it the current
// device's version, and sharedInstance and the pasteboard prefix lookup act on the result.
// First-launch cleaning ignores that choice and runs for both concrete classes. The base's
// instance operations throw logicException(), so a call that lands in one means the concrete class
// has no override for it.
const std::set<std::string>& ZPAcceptedClientBundleIdentifiers() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    std::stringstream ss(ZEPHRA_BUS_ACCEPTED_CLIENT_BUNDLE_IDS);
    std::string id;
    while (std::getline(ss, id, ',')) {
      // Empty pieces are dropped: "a,,b" splits into "a", "" and "b" and yields two identifiers.
      // Spaces are kept, so "a, b" stores " b", which an exact lookup of "b" misses.
      if (!id.empty()) out.insert(id);
    }
    return out;
  }();
  return ids;
}

platform::Exception ZPAppInterfaceBus::logicException() {
  return platform::Exception("Logic error", "Must use subclass of ZPAppInterfaceBus");
}

ZPAppInterfaceBusClass ZPAppInterfaceBus::busClassForSystemVersion(const std::string& systemVersion) {
  // "6.1" ranks below "7.0" and gets the legacy class; "7.0" itself gets the newer one. A plain
  // string comparison would not do, because it puts "10.0" before "7.0".
  return compareVersionStrings(systemVersion, "7.0") < 0 ? ZPAppInterfaceBusClassPreIOS7 : ZPAppInterfaceBusClassIOS7;
}

ZPAppInterfaceBusClass ZPAppInterfaceBus::busClass() {
  return busClassForSystemVersion(platform::UIDevice::currentDevice().systemVersion());
}

std::shared_ptr<ZPAppInterfaceBus> ZPAppInterfaceBus::sharedInstance() {
  return platform::device::Device::current().shared<ZPAppInterfaceBus>([]() -> std::shared_ptr<ZPAppInterfaceBus> {
    // make_shared matters here: the iOS 7 class calls weak_from_this() for its queued work and
    // observers, which needs an object owned by a shared_ptr.
    if (busClass() == ZPAppInterfaceBusClassPreIOS7) return std::make_shared<ZPAppInterfaceBus_PreIOS7>();
    return std::make_shared<ZPAppInterfaceBus_IOS7>();
  });
}

void ZPAppInterfaceBus::cleanOnFirstLaunch() {
  ZPAppInterfaceBus_PreIOS7::busSpecificCleanOnFirstLaunch();
  ZPAppInterfaceBus_IOS7::busSpecificCleanOnFirstLaunch();
}

bool ZPAppInterfaceBus::isAppScheme(const platform::URL& url) {
  // Both concrete classes share the legacy class's test.
  return ZPAppInterfaceBus_PreIOS7::isAppScheme(url);
}

std::set<std::string> ZPAppInterfaceBus::zpPasteboardTypePrefixes() {
  // Static functions cannot be virtual, so the choice between the two classes is spelled out; the
  // legacy class answers with an empty set.
  if (busClass() == ZPAppInterfaceBusClassPreIOS7) return ZPAppInterfaceBus_PreIOS7::zpPasteboardTypePrefixes();
  return ZPAppInterfaceBus_IOS7::zpPasteboardTypePrefixes();
}

// Static, so the concrete classes hide this function rather than override it; a call reaches
// theirs only through their own scope.
void ZPAppInterfaceBus::busSpecificCleanOnFirstLaunch() { throw logicException(); }

void ZPAppInterfaceBus::setDelegate(const std::shared_ptr<ZPAppInterfaceBusDelegate>&) { throw logicException(); }
void ZPAppInterfaceBus::setActivityDelegate(const std::shared_ptr<ZPAppInterfaceBusActivityDelegate>&) {
  throw logicException();
}
void ZPAppInterfaceBus::didEnterBackground() { throw logicException(); }
void ZPAppInterfaceBus::stop() { throw logicException(); }
void ZPAppInterfaceBus::retire() { throw logicException(); }
void ZPAppInterfaceBus::readConfigurations() { throw logicException(); }
bool ZPAppInterfaceBus::writeReports(const std::optional<Data>&) { throw logicException(); }
bool ZPAppInterfaceBus::isNVClientPresent() { throw logicException(); }
bool ZPAppInterfaceBus::
    checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
        bool, bool, const std::optional<Data>&, const std::string&, const std::string&, const std::string&,
        const std::optional<std::string>&, bool, bool) {
  throw logicException();
}
bool ZPAppInterfaceBus::handleURLSourceApplication(const platform::URL&, const std::optional<std::string>&) {
  throw logicException();
}
bool ZPAppInterfaceBus::displayMessage(const std::string&) { throw logicException(); }
bool ZPAppInterfaceBus::shouldSerializeActivity() { throw logicException(); }
void ZPAppInterfaceBus::readActivity() { throw logicException(); }
void ZPAppInterfaceBus::writeActivityClockTimeAbsoluteTime(double, uint64_t) { throw logicException(); }
bool ZPAppInterfaceBus::isReadyToTerminate() { throw logicException(); }
// The legacy class does not override this, authenticateUser or postPasscodeExtensionResult, so on
// that class these three still throw.
std::optional<Data> ZPAppInterfaceBus::getPasscodeExtensionFK() { throw logicException(); }
bool ZPAppInterfaceBus::canAppDisplayExtension() { throw logicException(); }
void ZPAppInterfaceBus::authenticateUser() { throw logicException(); }
void ZPAppInterfaceBus::postPasscodeExtensionResult(const std::optional<platform::PropertyList::Dictionary>&) {
  throw logicException();
}
bool ZPAppInterfaceBus::isUserLoggedOut() { throw logicException(); }
bool ZPAppInterfaceBus::isCheckInRequested() { throw logicException(); }

}  // namespace zephra
