// The auth policy class: its values, equivalence, the host callback and the reaction, and the
// envelopes it builds for the store's transitions.
#include "Configurations/ZPAuthConfig.h"

#include <gtest/gtest.h>

#include "testing/ZPConfigurationTestSupport.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/SystemLog.h"

namespace zephra {
namespace {

using namespace testsupport;
using platform::SystemLog;

// Checks the auth policy class alone and through the store, using the fixture's recorded delegate
// calls and hook reactions. Most cases derive their input from one fully filled policy, whose
// distinct numbers show which fields a transition keeps, resets or stamps. Posted host callbacks
// need drain() before their results are checked, while the internal reaction is visible at once
// when called directly.
class AuthTest : public ConfigurationTest {
 protected:
  std::shared_ptr<ZPAuthConfig> make(std::shared_ptr<const PBZPAuthPolicy> policy, const std::string& uuid = "a") {
    auto c = std::make_shared<ZPAuthConfig>();
    // The object reads its policy from an envelope, so even a bare policy is wrapped in one of
    // type 103, in the applied state.
    c->setConfigurationPB(envelope(103, uuid, PBZPConfigurationStateApplied, policy));
    return c;
  }
  // Authorized, interval 600, limits 10/20, last attempt 1000 and last success 900.
  std::shared_ptr<ZPAuthConfig> stored() {
    // The values differ from the message defaults, so a field that was reset can be told from one
    // that was kept.
    return make(PBZPAuthPolicy::builder()
                    ->setPolicyType(PBZPAuthAuthorized)
                    .setAuthMessage("ok")
                    .setCheckinIntervalSecs(600)
                    .setOutOfTouchDeauthorizeMins(10)
                    .setOutOfTouchRetireMins(20)
                    .setLastCheckinAttemptSse(1000)
                    .setLastSuccessfulCheckinSse(900)
                    .setLastCheckinAttemptAbsoluteTime(5)
                    .build());
  }
};

TEST_F(AuthTest, ValuesNamesAndDefaults) {
  auto a = stored();
  EXPECT_EQ(a->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(a->checkinIntervalSecs(), 600);
  EXPECT_EQ(a->outOfTouchDeauthorizeMins(), 10);
  EXPECT_EQ(a->outOfTouchRetireMins(), 20);
  EXPECT_EQ(a->lastCheckinAttemptSSE(), 1000u);
  EXPECT_EQ(a->lastSuccessfulCheckinSSE(), 900u);
  EXPECT_STREQ(ZPAuthConfig::authStateName(ZPAUTHSTATE_RETIRED), "retired");

  // The default message sets no policy type or interval, so this checks what the getters report
  // for unset fields: unauthorized and 300.
  auto d = make(ZPAuthConfig::defaultExtension(), "0");
  EXPECT_EQ(d->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(d->authMessage(), "Attempting to authorize this app for the first time.");
  EXPECT_EQ(d->checkinIntervalSecs(), 300);
}

TEST_F(AuthTest, OnlyStateAndMessageCountForTheHost) {
  auto a = stored();
  // Merging the stored policy and then changing one field isolates that field: here the interval
  // alone goes from 600 to 30. The separate UUIDs show that identity plays no part in the
  // comparison.
  auto intervalOnly = make(PBZPAuthPolicy::builder()->mergeFrom(*a->authPolicy()).setCheckinIntervalSecs(30).build(), "b");
  auto otherMessage = make(PBZPAuthPolicy::builder()->mergeFrom(*a->authPolicy()).setAuthMessage("no").build(), "c");
  EXPECT_TRUE(a->isExternallyEquivalentTo(intervalOnly));
  EXPECT_FALSE(a->isExternallyEquivalentTo(otherMessage));

  // Through the store: not told, the reaction still runs.
  makeStore();
  // The first import sets the baseline. Its callbacks must be drained and the records cleared, or
  // they would be counted as results of the second import.
  store_->importConfigurations(delivery({a->configurationPB()}));
  drain();
  delegate_->calls.clear();
  authReactions_.clear();
  store_->importConfigurations(delivery({intervalOnly->configurationPB()}));
  drain();
  // Searching backwards from position 0 can match only at the start, so this rejects calls
  // beginning with "auth" and lets other callbacks pass.
  for (const auto& call : delegate_->calls) EXPECT_NE(call.rfind("auth", 0), 0u) << call;
  // Exactly one reaction is expected: equivalence holds back the host callback, not the internal
  // one.
  EXPECT_EQ(authReactions_, std::vector<ZPAuthState>{ZPAUTHSTATE_AUTHORIZED});
  // The new interval has to be stored even though the host was not told about it.
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->checkinIntervalSecs(), 30);
}

TEST_F(AuthTest, TheCallbackReadsTheObjectWhenItRuns) {
  auto a = make(auth(2, "bye"));
  a->notifyApp();
  // The host callback is posted, so nothing can be expected in the delegate's record before this.
  drain();
  // The 2 is the number of the retired state, followed by the message.
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"auth 2 bye"});
  EXPECT_TRUE(SystemLog::captured("Notifying app of new auth state and/or auth message"));
  EXPECT_TRUE(SystemLog::captured("Auth state is retired"));
  EXPECT_TRUE(SystemLog::captured("Auth message is bye"));

