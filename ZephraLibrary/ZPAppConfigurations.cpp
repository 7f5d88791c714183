// The configuration store.
#include "ZPAppConfigurations.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPTunnelingConfig.h"
#include "Configurations/ZPUnknownConfig.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZPSealedStoreFile.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"

#ifndef ZEPHRA_CONFIGURATIONS_KEY_LABEL
#error "ZEPHRA_CONFIGURATIONS_KEY_LABEL must be set (cmake/settings/configurations.cmake)"
#endif

namespace zephra {

using platform::Data;
using platform::PropertyList;
using platform::PropertyListSerialization;

namespace {

// sizeof also counts the terminating zero, hence the - 1. The same 31 is passed as a plain number
// in storeFile() below, so a label of another length means changing both places.
static_assert(sizeof(ZEPHRA_CONFIGURATIONS_KEY_LABEL) - 1 == 31, "the store key label is 31 bytes");

const char* const kOutOfTouchMessage =
    "Unable to reach server to authorize access, so access to this app has been suspended. To restore access, "
    "ensure your device has network access.";
const char* const kOutOfTouchRetireMessage =
    "Unable to reach server to authorize access, so access to this app has been suspended, and your secure data "
    "has been deleted. To restore access, ensure your device has network access.";
const char* const kRetiredAtAppsRequestMessage = "The app has deleted your secure data.";

// The one pending-save timer of the app (there is only one store), kept by the device.
struct PendingSave {
  std::mutex lock;
  std::shared_ptr<platform::Timer> timer;
};
PendingSave& pendingSave() { return platform::device::Device::current().service<PendingSave>(); }
std::mutex& timerLock() { return pendingSave().lock; }
std::shared_ptr<platform::Timer>& pendingSaveTimer() { return pendingSave().timer; }

// Keys of the map and of the saved property list are decimal type ids, so type 109 is kept under
// "109".
std::string typeKey(int32_t typeId) { return std::to_string(typeId); }

// Built on first use and then shared by the key, load, save and removal calls below, which
// therefore agree on the file names and labels.
const ZPSealedStoreFile& storeFile() {
  static const ZPSealedStoreFile file({"AppData", "AC.plist", "AppConfigurations", "AppConfigurations.plist",
                                       ZPAppConfigurations::kLegacyKeyService, ZEPHRA_CONFIGURATIONS_KEY_LABEL, 31,
                                       "configurations"});
  return file;
}

// A missing object or a missing envelope counts as the default state.
int32_t stateOf(const std::shared_ptr<ZPConfigurationProtocol>& c) {
  auto pb = c ? c->configurationPB() : nullptr;
  return pb ? pb->state() : PBZPConfigurationStateDefault;
}

// Parses one stored or received entry; a malformed one is logged and skipped, never raised.
std::shared_ptr<const PBZPConfiguration> parseEntry(const std::string& key, const PropertyList& value) {
  const Data* bytes = value.asData();
  if (!bytes) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping configuration entry %@: it is not data", key);
    return nullptr;
  }
  try {
    // Both kinds of exception are caught here so that one bad entry costs only itself: the callers
    // see null and go on with the next entry.
    return PBZPConfiguration::parseFromData(*bytes, ZephraRoot::extensionRegistry());
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping configuration entry %@ that does not parse: %@ %@",
                              key, e.name(), e.reason());
  } catch (const std::exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping configuration entry %@ that does not parse: %s",
                              key, e.what());
  }
  return nullptr;
}

// Normalization of one class: a reset configuration gets the class default (the auth
// configuration keeps its own policy), a configuration without its policy gets the default.
template <class C>
std::shared_ptr<ZPConfigurationProtocol> normalizeAs(std::shared_ptr<const PBZPConfiguration> pb) {
  const auto& field = C::extensionField();
  const bool has = pb->hasExtension(field);
  std::shared_ptr<const GeneratedMessage> replacement;
  if constexpr (std::is_same_v<C, ZPAuthConfig>) {
    // The auth policy the envelope carries, or one with every field at its message default.
    if (!has) replacement = PBZPAuthPolicy::defaultInstance();
  } else {
    // A reset takes the class default even if the envelope carried a policy of its own.
    if (has && pb->state() == PBZPConfigurationStateReset) {
      replacement = C::defaultExtension();
    } else if (!has) {
      replacement = C::defaultExtension();
    }
  }
  // With no replacement chosen, the envelope goes into the object exactly as it came.
  if (replacement) pb = envelopes::withPolicy(*pb, field, replacement, std::nullopt);
  auto object = std::make_shared<C>();
  object->setConfigurationPB(pb);
  return object;
}

