// The app-interface bus: the library's channel to the management client on the same device.
//
// The two apps cannot talk directly. The library opens a check-in URL ("zephra:///checkIn")
// carrying a fresh P-256 public key and salt; the client answers by opening the app's own
// scheme ("zp" + bundle identifier) with its public key and the app, shared and first-unlock
// keys and the configurations, each sealed under the bus key that both sides derive from the
// exchange. Larger data travels as items on the Find and general pasteboards.
//
// Three classes, as the channel grew: ZPAppInterfaceBus is the abstract base with the class-side
// factory (every instance operation raises "Logic error"); ZPAppInterfaceBus_PreIOS7 holds the
// pending flag, the delegates and the legacy clean-ups; ZPAppInterfaceBus_IOS7 is the channel in
// use. Everything runs on the main thread unless an operation says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZPAppInterfaceBusDelegate.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace platform {
class Timer;
class UIPasteboard;
}  // namespace platform

namespace zephra {

using platform::Data;

class ZPUIPasteboardProxy;

// Which concrete bus class a system version gets.
enum ZPAppInterfaceBusClass : int32_t {
  ZPAppInterfaceBusClassPreIOS7 = 0,
  ZPAppInterfaceBusClassIOS7 = 1,
};

// The bundle identifiers from which answers are accepted (a build setting).
const std::set<std::string>& ZPAcceptedClientBundleIdentifiers();

class ZPAppInterfaceBus : public std::enable_shared_from_this<ZPAppInterfaceBus> {
 public:
  static constexpr const char* kClientScheme = "zephra";
  static constexpr const char* kLibraryVersion = "2.6.1.5";

  // "Logic error" / "Must use subclass of ZPAppInterfaceBus".
  static platform::Exception logicException();
  // PreIOS7 when the system version compares numerically below "7.0", else IOS7.
  static ZPAppInterfaceBusClass busClass();
  static ZPAppInterfaceBusClass busClassForSystemVersion(const std::string& systemVersion);
  // The single bus, made once as a new instance of busClass().
  static std::shared_ptr<ZPAppInterfaceBus> sharedInstance();
  // The first-launch clean-ups of both concrete classes.
  static void cleanOnFirstLaunch();
  // Forwarded to busClass().
  static bool isAppScheme(const platform::URL& url);
  static std::set<std::string> zpPasteboardTypePrefixes();
  // Raises the logic exception; the concrete classes supply their own.
  static void busSpecificCleanOnFirstLaunch();

  virtual ~ZPAppInterfaceBus() = default;

  // Every one raises the logic exception here.
  virtual void setDelegate(const std::shared_ptr<ZPAppInterfaceBusDelegate>& delegate);
  virtual void setActivityDelegate(const std::shared_ptr<ZPAppInterfaceBusActivityDelegate>& delegate);
  virtual void didEnterBackground();
  virtual void stop();
  virtual void retire();
  virtual void readConfigurations();
  // Both answer whether the reports were sealed for a key the client holds and left for it.
  virtual bool writeReports(const std::optional<Data>& reports);
  virtual bool isNVClientPresent();
  virtual bool checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      bool waiting, bool force, const std::optional<Data>& reports, const std::string& appName,
      const std::string& appVersion, const std::string& appShortVersion,
      const std::optional<std::string>& wrapperVersion, bool firstTimeCheckin, bool hasEncryptionKeys);
  virtual bool handleURLSourceApplication(const platform::URL& url, const std::optional<std::string>& sourceApplication);
  virtual bool displayMessage(const std::string& message);
  virtual bool shouldSerializeActivity();
  virtual void readActivity();
  virtual void writeActivityClockTimeAbsoluteTime(double clockTime, uint64_t absoluteTime);
  virtual bool isReadyToTerminate();
  virtual std::optional<Data> getPasscodeExtensionFK();
  virtual bool canAppDisplayExtension();
  virtual void authenticateUser();
  virtual void postPasscodeExtensionResult(const std::optional<platform::PropertyList::Dictionary>& result);
  virtual bool isUserLoggedOut();
  virtual bool isCheckInRequested();

