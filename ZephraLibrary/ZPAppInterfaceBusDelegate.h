// What the app-interface bus hands on: the core receives keys and configurations and is asked
// to check in or authenticate; the activity logger supplies the shared activity record's name
// and key and receives the last activity that another managed app recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"

namespace zephra {

class ZPAppInterfaceBusDelegate {
 public:
  virtual ~ZPAppInterfaceBusDelegate() = default;
  // The opened configurations blob, or nothing when none could be read.
  virtual void receiveConfigurations(const std::optional<platform::Data>& configurations) = 0;
  // The app key and the shared key, 32 bytes each.
  virtual void receiveAKSK(const platform::Data& ak, const platform::Data& sk) = 0;
  // The first-unlock key, 32 bytes.
  virtual void receiveFK(const platform::Data& fk) = 0;
  virtual bool canAppDisplayExtension() = 0;
  virtual void authenticateUser() = 0;
  virtual void doCheckinWaitingForResultForce(bool waiting, bool force) = 0;
  // The app is about to switch to the management client.
  virtual void applicationWillFlipToAgent() = 0;
};

class ZPAppInterfaceBusActivityDelegate {
 public:
  virtual ~ZPAppInterfaceBusActivityDelegate() = default;
  virtual std::optional<std::string> activityPasteboardName() = 0;
  // 32 bytes, or nothing.
  virtual std::optional<platform::Data> activityPasteboardKey() = 0;
  // clockTime: a date as wall seconds since 1970; either may be missing.
  virtual void receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::optional<double> clockTime,
                                                                 uint64_t absoluteTime,
                                                                 std::optional<bool> userLoggedOut) = 0;
  virtual std::optional<double> lastActivityClockTime() = 0;
  virtual void startActivityLogger() = 0;
};

}  // namespace zephra