// The types the store knows, in the order the type id is tested, with whether creation makes
// a default configuration of the type.
struct KnownType {
  int32_t typeId;
  bool defaultAtInit;
  // Plain function pointers let one table drive both the making of defaults and the wrapping of
  // envelopes, with no switch over the classes.
  std::shared_ptr<ZPConfigurationProtocol> (*normalize)(std::shared_ptr<const PBZPConfiguration>);
  std::shared_ptr<const GeneratedMessage> (*defaultExtension)();
  const ExtensionField* (*field)();
};

template <class C>
KnownType known(bool defaultAtInit) {
  // The lambdas capture nothing, which is what allows them to convert to the function pointers of
  // KnownType.
  return KnownType{C::classTypeID(), defaultAtInit, &normalizeAs<C>,
                   [] { return std::static_pointer_cast<const GeneratedMessage>(C::defaultExtension()); },
                   [] { return static_cast<const ExtensionField*>(&C::extensionField()); }};
}

// A type left out of this table is wrapped as ZPUnknownConfig and marked unsupported. The two
// entries with false get no default at creation: the secure file policy is made by
// updateSecureFileIOPolicy(), and the capabilities stay absent until an envelope of that type is
// loaded or imported.
const std::vector<KnownType>& knownTypes() {
  static const std::vector<KnownType> types = {
      known<ZPManagedConfig>(true),       known<ZPAuthConfig>(true),      known<ZPAppConfigConfig>(true),
      known<ZPOpenInConfig>(true),        known<ZPPasscodeConfig>(true),  known<ZPPasteboardConfig>(true),
      known<ZPPrintConfig>(true),         known<ZPSecureFileIOConfig>(false), known<ZPTunnelingConfig>(true),
      known<ZPAgentCapabilitiesConfig>(false),
  };
  return types;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

ZPAppConfigurations::ZPAppConfigurations(std::shared_ptr<ZPKeymaster> keymaster) : keymaster_(std::move(keymaster)) {}

// Construction has two steps because init() may plan a save, which calls weak_from_this(); inside
// the constructor that pointer would still be empty and the save would never run.
std::shared_ptr<ZPAppConfigurations> ZPAppConfigurations::create(std::shared_ptr<ZPKeymaster> keymaster) {
  auto store = std::make_shared<ZPAppConfigurations>(keymaster ? keymaster : ZPKeymaster::sharedInstance());
  store->init();
  return store;
}

void ZPAppConfigurations::init() {
  ZephraRoot::initialize();
  auto path = serializationFilepath();
  // Legacy mode applies when there is no path or no file at it. It must be settled before
  // deserialize(), which picks the file to read by this flag.
  usingLegacySerialization_ = !(path && platform::FileManager::defaultManager().fileExistsAtPath(*path));
  deserialize();
  bool added = false;
  for (const auto& t : knownTypes()) {
    // Loading came first, so a stored configuration wins and only the gaps are filled.
    if (!t.defaultAtInit || getConfigurationOfType(t.typeId)) continue;
    // The import code does not accept "0" as a matching UUID, so a default made here cannot cause
    // a delivered policy to be skipped.
    auto pb = envelopes::make(t.typeId, "0", PBZPConfigurationStateDefault, t.field(), t.defaultExtension());
    store(createConfigurationFromPB(pb));
    added = true;
  }
  if (added) requestSerialize();
}

void ZPAppConfigurations::cleanOnFirstLaunch() { storeFile().removeAll(); }

std::optional<std::string> ZPAppConfigurations::serializationFilepath() { return storeFile().filepath(); }

std::optional<std::string> ZPAppConfigurations::legacySerializationFilepath() {
  return storeFile().legacyFilepath();
}

std::optional<Data> ZPAppConfigurations::serializationKey() const { return storeFile().key(keymaster_); }

std::optional<Data> ZPAppConfigurations::legacySerializationKey() const { return storeFile().legacyKey(); }

std::optional<Data> ZPAppConfigurations::generateLegacySerializationKey() { return storeFile().generateLegacyKey(); }

// ---------------------------------------------------------------------------------------------
// Queries

std::shared_ptr<ZPConfigurationProtocol> ZPAppConfigurations::getConfigurationOfType(int32_t typeId) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = configurations_.find(typeKey(typeId));
  return it == configurations_.end() ? nullptr : it->second;
}