 protected:
  ZPAppInterfaceBus() = default;
};

class ZPAppInterfaceBus_PreIOS7 : public ZPAppInterfaceBus {
 public:
  // Deletes the legacy keychain items "com.norvale.zephra.AppKey" and "...ClientKey".
  ZPAppInterfaceBus_PreIOS7();

  // "zp" + the main bundle identifier.
  static std::string appScheme();
  // The URL's scheme equals the app scheme exactly, letter case included.
  static bool isAppScheme(const platform::URL& url);
  static std::set<std::string> zpPasteboardTypePrefixes() { return {}; }
  // Removes the legacy named pasteboards "ZephraConfigs:<id>" and "ZephraReports:<id>".
  static void busSpecificCleanOnFirstLaunch();

  void setDelegate(const std::shared_ptr<ZPAppInterfaceBusDelegate>& delegate) override;
  void setActivityDelegate(const std::shared_ptr<ZPAppInterfaceBusActivityDelegate>& delegate) override;
  void didEnterBackground() override;
  bool isCheckInRequested() override { return checkinRequested_; }
  void stop() override;
  bool isNVClientPresent() override;
  bool displayMessage(const std::string& message) override;

  // The legacy exchange is never chosen on a supported system; these are its answers.
  void retire() override { busSpecificCleanOnFirstLaunch(); }
  void readConfigurations() override {}
  bool writeReports(const std::optional<Data>&) override { return false; }
  bool checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      bool, bool, const std::optional<Data>&, const std::string&, const std::string&, const std::string&,
      const std::optional<std::string>&, bool, bool) override {
    return false;
  }
  bool handleURLSourceApplication(const platform::URL&, const std::optional<std::string>&) override { return false; }
  bool shouldSerializeActivity() override { return false; }
  void readActivity() override {}
  void writeActivityClockTimeAbsoluteTime(double, uint64_t) override {}
  bool isUserLoggedOut() override { return false; }
  bool isReadyToTerminate() override { return false; }
  bool canAppDisplayExtension() override { return false; }

 protected:
  // Ends the app after a critical URL could not be opened (a normal exit, never a crash).
  static void endApp();

  bool checkinRequested_ = false;
  // The core, held weakly: the core owns its lifetime and clears it at stop.
  std::weak_ptr<ZPAppInterfaceBusDelegate> delegate_;
  std::shared_ptr<ZPAppInterfaceBusActivityDelegate> activityDelegate_;
  Data appKey_;     // legacy exchange only; always empty
  Data clientKey_;  // legacy exchange only; always empty
};

class ZPAppInterfaceBus_IOS7 : public ZPAppInterfaceBus_PreIOS7 {
 public:
  static constexpr const char* kAnswerPath = "/appConfigurationsUpdated";
  static constexpr const char* kActivityType = "com.norvale.zephra.datatype.activity";
  static constexpr const char* kConfigurationsTypeFormat = "com.norvale.zephra.configurations.%@";
  static constexpr const char* kReportsTypeFormat = "com.norvale.zephra.Reports.%@";

  // Deletes the keychain items of the old key exchange (AppPrivKey, AppPubKey, ClientPubKey,
  // BusKeySalt); nothing of the exchange is ever kept on disk.
  ZPAppInterfaceBus_IOS7();
  ~ZPAppInterfaceBus_IOS7() override;

  static std::set<std::string> zpPasteboardTypePrefixes();
  static void busSpecificCleanOnFirstLaunch() {}
  // The item types, completed with the main bundle identifier.
  static std::string configurationsType();
  static std::string reportsType();

  // The bus key: PBKDF2-HMAC-SHA1 (1 iteration, 32 bytes) of the ECDH secret of the client's
  // public key and the app's private key, salted with the check-in's salt; none while any of
  // the three is missing or a step fails. Computed at every read, kept nowhere.
  std::optional<Data> busKey() const;
  // The bus key only while the client holds it too: from an accepted answer until the next
  // check-in replaces the app's key pair (or a retire empties the exchange).
  std::optional<Data> sharedBusKey() const;