  // No drain follows, because the hook is called within notifyInternally() itself.
  a->notifyInternally();
  EXPECT_TRUE(SystemLog::captured("(-[ZPAuthConfig notifyInternally]) Auth state is retired"));
  EXPECT_EQ(authReactions_, std::vector<ZPAuthState>{ZPAUTHSTATE_RETIRED});
}

TEST_F(AuthTest, TransitionEnvelopes) {
  auto s = stored();
  // Preserve: both times and the limits stay, the interval goes back to 300.
  auto keep = make(ZPAuthConfig::createPBBasedUponAuthStateAuthMessagePreserveLastCheckin(s, ZPAUTHSTATE_UNAUTHORIZED, "m", true)->getExtension(PBZPAuthPolicy::extension()));
  EXPECT_EQ(keep->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(keep->authMessage(), "m");
  // The stored 600 is gone although preserve was true; that flag covers the check-in times only.
  EXPECT_EQ(keep->checkinIntervalSecs(), 300);
  EXPECT_EQ(keep->lastCheckinAttemptSSE(), 1000u);
  EXPECT_EQ(keep->lastSuccessfulCheckinSSE(), 900u);
  // The limit of 20 survives because this builder merges the stored policy, unlike the fixed
  // transitions below.
  EXPECT_EQ(keep->outOfTouchRetireMins(), 20);
  auto dropped = ZPAuthConfig::createPBBasedUponAuthStateAuthMessagePreserveLastCheckin(s, ZPAUTHSTATE_RETIRED, "r", false);
  // The stored envelope had UUID "a"; a transition replaces it with "0".
  EXPECT_EQ(dropped->uuid(), "0");
  EXPECT_EQ(dropped->state(), PBZPConfigurationStateApplied);  // the stored envelope's state stays
  auto droppedPolicy = dropped->getExtension(PBZPAuthPolicy::extension());
  EXPECT_EQ(droppedPolicy->lastCheckinAttemptSse(), 0u);
  EXPECT_EQ(droppedPolicy->lastSuccessfulCheckinSse(), 0u);
  // A presence check is used here to show that the field was cleared, not merely set to zero.
  EXPECT_FALSE(droppedPolicy->hasLastCheckinAttemptAbsoluteTime());

  // The fixed transitions start from message defaults.
  const uint64_t now = static_cast<uint64_t>(platform::Clock::now());
  auto guided = make(ZPAuthConfig::createUnauthorizeDueToGuidedAccessPBBasedUpon(s)->getExtension(PBZPAuthPolicy::extension()));
  EXPECT_EQ(guided->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(guided->authMessage(), ZPAuthConfig::kGuidedAccessMessage);
  EXPECT_EQ(guided->lastSuccessfulCheckinSSE(), now);
  // The attempt time of 1000 is the one value taken from the stored policy.
  EXPECT_EQ(guided->lastCheckinAttemptSSE(), 1000u);
  // The stored limit was 20. Zero shows that the fixed transitions do not merge the old policy.
  EXPECT_EQ(guided->outOfTouchRetireMins(), 0);
  EXPECT_EQ(guided->checkinIntervalSecs(), 300);
  auto bad = make(ZPAuthConfig::createUnauthorizeDueToBadFirstCheckinURLPBBasedUpon(s)->getExtension(PBZPAuthPolicy::extension()));
  EXPECT_EQ(bad->authMessage(), ZPAuthConfig::kBadFirstCheckinURLMessage);
  EXPECT_EQ(bad->lastSuccessfulCheckinSSE(), now);
  auto noClient = make(ZPAuthConfig::createRetireDueToNoClientPBBasedUpon(s)->getExtension(PBZPAuthPolicy::extension()));
  EXPECT_EQ(noClient->authState(), ZPAUTHSTATE_RETIRED);
  EXPECT_EQ(noClient->authMessage(), ZPAuthConfig::kNoClientMessage);
  // Retiring does not stamp a success, and the stored 900 is not carried over, so 0 remains.
  EXPECT_EQ(noClient->lastSuccessfulCheckinSSE(), 0u);
  EXPECT_EQ(noClient->lastCheckinAttemptSSE(), 1000u);
}

}  // namespace
}  // namespace zephra