// Returns a copy of the map, though the objects in it are shared. Loops over the copy can call
// code that takes mutex_ again or stores configurations without deadlock or broken iterators.
ZPAppConfigurations::ConfigurationMap ZPAppConfigurations::configurations() const {
  std::lock_guard<std::mutex> g(mutex_);
  return configurations_;
}

void ZPAppConfigurations::setConfigurations(ConfigurationMap configurations) {
  std::lock_guard<std::mutex> g(mutex_);
  configurations_ = std::move(configurations);
}

void ZPAppConfigurations::store(const std::shared_ptr<ZPConfigurationProtocol>& configuration) {
  std::lock_guard<std::mutex> g(mutex_);
  configurations_[typeKey(configuration->typeID())] = configuration;
}

// Lists every stored configuration with its id, UUID and state but without its policy, wrapped as
// a snapshot report.
Data ZPAppConfigurations::generateConfigurationsReport() const {
  std::vector<std::shared_ptr<const PBZPConfiguration>> envelopes;
  for (const auto& [key, object] : configurations()) {
    auto pb = object->configurationPB();
    if (!pb) continue;
    // The clearing below works on a builder's copy, so the stored envelope keeps its policy.
    auto b = PBZPConfiguration::builderWithPrototype(*pb);
    if (object->extensionFieldOfClass()) {
      // No policy body leaves the app: the class's own extension and anything else a
      // mismatched envelope carried alongside it.
      for (const auto& ext : pb->extensions()) b->clearExtension(*ext.field);
    } else {
      // An unknown type keeps what it carried, except policies of other types.
      for (const auto& ext : pb->extensions()) {
        if (ext.field->fieldNumber() != pb->typeId()) b->clearExtension(*ext.field);
      }
    }
    // buildPartial() does not insist on required fields, so an incomplete envelope can still be
    // reported.
    envelopes.push_back(b->buildPartial());
  }
  auto report = PBZPAppConfigurationsReport::builder()->setConfigurationsArray(envelopes).build();
  auto envelope = PBZPReport::builder();
  envelope->setTypeId(PBZPAppConfigurationsReport::extension().fieldNumber())
      .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
      .setExtension(PBZPAppConfigurationsReport::extension(), report);
  return envelope->build()->data();
}

// ---------------------------------------------------------------------------------------------
// Imports

std::shared_ptr<ZPConfigurationProtocol> ZPAppConfigurations::createConfigurationFromPB(
    const std::shared_ptr<const PBZPConfiguration>& pb) {
  // Null comes back only for null input; an envelope of whatever type yields an object, which is
  // why importConfigurations() uses the result without a test.
  if (!pb) return nullptr;
  for (const auto& t : knownTypes()) {
    if (t.typeId == pb->typeId()) return t.normalize(pb);
  }
  auto unknown = std::make_shared<ZPUnknownConfig>();
  // The state and message set here travel in the envelope, so the next configurations report shows
  // that the type was not understood.
  unknown->setConfigurationPB(envelopes::withState(*pb, PBZPConfigurationStateUnsupported, std::string(kUnsupportedTypeMessage)));
  return unknown;
}

