// A stand-in for the management client: an app on the simulated device that claims the scheme
// "zephra" and answers the library's check-ins the way the real client does.
//
// It speaks the exchange on its own code path, straight over OpenSSL, so that a test of the
// library against it checks the formats and not one implementation against itself:
//   - it reads a check-in URL ("zephra:///checkIn?...") and keeps what it carried;
//   - it opens the reports ("rpt") with the bus key of its previous answer to that app;
//   - it makes its own P-256 key pair, derives the bus key from the app's public key and salt
//     (ECDH, then PBKDF2-HMAC-SHA1 with 1 iteration), seals the keys, the configurations and
//     the activity record the test gave it, and opens the app's callback URL
//     ("zp<bundle id>:///appConfigurationsUpdated?...") from its own bundle identifier;
//   - it can leave the configurations item on the Find and general pasteboards;
//   - it records every show-message URL.
// Nothing of it is used by the library.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIApplication.h"

namespace testing_support {

using platform::Data;

class ManagementClient : public platform::UIApplicationDelegate,
                         public std::enable_shared_from_this<ManagementClient> {
 public:
  static constexpr const char* kDefaultBundleId = "com.norvale.zephra.client";

  // Installs the client on the current device with the scheme "zephra", registers its
  // application object and launches it in the background.
  static std::shared_ptr<ManagementClient> install(const std::string& bundleId = kDefaultBundleId);
  // Removes the app from the device (the library then finds no client).
  void uninstall();

  // What the client holds for the app and sends in its answers. Unset parts are left out.
  void setKeys(Data ak, Data sk);
  void setFirstUnlockKey(Data fk);
  void setConfigurations(Data blob);
  void clearConfigurations() { configurations_.reset(); }
  // The activity record ("lat") sealed under the shared activity key.
  void setActivityRecord(double lastActivityClockTime, bool userLoggedOut, Data activityKey);
  // Also writes the sealed configurations as the configurations item on both pasteboards.
  void setLeaveConfigurationsOnPasteboards(bool leave) { leaveConfigurationsOnPasteboards_ = leave; }
  // Answer every check-in at once (the default); otherwise the test calls answerLastCheckIn().
  void setAutoAnswer(bool autoAnswer) { autoAnswer_ = autoAnswer; }
  // Corrupts the next answer's sealed values by sealing them under a key of its own.
  void setSealUnderWrongKey(bool wrong) { sealUnderWrongKey_ = wrong; }

  struct CheckIn {
    platform::URL url;
    std::string sourceBundleIdentifier;
    std::vector<std::pair<std::string, std::string>> query;  // raw pieces, in order
    Data appPubKey;
    Data salt;
    std::string appName, appVersion, appShortVersion, libVersion, wrapperVersion;
    std::string waiting, firstTimeCheckin, hasEncryptionKeys;
    std::optional<Data> rpt, lat, appIcon;
    // "rpt" opened with the bus key of the previous answer to this app, when that worked.
    std::optional<Data> openedReports;
  };
  const std::vector<CheckIn>& checkIns() const { return checkIns_; }

  // Builds the answer to the last check-in (new client key pair, new bus key) and opens it.
  // False when there is no check-in to answer.
  bool answerLastCheckIn();
  // The answer URL text of the last answer.
  const std::optional<std::string>& lastAnswer() const { return lastAnswer_; }
  // The bus key of the last answer to `bundleId` (the key the app should now hold).
  std::optional<Data> busKeyFor(const std::string& bundleId) const;
  // The reports item of `bundleId` on the pasteboards (Find first), opened with its bus key.
  std::optional<Data> readReportsItem(const std::string& bundleId) const;

  const std::vector<std::pair<std::string, std::string>>& shownMessages() const { return shownMessages_; }

  const std::shared_ptr<platform::UIApplication>& application() const { return app_; }
  const std::string& bundleIdentifier() const { return bundleId_; }

  // The library's formats, reimplemented here (also used by tests that hand-craft answers).
  static std::string base64(const Data& d);
  static Data unbase64(const std::string& s);
  static std::optional<Data> seal(const Data& plain, const Data& key);
  static std::optional<Data> open(const Data& sealed, const Data& key);
  // A fresh P-256 key pair: the compressed public point and an opaque private key handle.
  struct KeyPair {
    Data publicKey;
    std::shared_ptr<void> privateKey;
  };
  static KeyPair generateKeyPair();
  static std::optional<Data> deriveBusKey(const KeyPair& own, const Data& peerPublicKey, const Data& salt);

  // UIApplicationDelegate
  bool respondsToSelector(std::string_view selector) const override;
  bool applicationOpenURLOptions(platform::UIApplication& application, const platform::URL& url,
                                 const platform::UIApplicationOpenURLOptions& options) override;

  explicit ManagementClient(std::string bundleId);

 private:
  void handleCheckIn(const platform::URL& url, const std::string& source);
  void handleShowMessage(const platform::URL& url);

  std::string bundleId_;
  std::shared_ptr<platform::UIApplication> app_;
  std::optional<Data> ak_, sk_, fk_, configurations_;
  struct Activity {
    double clock;
    bool loggedOut;
    Data key;
  };
  std::optional<Activity> activity_;
  bool leaveConfigurationsOnPasteboards_ = false;
  bool autoAnswer_ = true;
  bool sealUnderWrongKey_ = false;
  std::vector<CheckIn> checkIns_;
  std::map<std::string, Data> busKeys_;  // by app bundle identifier
  std::optional<std::string> lastAnswer_;
  std::vector<std::pair<std::string, std::string>> shownMessages_;  // message, app name
};

}  // namespace testing_support