  void stop() override;
  void retire() override;
  void readConfigurations() override;
  // Nothing is written while there is no key the client holds, so that a reports item the
  // client can open is never replaced by one it cannot.
  bool writeReports(const std::optional<Data>& reports) override;
  void writeEncryptedReports(const std::optional<Data>& sealedReports);
  bool checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      bool waiting, bool force, const std::optional<Data>& reports, const std::string& appName,
      const std::string& appVersion, const std::string& appShortVersion,
      const std::optional<std::string>& wrapperVersion, bool firstTimeCheckin, bool hasEncryptionKeys) override;
  bool handleURLSourceApplication(const platform::URL& url,
                                  const std::optional<std::string>& sourceApplication) override;
  bool shouldSerializeActivity() override { return true; }
  void readActivity() override;
  void writeActivityClockTimeAbsoluteTime(double clockTime, uint64_t absoluteTime) override;
  bool isUserLoggedOut() override;
  bool isReadyToTerminate() override;
  std::optional<Data> getPasscodeExtensionFK() override;
  bool canAppDisplayExtension() override;
  void authenticateUser() override;
  void postPasscodeExtensionResult(const std::optional<platform::PropertyList::Dictionary>& result) override;

  // ---- Pasteboard steps ----
  // Replaces the first item that carries `type` with {type: data}, or appends it.
  void setDataInPasteboardDataType(const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard, const Data& data,
                                   const std::string& type);
  // The Find pasteboard (looked up, not created), then the general one.
  void saveToSystemPasteboardsDataType(const Data& data, const std::string& type);
  // The first data of `type` on the Find pasteboard, else on the general one.
  std::optional<Data> retrieveDataFromSystemPasteboards(const std::string& type);
  // Reads the activity record; each out-argument only when given and the record is found.
  void activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(
      const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard, const Data& key, std::optional<double>* clockTime,
      std::optional<bool>* userLoggedOut);
  void writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard,
                                                              const Data& key, double clockTime, bool userLoggedOut);

  // ---- Open-URL watchdog (notification and timer handlers) ----
  enum WatchdogState : int32_t {
    WatchdogIdle = 0,
    WatchdogOpening,
    WatchdogSwitching,
    WatchdogConfirming,
    WatchdogLeaving,
    WatchdogDone,
    WatchdogEnded,
  };
  WatchdogState watchdogState() const { return watchdogState_; }
  void startWatchdog();
  void openURLProcedureStarted();
  void noConfirmationDialogPresented();
  void confirmationDialogDismissed();
  void userPressedCancel();
  void userProbablyPressedOpen();
  void userPressedOpenOrHome();
  void userPressedCancelAndWentToTaskManager();
  void deregisterAppLifeCycleNotifications();
  bool hasUserPressedCancelTimer() const { return userPressedCancelTimer_ != nullptr; }

  // Tests: whether the fields of the exchange are set (never their values).
  bool hasAppPrivateKey() const { return !appPrivKey_.empty(); }
  bool hasClientPublicKey() const { return !clientPubKey_.empty(); }

 private:
  void observe(const char* name, void (ZPAppInterfaceBus_IOS7::*handler)());
  std::optional<Data> sealedLastActivity();
  void invalidateUserPressedCancelTimer();

  Data appPrivKey_;
  Data appPubKey_;
  Data clientPubKey_;
  Data busKeySalt_;
  bool clientHoldsBusKey_ = false;
  std::shared_ptr<platform::Timer> userPressedCancelTimer_;
  std::vector<platform::NotificationObserverToken> observers_;
  WatchdogState watchdogState_ = WatchdogIdle;
  uint64_t stopGeneration_ = 0;  // raised by stop(), so a queued opening is dropped
};

}  // namespace zephra