void ZPAppConfigurations::importConfigurations(const Data& data) {
  auto plist = PropertyListSerialization::propertyListWithData(data);
  // A delivery that is not a dictionary changes nothing: no entry is imported, the managed policy
  // is not remade and no save is planned.
  if (!plist || !plist->isDictionary()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Received invalid configurations");
    return;
  }
  std::shared_ptr<ZPConfigurationProtocol> heldManaged;
  for (const auto& [key, value] : *plist->asDictionary()) {
    auto pb = parseEntry(key, value);
    if (!pb) continue;
    // Fetched before the import, which puts the new object in the place of the old one.
    auto existing = getConfigurationOfType(pb->typeId());
    auto configuration = createConfigurationFromPB(pb);
    if (configuration->typeID() == ZPManagedConfig::classTypeID()) {
      // Only remembered here, since entries come in the dictionary's order and the capabilities or
      // auth entry may follow.
      heldManaged = configuration;
      continue;
    }
    importConfigurationExistingConfigurationNotify(configuration, existing, true);
  }

  // The managed policy goes last, once the capabilities and the auth state of this delivery
  // are in place; unless the client sends it itself, the library makes it.
  auto capabilities = getConfiguration<ZPAgentCapabilitiesConfig>();
  auto storedManaged = getConfiguration<ZPManagedConfig>();
  // Without a capabilities policy the bits are 0, so the library makes the managed policy itself.
  int32_t bits = capabilities ? capabilities->capabilities() : 0;
  if (!(bits & PBZPAgentCapabilityManagedPolicy)) {
    auto auth = getConfiguration<ZPAuthConfig>();
    bool managed = auth && auth->authState() == ZPAUTHSTATE_AUTHORIZED;
    // This replaces a managed policy that came with the delivery. For example, with the bit unset
    // and the auth state authorized, the result is managed = true whatever the delivery said.
    heldManaged = createConfigurationFromPB(ZPManagedConfig::createManagedConfigBasedUponManaged(storedManaged, managed));
  }
  if (heldManaged) importConfigurationExistingConfigurationNotify(heldManaged, storedManaged, true);
  requestSerialize();
}

// Takes in one configuration in four steps: skip it if the UUID shows it is already known, compare
// it with the existing one, store it, then either carry the old state over or tell the app. A null
// existing means there is no UUID to match. Storing alone plans no save, so callers request one
// themselves.
void ZPAppConfigurations::importConfigurationExistingConfigurationNotify(
    const std::shared_ptr<ZPConfigurationProtocol>& configuration,
    const std::shared_ptr<ZPConfigurationProtocol>& existing, bool notify) {
  if (!configuration) return;
  auto newPB = configuration->configurationPB();
  auto oldPB = existing ? existing->configurationPB() : nullptr;
  const int32_t newState = newPB ? newPB->state() : PBZPConfigurationStateDefault;
  const int32_t oldState = oldPB ? oldPB->state() : PBZPConfigurationStateDefault;

  // Lists the state changes that must get through despite an equal UUID: from default to locally
  // generated, and from any other state to reset. With the same UUID, applied followed by reset is
  // processed, while applied followed by default is skipped.
  const bool skipAllowed = oldState == PBZPConfigurationStateDefault ? newState != PBZPConfigurationStateLocallyGenerated
                                                                     : newState != PBZPConfigurationStateReset;
  // "0" marks envelopes the library made itself, so two of them never count as the same delivery.
  const bool uuidMatches = oldPB && newPB && oldPB->uuid() != "0" && oldPB->uuid() == newPB->uuid();
  if (uuidMatches && skipAllowed) {
    // A passcode configuration with the same UUID is taken again when it differs, so that its
    // reaction reruns.
    if (configuration->typeID() != ZPPasscodeConfig::classTypeID() ||
        configuration->isExternallyEquivalentTo(existing)) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "UUID matches for configuration %d. Skipping import of configurations",
                                configuration->typeID());
      return;
    }
  }

  const bool equivalent = configuration->isExternallyEquivalentTo(existing);
  // An equivalent configuration keeps the state already reached instead of the one it arrived
  // with: if the old one was applied and the new one says default, the result is applied.
  auto carriedState = static_cast<PBZPConfigurationState>(oldState);
  std::optional<std::string> carriedMessage;
  if (equivalent) {
    // An earlier message, such as the reason for an error, stays with the state it explains.
    if (oldPB && oldPB->hasStateMessage()) carriedMessage = oldPB->stateMessage();
    if (newState == PBZPConfigurationStateLocallyGenerated && oldState == PBZPConfigurationStateDefault) {
      // The app is not notified of an equivalent configuration and so has no cause to answer; the
      // state is settled here.
      carriedState = PBZPConfigurationStateApplied;
    } else if (newState == PBZPConfigurationStateReset && oldState == PBZPConfigurationStateApplied) {
      // Likewise for a reset to what is already in force: it counts as carried out and goes back
      // to default.
      carriedState = PBZPConfigurationStateDefault;
    }
  }

  // Must come before the state change and both notifications. They look the configuration up by
  // type, so an answer given during notifyApp() would otherwise land on the old object.
  store(configuration);

  if (equivalent) {
    setConfigurationStateMessageForConfigurationOfType(carriedState, carriedMessage, configuration->typeID());
  } else if (notify) {
    configuration->notifyApp();
  }
  // Runs in both cases, also when the app was not told, so the library's own reaction follows
  // every import that was not skipped.
  configuration->notifyInternally();
}

