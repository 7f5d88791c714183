// The legacy bus class: what of it still runs through the current bus (the pending flag, the
// delegates, the client-present test, the show-message URL) and its first-launch clean-ups.
#include "ZPAppInterfaceBus.h"

#include "NSBundle+Zephra.h"
#include "NSData+Base64.h"
#include "NSData+Keychain.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/uikit/ProcessTerminator.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIPasteboard.h"

namespace zephra {
namespace {

// A missing bundle and a bundle without an identifier both fall through to the device's value.
// Keychain accounts, the URL scheme and the legacy pasteboard names are all built from this
// result.
std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  if (bundle) {
    if (auto id = bundle->bundleIdentifier()) return *id;
  }
  return platform::device::Device::current().mainBundleIdentifier();
}

// No bundle or no display name gives an empty string, so the show-message URL then ends in an
// empty appName value.
std::string displayName() {
  auto bundle = platform::Bundle::mainBundle();
  return bundle ? nvzpGetBundleDisplayName(*bundle).value_or("") : std::string();
}

}  // namespace

// An item that is not in the keychain costs one Debug line and does not stop construction.
ZPAppInterfaceBus_PreIOS7::ZPAppInterfaceBus_PreIOS7() {
  const std::string account = mainBundleIdentifier();
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.AppKey", account);
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.ClientKey", account);
}

std::string ZPAppInterfaceBus_PreIOS7::appScheme() { return "zp" + mainBundleIdentifier(); }

// The comparison is exact, letter case included: a scheme starting with "ZP" is refused.
bool ZPAppInterfaceBus_PreIOS7::isAppScheme(const platform::URL& url) { return url.scheme() == appScheme(); }

void ZPAppInterfaceBus_PreIOS7::busSpecificCleanOnFirstLaunch() {
  const std::string id = mainBundleIdentifier();
  platform::UIPasteboard::removePasteboardWithName(platform::format("ZephraConfigs:%@", id));
  platform::UIPasteboard::removePasteboardWithName(platform::format("ZephraReports:%@", id));
}

void ZPAppInterfaceBus_PreIOS7::setDelegate(const std::shared_ptr<ZPAppInterfaceBusDelegate>& delegate) {
  delegate_ = delegate;
}

void ZPAppInterfaceBus_PreIOS7::setActivityDelegate(const std::shared_ptr<ZPAppInterfaceBusActivityDelegate>& delegate) {
  activityDelegate_ = delegate;
}

// Entering the background is what reopens the gate that displayMessage closes; the line is logged
// only when something was pending.
void ZPAppInterfaceBus_PreIOS7::didEnterBackground() {
  if (checkinRequested_) ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Checkin has initiated");
  checkinRequested_ = false;
}

// Nothing to cancel: no method of this class leaves a timer or queued work behind.
void ZPAppInterfaceBus_PreIOS7::stop() {}

bool ZPAppInterfaceBus_PreIOS7::isNVClientPresent() {
  auto url = platform::URL::URLWithString("zephra:");
  return url && platform::UIApplication::sharedApplication()->canOpenURL(*url);
}

void ZPAppInterfaceBus_PreIOS7::endApp() { platform::ProcessTerminator::terminate(0); }

bool ZPAppInterfaceBus_PreIOS7::displayMessage(const std::string& message) {
  if (checkinRequested_) return false;
  const std::string text = platform::format("zephra:///showMessage?message=%@&appName=%@",
                                            nvzpBase64Encode(platform::dataFromString(message)),
                                            nvzpBase64Encode(platform::dataFromString(displayName())));
  auto url = platform::URL::URLWithString(text);
  auto app = platform::UIApplication::sharedApplication();
  // Tested before the flag is raised, so that a missing client leaves the flag down and later
  // requests are not blocked.
  if (!url || !app->canOpenURL(*url)) return false;
  // Raised before the URL opens, so the background entry that the switch causes finds it set and
  // clears it.
  checkinRequested_ = true;
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Opening URL: %@", url->absoluteString());
  if (!app->openURL(*url)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "Unable to dispay message because openURL failed, probably because the user has "
                              "failed too many device passcode attempts. Exiting the app.");
    // The return below matters only where termination comes back to the caller, as it does under
    // the simulated device.
    endApp();
    return false;
  }
  return true;
}

}  // namespace zephra
