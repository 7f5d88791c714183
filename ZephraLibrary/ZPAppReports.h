// The reports store: the reports kept between check-ins (only the analytics report, type 102),
// saved sealed at once after every change, and handed over to the reports payload of a
// check-in or a resign-active, after which (once that payload is sealed for the management
// client) they start over.
//
// Persistence follows the configuration store: a legacy file sealed under a random key kept in
// the keychain until the first-unlock key arrives, then "AR.plist" sealed under a key derived
// from it. Writes are atomic, and a legacy key replaces the previous one only once the file it
// belongs to is safely on disk.
//
// Also builds the reports payload that goes to the management client: the configurations
// report, the private report, the app version report and the kept reports, as a binary
// property list of serialized envelopes.
//
// All operations run on the main thread; the store takes no lock of its own beyond keeping
// its map consistent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZPReportsProtocol.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"

namespace zephra {

class ZPKeymaster;

class ZPAppReports {
 public:
  using ReportMap = std::map<std::string, std::shared_ptr<ZPReportsProtocol>>;

  static constexpr const char* kLegacyKeyService = "com.norvale.zephra.Reports.SerializationKey";

  // The store (init): loads the file of the current mode and makes the analytics report when
  // none is stored. `keymaster` defaults to the shared key master.
  static std::shared_ptr<ZPAppReports> create(std::shared_ptr<ZPKeymaster> keymaster = nullptr);

  // Removes both report files and the legacy key; the core runs it on a first launch.
  static void cleanOnFirstLaunch();
  static std::optional<std::string> serializationFilepath();
  static std::optional<std::string> legacySerializationFilepath();
  std::optional<platform::Data> serializationKey() const;
  std::optional<platform::Data> legacySerializationKey() const;
  // Makes a new legacy key and stores it in the keychain; nothing when the random source fails.
  std::optional<platform::Data> generateLegacySerializationKey();

  // --- Reports ---
  std::shared_ptr<ZPReportsProtocol> getReportOfType(int32_t typeId) const;
  ReportMap reports() const;
  // The serialized envelope of every kept report, in key order; with `reset` the reports then
  // start over and the store is saved.
  std::vector<platform::Data> getReportsDataArray(bool reset);
  void saveReports() { serialize(); }
  void resetReports();
  std::shared_ptr<ZPReportsProtocol> createReportObjectFromType(int32_t typeId) const;
  std::shared_ptr<ZPReportsProtocol> createReportObjectFromPB(const std::shared_ptr<const PBZPReport>& pb) const;

  // --- Transitions ---
  void firstUnlocked();
  void retireDueToNoClient();

  // --- Persistence ---
  void serialize();
  void deserialize();
  bool usingLegacySerialization() const { return usingLegacySerialization_.load(); }

  // --- The reports payload of a check-in or a resign-active ---
  // The host's private report as a serialized envelope of type 103 (nothing without a report
  // or when it cannot be encoded).
  static std::optional<platform::Data> generatePrivateReport(
      const std::optional<platform::PropertyList::Dictionary>& privateReport);
  // The app version report (type 100) from the main bundle, the library version and the
  // wrapper's version.
  static platform::Data generateAppVersionReport(const std::optional<std::string>& wrapperVersion);
  // The whole payload: the configurations report, the private report (when there is one), the
  // version report, then the kept reports. Nothing when it cannot be encoded. The caller
  // decides beforehand whether a payload may be built at all (not outside legacy mode without a
  // first-unlock key), and resets the kept reports (resetReports) only once the payload was
  // sealed for a key the client holds, so that no session is lost with a payload nobody reads.
  std::optional<platform::Data> generateReportsPayload(
      const platform::Data& configurationsReport,
      const std::optional<platform::PropertyList::Dictionary>& privateReport,
      const std::optional<std::string>& wrapperVersion);

  explicit ZPAppReports(std::shared_ptr<ZPKeymaster> keymaster);
  ZPAppReports(const ZPAppReports&) = delete;
  ZPAppReports& operator=(const ZPAppReports&) = delete;

 private:
  void init();
  std::optional<platform::Data> serializedPlist() const;
  // Reads a plaintext into a new map; false when it is not a dictionary.
  bool loadPlaintext(const platform::Data& plaintext, ReportMap& out) const;
  // Loads the file of the current mode; true when a file was read and replaced the map.
  bool load();

  std::shared_ptr<ZPKeymaster> keymaster_;
  mutable std::mutex mutex_;
  ReportMap reports_;
  std::atomic<bool> usingLegacySerialization_{true};
  // "AR.plist" was there at creation but could not be opened yet (no first-unlock key): what
  // is recorded until the key arrives lives only in memory and is added to the file's content
  // when it is loaded.
  bool awaitingFirstUnlockLoad_ = false;
  // The file of the mode the store just left, still on disk until the new mode's first save.
  std::atomic<bool> otherModeFileRemains_{false};
};

}  // namespace zephra