// ---------------------------------------------------------------------------------------------
// Answers of the host

void ZPAppConfigurations::setStateMessageForConfigurationOfType(int32_t state,
                                                                const std::optional<std::string>& message,
                                                                int32_t typeId) {
  // The answer names only a type, so it applies to whatever configuration of that type is stored
  // now.
  auto object = getConfigurationOfType(typeId);
  if (!object) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Attempted to set policy state for a policy that isn't present, type = %i.",
                              typeId);
    return;
  }
  PBZPConfigurationState mapped;
  if (state == ZPPOLICY_UNSUPPORTED) {
    mapped = PBZPConfigurationStateUnsupported;
  } else if (state == ZPPOLICY_APPLIED) {
    // Applying a reset completes it: reset becomes default, while any other state becomes applied.
    mapped = stateOf(object) == PBZPConfigurationStateReset ? PBZPConfigurationStateDefault
                                                             : PBZPConfigurationStateApplied;
  } else {
    // Every value other than unsupported and applied is recorded as an error.
    mapped = PBZPConfigurationStateError;
  }
  setConfigurationStateMessageForConfigurationOfType(mapped, message, typeId);
}

void ZPAppConfigurations::setConfigurationStateMessageForConfigurationOfType(PBZPConfigurationState state,
                                                                             const std::optional<std::string>& message,
                                                                             int32_t typeId) {
  auto object = getConfigurationOfType(typeId);
  auto pb = object ? object->configurationPB() : nullptr;
  if (!pb) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Attempted to set policy state for a policy that isn't present, type = %i.",
                              typeId);
    return;
  }
  // The object stays in the map and only its envelope is exchanged, so other holders of the object
  // see the new state too. No notification is sent from here.
  object->setConfigurationPB(envelopes::withState(*pb, state, message));
  requestSerialize();
}

void ZPAppConfigurations::setStateUnsupportedForConfigurationOfType(int32_t typeId) {
  setStateMessageForConfigurationOfType(ZPPOLICY_UNSUPPORTED, std::string(kUnsupportedByAppMessage), typeId);
}

// ---------------------------------------------------------------------------------------------
// Transitions

void ZPAppConfigurations::importEnvelope(const std::shared_ptr<const PBZPConfiguration>& pb, int32_t existingType,
                                         bool notify) {
  if (!pb) return;
  auto existing = getConfigurationOfType(existingType);
  // Plans no save; the transitions below request one after their last import.
  importConfigurationExistingConfigurationNotify(createConfigurationFromPB(pb), existing, notify);
}

void ZPAppConfigurations::setAuthStateAuthMessageNotifyPreserveLastCheckin(ZPAuthState state,
                                                                           const std::string& message, bool notify,
                                                                           bool preserveLastCheckin) {
  // All envelopes are built before the first is imported, so each is based on the configurations
  // as they stood before any reaction ran. Unless the new state is retired, only the auth
  // configuration is collected.
  std::vector<std::shared_ptr<const PBZPConfiguration>> collected;
  for (const auto& [key, object] : configurations()) {
    const int32_t type = object->typeID();
    if (type == ZPAuthConfig::classTypeID()) {
      collected.push_back(ZPAuthConfig::createPBBasedUponAuthStateAuthMessagePreserveLastCheckin(
          std::dynamic_pointer_cast<ZPAuthConfig>(object), state, message, preserveLastCheckin));
    } else if (state == ZPAUTHSTATE_RETIRED) {
      // No policy: normalizing puts the class default in.
      collected.push_back(envelopes::make(type, "0", notify ? PBZPConfigurationStateReset : PBZPConfigurationStateDefault));
    }
  }
  // Take a retirement with notify and a stored policy in state applied. The new envelope is a
  // reset holding the class default. If that equals the stored policy the state goes straight to
  // default; if not, the app is notified and its applied answer turns the reset into default.
  for (const auto& pb : collected) {
    // Without notify there is no existing envelope to compare UUIDs with, so the new configuration
    // is not skipped on that ground.
    auto existing = notify ? getConfigurationOfType(pb->typeId()) : nullptr;
    importConfigurationExistingConfigurationNotify(createConfigurationFromPB(pb), existing, notify);
  }
}

