// The configuration store: the one current configuration of each type id, wrapped in its
// policy object; the import rules by which a delivered configuration is skipped, replaced or
// keeps its state; the configurations the library makes itself (defaults, the managed and
// encryption policies, the auth transitions); the host's answers; the sealed store files; and
// the configurations report.
//
// Imports, answers, transitions and saves run on the main thread. getConfigurationOfType is
// also called from URL-loading and pasteboard threads: the map is guarded by a mutex and
// readers get shared references, so they hold either the object from before a change or the
// one after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"
#include "platform/foundation/Data.h"

namespace zephra {

class ZPKeymaster;

class ZPAppConfigurations : public std::enable_shared_from_this<ZPAppConfigurations> {
 public:
  using ConfigurationMap = std::map<std::string, std::shared_ptr<ZPConfigurationProtocol>>;

  static constexpr const char* kUnsupportedTypeMessage =
      "This configuration type is unsupported by this version of the Zephra library.";
  static constexpr const char* kUnsupportedByAppMessage = "The application does not support this configuration.";
  static constexpr const char* kLegacyKeyService = "com.norvale.zephra.SerializationKey";
  static constexpr double kSerializeDelay = 2.0;

  // The store (init): loads the file of the current mode and adds the missing defaults.
  // `keymaster` defaults to the shared key master.
  static std::shared_ptr<ZPAppConfigurations> create(std::shared_ptr<ZPKeymaster> keymaster = nullptr);

  // Removes both store files and the legacy key; the core runs it on a first launch.
  static void cleanOnFirstLaunch();
  static std::optional<std::string> serializationFilepath();
  static std::optional<std::string> legacySerializationFilepath();
  std::optional<platform::Data> serializationKey() const;
  std::optional<platform::Data> legacySerializationKey() const;
  // Makes a new legacy key and stores it in the keychain; nothing when the random source fails.
  std::optional<platform::Data> generateLegacySerializationKey();

  // --- Queries (any thread) ---
  std::shared_ptr<ZPConfigurationProtocol> getConfigurationOfType(int32_t typeId) const;
  template <class T>
  std::shared_ptr<T> getConfiguration() const {
    return std::dynamic_pointer_cast<T>(getConfigurationOfType(T::classTypeID()));
  }
  ConfigurationMap configurations() const;
  void setConfigurations(ConfigurationMap configurations);
  // The serialized configurations report: every envelope without its policy body.
  platform::Data generateConfigurationsReport() const;

  // --- Imports ---
  // A property list of configurations from the management client.
  void importConfigurations(const platform::Data& data);
  void importConfigurationExistingConfigurationNotify(const std::shared_ptr<ZPConfigurationProtocol>& configuration,
                                                      const std::shared_ptr<ZPConfigurationProtocol>& existing,
                                                      bool notify);
  // A new policy object of the right class with a normalized envelope.
  std::shared_ptr<ZPConfigurationProtocol> createConfigurationFromPB(const std::shared_ptr<const PBZPConfiguration>& pb);

  // --- Answers of the host ---
  void setStateMessageForConfigurationOfType(int32_t state, const std::optional<std::string>& message,
                                             int32_t typeId);
  void setConfigurationStateMessageForConfigurationOfType(PBZPConfigurationState state,
                                                          const std::optional<std::string>& message,
                                                          int32_t typeId);
  void setStateUnsupportedForConfigurationOfType(int32_t typeId);

  // --- Transitions ---
  void setAuthStateAuthMessageNotifyPreserveLastCheckin(ZPAuthState state, const std::string& message, bool notify,
                                                        bool preserveLastCheckin);
  void goOutOfTouchAndRetire(bool retire);
  void retireAtAppsRequest();
  void retireDueToNoClient();
  void unauthorizeDueToBadFirstCheckinURL();
  void unauthorizeDueToGuidedAccess();
  void setManagedNotify(bool managed, bool notify);
  void updateSecureFileIOPolicy();

  // --- Persistence ---
  void requestSerialize();
  void serializeNow();
  void deserialize();
  void firstUnlocked();
  void willExit();
  bool usingLegacySerialization() const { return usingLegacySerialization_.load(); }
  void setUsingLegacySerialization(bool legacy) { usingLegacySerialization_.store(legacy); }
  // Whether a save is planned (the pending-save timer exists and is valid).
  static bool hasPendingSave();

  explicit ZPAppConfigurations(std::shared_ptr<ZPKeymaster> keymaster);
  ZPAppConfigurations(const ZPAppConfigurations&) = delete;
  ZPAppConfigurations& operator=(const ZPAppConfigurations&) = delete;

 private:
  void init();
  void store(const std::shared_ptr<ZPConfigurationProtocol>& configuration);
  void importEnvelope(const std::shared_ptr<const PBZPConfiguration>& pb, int32_t existingType, bool notify);
  // The plaintext of the store files: type id text -> serialized envelope.
  std::optional<platform::Data> serializedPlist() const;
  // Reads a plaintext into a new dictionary; false when it is not a dictionary.
  bool loadPlaintext(const platform::Data& plaintext, ConfigurationMap& out);

  std::shared_ptr<ZPKeymaster> keymaster_;
  mutable std::mutex mutex_;
  ConfigurationMap configurations_;
  std::atomic<bool> usingLegacySerialization_{true};
  // The file of the mode the store just left, still on disk until the new mode's first save.
  std::atomic<bool> otherModeFileRemains_{false};
};

}  // namespace zephra