// Retiring resets all stored types, while the milder case changes only the auth configuration.
// Both notify the app and ask for the last check-in to be preserved.
void ZPAppConfigurations::goOutOfTouchAndRetire(bool retire) {
  if (retire) {
    setAuthStateAuthMessageNotifyPreserveLastCheckin(ZPAUTHSTATE_RETIRED, kOutOfTouchRetireMessage, true, true);
  } else {
    setAuthStateAuthMessageNotifyPreserveLastCheckin(ZPAUTHSTATE_UNAUTHORIZED, kOutOfTouchMessage, true, true);
  }
  // Needed because an import plans a save by itself only when a state is set along the way.
  requestSerialize();
}

void ZPAppConfigurations::retireAtAppsRequest() {
  // Both flags are false: the app is not notified, the last check-in is not preserved, and the
  // other types go directly to default instead of waiting in reset for an answer.
  setAuthStateAuthMessageNotifyPreserveLastCheckin(ZPAUTHSTATE_RETIRED, kRetiredAtAppsRequestMessage, false, false);
  requestSerialize();
}

void ZPAppConfigurations::retireDueToNoClient() {
  // "AC.plist" goes once the legacy file that replaces it has been saved.
  usingLegacySerialization_ = true;
  // Tells the next save that the file of the mode just left still exists.
  otherModeFileRemains_ = true;
  importEnvelope(ZPAuthConfig::createRetireDueToNoClientPBBasedUpon(getConfiguration<ZPAuthConfig>()),
                 ZPAuthConfig::classTypeID(), true);
  // Follows the auth import, so reactions to the managed policy already find the retired auth
  // state in the store.
  setManagedNotify(false, true);
  requestSerialize();
}

void ZPAppConfigurations::unauthorizeDueToBadFirstCheckinURL() {
  importEnvelope(ZPAuthConfig::createUnauthorizeDueToBadFirstCheckinURLPBBasedUpon(getConfiguration<ZPAuthConfig>()),
                 ZPAuthConfig::classTypeID(), true);
  setManagedNotify(false, true);
  requestSerialize();
}

void ZPAppConfigurations::unauthorizeDueToGuidedAccess() {
  // Imports the auth change alone; unlike the two transitions above, the managed policy is left as
  // it is.
  importEnvelope(ZPAuthConfig::createUnauthorizeDueToGuidedAccessPBBasedUpon(getConfiguration<ZPAuthConfig>()),
                 ZPAuthConfig::classTypeID(), true);
  requestSerialize();
}

// Derives the new envelope from the stored managed policy. It requests no save, so a caller that
// needs the change on disk must do so.
void ZPAppConfigurations::setManagedNotify(bool managed, bool notify) {
  importEnvelope(ZPManagedConfig::createManagedConfigBasedUponManaged(getConfiguration<ZPManagedConfig>(), managed),
                 ZPManagedConfig::classTypeID(), notify);
}

void ZPAppConfigurations::updateSecureFileIOPolicy() {
  auto capabilities = getConfiguration<ZPAgentCapabilitiesConfig>();
  auto auth = getConfiguration<ZPAuthConfig>();
  // Both conditions must hold: the client offers secure services and the app is authorized. A
  // missing capabilities or auth configuration means no.
  const bool allow = capabilities && (capabilities->capabilities() & PBZPAgentCapabilitySecureServices) && auth &&
                     auth->authState() == ZPAUTHSTATE_AUTHORIZED;
  auto stored = getConfiguration<ZPSecureFileIOConfig>();
  // Creation makes no default of this type, so the first call may find nothing stored and starts
  // from a new policy.
  auto pb = stored ? ZPSecureFileIOConfig::updatePolicyAllowSecureIO(stored, allow)
                   : ZPSecureFileIOConfig::createDefaultPolicy(allow);
  importConfigurationExistingConfigurationNotify(createConfigurationFromPB(pb), stored, true);
  requestSerialize();
}

// ---------------------------------------------------------------------------------------------
// Persistence

bool ZPAppConfigurations::hasPendingSave() {
  std::lock_guard<std::mutex> g(timerLock());
  return pendingSaveTimer() && pendingSaveTimer()->isValid();
}

// Gathers a burst of changes into one save. Requests at 0, 0.5 and 1.9 seconds give one save at
// 2.0; another at 2.1 gives a second at 4.1.
void ZPAppConfigurations::requestSerialize() {
  std::shared_ptr<platform::Timer> old;
  {
    std::lock_guard<std::mutex> g(timerLock());
    // A save already planned also covers this change: saves come 2.0 s after the first
    // request of a burst, not after the last.
    if (pendingSaveTimer() && pendingSaveTimer()->isValid()) return;
    // Only a timer that is no longer valid gets this far. It is moved out so that invalidate()
    // runs without the lock held.
    old = std::move(pendingSaveTimer());
  }
  if (old) old->invalidate();
  // The timer must not keep the store alive; if the store is gone when it fires, nothing is
  // written.
  std::weak_ptr<ZPAppConfigurations> weak = weak_from_this();
  auto timer = platform::Timer::scheduledTimer(kSerializeDelay, false, [weak] {
    if (auto self = weak.lock()) self->serializeNow();
  });
  std::lock_guard<std::mutex> g(timerLock());
  pendingSaveTimer() = std::move(timer);
}

// Writes each envelope's bytes under its map key, the form parseEntry() expects back. An object
// without an envelope is left out.
std::optional<Data> ZPAppConfigurations::serializedPlist() const {
  PropertyList::Dictionary dict;
  for (const auto& [key, object] : configurations()) {
    auto pb = object->configurationPB();
    if (pb) dict.emplace(key, pb->data());
  }
  return PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)),
                                                         platform::PropertyListBinaryFormat_v1_0);
}

void ZPAppConfigurations::serializeNow() {
  {
    std::lock_guard<std::mutex> g(timerLock());
    // Cleared before the contents are gathered, so a change made while this save is running can
    // plan another.
    pendingSaveTimer().reset();
  }
  const bool legacy = usingLegacySerialization_;
  // Outside legacy mode nothing can be written before the first-unlock key is there. The request
  // is used up at this point; firstUnlocked() plans a new one.
  if (!legacy && !(keymaster_ && keymaster_->haveFirstUnlockKey())) return;
  auto plaintext = serializedPlist();
  if (!plaintext) return;
  storeFile().saveInMode(legacy, *plaintext, keymaster_, otherModeFileRemains_);
  // The plain bytes of all policies are overwritten once the file has been dealt with, rather than
  // left in freed memory.
  platform::secureWipe(*plaintext);
}

bool ZPAppConfigurations::loadPlaintext(const Data& plaintext, ConfigurationMap& out) {
  auto plist = PropertyListSerialization::propertyListWithData(plaintext);
  // False means the content as a whole is not a dictionary. Entries that do not parse are passed
  // over and the result is still true.
  if (!plist || !plist->isDictionary()) return false;
  for (const auto& [key, value] : *plist->asDictionary()) {
    auto pb = parseEntry(key, value);
    if (!pb) continue;
    if (auto object = createConfigurationFromPB(pb)) out[key] = object;
  }
  return true;
}

void ZPAppConfigurations::deserialize() {
  // Filled on the side, so a failed load leaves the current configurations untouched. A successful
  // one replaces the whole map and does not merge with it.
  ConfigurationMap loaded;
  auto read = [&](const Data& plaintext) { return loadPlaintext(plaintext, loaded); };
  if (usingLegacySerialization_ ? storeFile().loadLegacy(read) : storeFile().load(keymaster_, read)) {
    setConfigurations(std::move(loaded));
  }
}

void ZPAppConfigurations::firstUnlocked() {
  // Runs before the mode is switched, so it still reads the file of the mode in use so far; the
  // save requested below then writes the other one.
  deserialize();
  // The legacy file and its key go once "AC.plist" has been saved.
  usingLegacySerialization_ = false;
  otherModeFileRemains_ = true;
  requestSerialize();
}

void ZPAppConfigurations::willExit() {
  std::shared_ptr<platform::Timer> timer;
  {
    std::lock_guard<std::mutex> g(timerLock());
    // No valid timer means no change is waiting, so there is nothing to write on exit.
    if (!pendingSaveTimer() || !pendingSaveTimer()->isValid()) return;
    timer = std::move(pendingSaveTimer());
  }
  // Invalidated so that it cannot fire for a save done here. The lock is already released, as it
  // must be: serializeNow() takes the same non-recursive mutex.
  timer->invalidate();
  serializeNow();
}

}  // namespace zephra
