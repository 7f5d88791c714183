// The key master: lock state and its news, derivations, the first-unlock key, the keychain
// copy of the keys, and derivations racing with changes of the keys.
#include "ZPKeymaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/security/DeviceAuthentication.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using namespace platform::security;
using platform::SystemLog;

// Two different fills give keys that differ in each of the 32 positions, so a key mixed from both
// cannot pass for either of them.
Data key(std::uint8_t fill) { return Data(32, fill); }
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// Keeps the news in order of arrival. It has its own mutex because callbacks may come from the
// global queue or a std::async thread while the test thread calls take().
struct Recorder : ZPKeymasterObserver {
  std::mutex m;
  std::vector<std::string> events;
  // Runs on whichever thread tells the news, and only for lock changes, not for firstUnlocked. It
  // is read without the mutex, so set it before starting the change that should trigger it.
  std::function<void()> onEvent;
  void zpkeymasterIsLockedChangedTo(bool isLocked) override {
    {
      std::scoped_lock l(m);
      events.push_back(isLocked ? "locked" : "unlocked");
    }
    // The mutex is released before the hook runs, so a hook that blocks does not stop another
    // thread from recording or from calling take(). The event is already in the list by then.
    if (onEvent) onEvent();
  }
  void firstUnlocked() override {
    std::scoped_lock l(m);
    events.push_back("firstUnlocked");
  }
  // Empties the list while handing it out, so each check sees only the news since the previous
  // take().
  std::vector<std::string> take() {
    std::scoped_lock l(m);
    return std::exchange(events, {});
  }
};

// Counts lines, not occurrences. The exact counts in the tests hold only because SetUp clears the
// capture first.
std::size_t linesContaining(std::string_view text) {
  auto lines = SystemLog::capturedLines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class ZPKeymasterTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    SystemLog::clearCapture();
    // Each test gets its own instance instead of the shared one, so keys unlocked in one test do
    // not carry over into the next.
    km_ = ZPKeymaster::makeIsolatedInstance();
    recorder_ = std::make_shared<Recorder>();
    km_->addObserver(recorder_);
  }

  // Takes the derivation as a member pointer so that all three variants get the same check. The
  // buffer starts as 0xee throughout, and a refusal must leave it so; comparing a result with
  // std::nullopt therefore tests both the refusal and the untouched buffer.
  std::optional<Data> derive(bool (ZPKeymaster::*fn)(const std::uint8_t*, std::int32_t, std::uint8_t*) const,
                             std::string_view label) {
    Data out(32, 0xee);
    if (!((*km_).*fn)(reinterpret_cast<const std::uint8_t*>(label.data()), static_cast<std::int32_t>(label.size()),
                       out.data())) {
      EXPECT_EQ(out, Data(32, 0xee)) << "a refused derivation leaves the buffer alone";
      return std::nullopt;
    }
    return out;
  }
  std::optional<Data> app(std::string_view label) { return derive(&ZPKeymaster::derivedAppKeyWithIndexLengthInBuffer, label); }
  std::optional<Data> shared(std::string_view label) {
    return derive(&ZPKeymaster::derivedSharedKeyWithIndexLengthInBuffer, label);
  }
  std::optional<Data> first(std::string_view label) {
    return derive(&ZPKeymaster::derivedFirstUnlockKeyWithIndexLengthInBuffer, label);
  }
  // The expected value, computed without the key master: the HMAC-SHA256 of the label under the
  // raw key, 32 bytes like the buffer in derive().
  static Data hmac(const Data& k, std::string_view label) { return nvzpHmacSha256DataWithKey(bytes(label), k); }

  // Turns the asynchronous recovery into a plain call and returns its outcome. The completion
  // notes its own thread, as that can be asked only from inside it. A timeout is reported after
  // ten seconds, but f.get() goes on waiting, which keeps the promise captured by reference alive
  // for a late completion.
  bool recover() {
    std::promise<std::pair<bool, bool>> done;
    km_->unlockWithSecureServicesKeysFromKeychain(
        [&](bool ok) { done.set_value({ok, platform::RunLoop::isMainThread()}); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, onMain] = f.get();
    EXPECT_FALSE(onMain) << "the completion runs on the global queue";
    return ok;
  }

  // Both keychain items are filed under this account, so tests can read or plant them directly
  // without going through the key master.
  std::string account() const { return platform::device::Device::current().mainBundleIdentifier(); }

  std::shared_ptr<ZPKeymaster> km_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(ZPKeymasterTest, AFreshKeyMasterIsLockedAndRefusesEverything) {
  EXPECT_TRUE(km_->isLocked());
  EXPECT_FALSE(km_->haveFirstUnlockKey());
  EXPECT_EQ(app("label"), std::nullopt);
  EXPECT_EQ(shared("label"), std::nullopt);
  EXPECT_EQ(first("label"), std::nullopt);
  EXPECT_EQ(km_->getPasscodeExtensionFK(), std::nullopt);
  EXPECT_EQ(ZPKeymaster::sharedInstance(), ZPKeymaster::sharedInstance());
}

TEST_F(ZPKeymasterTest, UnlockAndLockAreIdempotentWithOneNotificationEach) {
  km_->unlockWithAKSK(key(1), key(2));
  EXPECT_FALSE(km_->isLocked());
  km_->unlockWithAKSK(key(3), key(4));
  EXPECT_EQ(app("x"), hmac(key(1), "x")) << "a second unlock keeps the keys held";
  EXPECT_EQ(shared("x"), hmac(key(2), "x"));
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"unlocked"});
  // Two unlock calls and one line: the call that changed nothing must not log either.
  EXPECT_EQ(linesContaining("[Zephra:Status] Secure services are now available."), 1u);

  km_->lock();
  km_->lock();
  EXPECT_TRUE(km_->isLocked());
  EXPECT_EQ(app("x"), std::nullopt);
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"locked"});
  EXPECT_EQ(linesContaining("[Zephra:Status] Secure services are now unavailable."), 1u);

  km_->unlockWithAKSK(key(3), key(4));
  EXPECT_EQ(app("x"), hmac(key(3), "x")) << "after a lock the new keys are taken";
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"unlocked"});

  // Keys that would leave it locked, or of the wrong size, change nothing.
  km_->lock();
  // Drops the news of the lock just above, so the empty list checked at the end speaks only of the
  // three refused unlocks.
  recorder_->take();
  km_->unlockWithAKSK(key(0), key(0));
  km_->unlockWithAKSK(Data(31, 1), key(2));
  km_->unlockWithAKSK(nullptr, key(2).data());
  EXPECT_TRUE(km_->isLocked());
  EXPECT_TRUE(recorder_->take().empty());
}

TEST_F(ZPKeymasterTest, ObserversSeeTheNewStateAndMayUseIt) {
  std::optional<Data> seen;
  // The hook calls back into the key master from the notifying thread. This works only if the
  // state is changed before the news is told and the callback may take the locks a derivation
  // needs.
  recorder_->onEvent = [&] { seen = app("during"); };
  km_->unlockWithAKSK(key(5), key(6));
  // Checked straight after the call with no waiting, so the news has to be delivered before
  // unlockWithAKSK returns.
  EXPECT_EQ(seen, hmac(key(5), "during"));
  km_->lock();
  // The hook ran again on the lock and its derivation was refused, which overwrote the earlier
  // value with nullopt.
  EXPECT_EQ(seen, std::nullopt);
  auto gone = std::make_shared<Recorder>();
  km_->addObserver(gone);
  // The test still holds the observer here, so its silence must come from the removal and not from
  // the object having gone away.
  km_->removeObserver(gone);
  km_->unlockWithAKSK(key(5), key(6));
  EXPECT_TRUE(gone->take().empty());
}

TEST_F(ZPKeymasterTest, FirstUnlockKeyArrivesOnceAndWorksWhileLocked) {
  km_->receiveFK(key(0));
  EXPECT_FALSE(km_->haveFirstUnlockKey()) << "an all-zero key is no key";
  km_->receiveFK(key(7));
  EXPECT_TRUE(km_->haveFirstUnlockKey());
  EXPECT_EQ(first("store"), hmac(key(7), "store"));
  // Receiving the first-unlock key opens only its own derivation; the other two still wait for an
  // unlock, which never happens in this test.
  EXPECT_EQ(app("store"), std::nullopt);
  EXPECT_EQ(shared("store"), std::nullopt);
  km_->receiveFK(key(8));
  EXPECT_EQ(first("store"), hmac(key(8), "store")) << "a later key replaces it silently";
  km_->receiveFK(key(0));
  EXPECT_EQ(first("store"), hmac(key(8), "store")) << "fk is never cleared";
  // Four calls give one event: key(0) is ignored, key(7) is announced, key(8) replaces it without
  // news, and the last key(0) is ignored again.
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"firstUnlocked"});

  // The extension's key is itself a derivation from the current first-unlock key, here key(8), so
  // it is available while the key master is locked and changes whenever that key does.
  const Data pe = *km_->getPasscodeExtensionFK();
  EXPECT_EQ(pe, hmac(key(8), ZEPHRA_PASSCODE_EXTENSION_FK_LABEL));
  // The label's length is part of the HMAC input, so a longer or shorter label would give a
  // different extension key. The size is pinned to catch such an edit.
  EXPECT_EQ(std::string_view(ZEPHRA_PASSCODE_EXTENSION_FK_LABEL).size(), 31u);
}

TEST_F(ZPKeymasterTest, DerivationsAreDeterministicLabelSensitiveAndCheckTheirArguments) {
  // Three different keys, so that the same label must give a different result in each of the three
  // derivations.
  km_->unlockWithAKSK(key(1), key(2));
  km_->receiveFK(key(3));
  EXPECT_EQ(app("label"), app("label"));
  EXPECT_NE(app("label"), app("label2"));
  EXPECT_NE(app("label"), shared("label"));
  EXPECT_NE(app("label"), first("label"));
  EXPECT_EQ(first("label"), hmac(key(3), "label"));
  // Exactly `length` bytes of the label, no terminator.
  const char label[] = "labelXYZ";
  Data out(32);
  ASSERT_TRUE(km_->derivedAppKeyWithIndexLengthInBuffer(reinterpret_cast<const std::uint8_t*>(label), 5, out.data()));
  EXPECT_EQ(out, hmac(key(1), "label"));

  // One bad argument per call: length 0, length -1, a null label, a null buffer. All the keys are
  // present, so each refusal can come only from the argument. The first three calls share this
  // buffer, which must still be all 0xee afterwards.
  Data untouched(32, 0xee);
  const auto* l = reinterpret_cast<const std::uint8_t*>(label);
  EXPECT_FALSE(km_->derivedAppKeyWithIndexLengthInBuffer(l, 0, untouched.data()));
  EXPECT_FALSE(km_->derivedSharedKeyWithIndexLengthInBuffer(l, -1, untouched.data()));
  EXPECT_FALSE(km_->derivedFirstUnlockKeyWithIndexLengthInBuffer(nullptr, 5, untouched.data()));
  EXPECT_FALSE(km_->derivedAppKeyWithIndexLengthInBuffer(l, 5, nullptr));
  EXPECT_EQ(untouched, Data(32, 0xee));
}

TEST_F(ZPKeymasterTest, KeysAreKeptInTheKeychainAndRecovered) {
  km_->storeSecureServicesKeysInKeychain();
  EXPECT_EQ(linesContaining("[Zephra:Debug] Keymaster is locked. Failed to store the keys in keychain."), 1u);
  // The refused store must not leave the flag item behind, as this query would then promise keys
  // that were never written.
  EXPECT_FALSE(km_->hasSecureServicesKeysInKeychain());

  km_->unlockWithAKSK(key(0x11), key(0x22));
  km_->storeSecureServicesKeysInKeychain();
  EXPECT_TRUE(km_->hasSecureServicesKeysInKeychain());
  // The two items are protected differently. The keys item needs the user's presence and an
  // unlocked device, while the flag item needs neither after the first unlock, so the app can ask
  // whether keys are stored without prompting.
  KeychainItemAttributes attrs;
  ASSERT_EQ(Keychain::current().copyAttributes({"KeysUserPresenceService", account()}, &attrs), errSecSuccess);
  EXPECT_TRUE(attrs.requiresUserPresence);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
  ASSERT_EQ(Keychain::current().copyAttributes({"hasSSKeysInKeychainService", account()}, &attrs), errSecSuccess);
  EXPECT_FALSE(attrs.requiresUserPresence);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount("hasSSKeysInKeychainService", account()),
            (Data{1, 0, 0, 0, 0, 0, 0, 0}));

  // A new run: a fresh key master recovers the keys with the owner's consent.
  auto& auth = DeviceAuthentication::current();
  auto next = ZPKeymaster::makeIsolatedInstance();
  auto nextRecorder = std::make_shared<Recorder>();
  next->addObserver(nextRecorder);
  // The swap puts the new instance behind km_, so recover(), app() and shared() act on it. The old
  // one, still unlocked, lives on in next and keeps recorder_ as its observer, which is why the
  // news is read from nextRecorder.
  std::swap(km_, next);
  // The answers are used in order: the first recover() is cancelled and must leave the key master
  // locked, the second is allowed and must unlock it.
  auth.scriptAnswers({AuthenticationAnswerCancel, AuthenticationAnswerAllow});
  EXPECT_FALSE(recover());
  EXPECT_TRUE(km_->isLocked());
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to recover secure services keys from Keychain."), 1u);
  EXPECT_TRUE(recover());
  EXPECT_FALSE(km_->isLocked());
  EXPECT_EQ(app("x"), hmac(key(0x11), "x"));
  EXPECT_EQ(shared("x"), hmac(key(0x22), "x"));
  EXPECT_EQ(nextRecorder->take(), std::vector<std::string>{"unlocked"});
  // Exactly two prompts, one per recovery. The attribute reads and the flag queries above must
  // therefore not have prompted.
  EXPECT_EQ(auth.prompts(), (std::vector<std::string>{"Authenticate to access secure apps.",
                                                      "Authenticate to access secure apps."}));
  // Written at each attempt, whatever its outcome, so the cancelled recovery counts too.
  EXPECT_EQ(linesContaining("[Zephra:Debug] Recovering secure services keys from Keychain."), 2u);

  km_->removeSecureServicesKeysFromKeychain();
  EXPECT_FALSE(km_->hasSecureServicesKeysInKeychain());
  EXPECT_EQ(Keychain::current().allItems().size(), 0u);
  km_->lock();
  EXPECT_FALSE(recover()) << "nothing left to recover";

  // No key byte ever reached a line.
  for (const auto& line : SystemLog::capturedLines()) EXPECT_EQ(line.find("1111"), std::string::npos) << line;
}

// The recovery completes on a global-queue thread while the main thread goes on using the key
// master, the keychain and the log: every read sees the keys locked or whole, and the news
// arrives once.
TEST_F(ZPKeymasterTest, RecoveryOnTheGlobalQueueRacesWithTheMainThread) {
  km_->unlockWithAKSK(key(0x11), key(0x22));
  km_->storeSecureServicesKeysInKeychain();
  km_->lock();
  recorder_->take();
  DeviceAuthentication::current().scriptAnswers({AuthenticationAnswerAllow});

  std::atomic<bool> done{false}, recovered{false};
  km_->unlockWithSecureServicesKeysFromKeychain([&](bool ok) {
    // The result is stored before done is set, so once the main thread sees done it also sees the
    // final value of recovered.
    recovered = ok;
    done = true;
  });
  const Data expect = hmac(key(0x11), "page");
  long torn = 0;
  // If the completion never comes, the loop ends here and ASSERT_TRUE(done) fails, instead of the
  // test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // A refusal is normal until the recovery lands and is not counted; only a derived key that
    // differs from the expected one is. The other calls in the loop keep the keychain, the log and
    // the authenticator busy at the same time.
    if (auto k = app("page"); k && *k != expect) ++torn;
    EXPECT_TRUE(km_->hasSecureServicesKeysInKeychain());
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "main thread is busy");
    (void)DeviceAuthentication::current().prompts();
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(recovered);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(km_->isLocked());
  EXPECT_EQ(app("page"), expect);
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"unlocked"});
  km_->removeSecureServicesKeysFromKeychain();
}

TEST_F(ZPKeymasterTest, RecoveryRefusesAStoredValueOfTheWrongShape) {
  // Each entry departs from the stored form, a dictionary with 32-byte data under both AK and SK,
  // in one way: wrong container, wrong length, missing entry, wrong type or unusable value.
  const std::pair<const char*, platform::PropertyList> shapes[] = {
      {"not a dictionary", platform::PropertyList(key(1))},
      {"short AK", platform::PropertyList::dictionary({{"AK", platform::PropertyList(Data(31, 1))},
                                                       {"SK", platform::PropertyList(key(2))}})},
      {"SK missing", platform::PropertyList::dictionary({{"AK", platform::PropertyList(key(1))}})},
      {"SK a string", platform::PropertyList::dictionary({{"AK", platform::PropertyList(key(1))},
                                                          {"SK", platform::PropertyList("x")}})},
      {"two zero keys", platform::PropertyList::dictionary({{"AK", platform::PropertyList(key(0))},
                                                            {"SK", platform::PropertyList(key(0))}})},
  };
  for (const auto& [what, plist] : shapes) {
    auto data = platform::PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListBinaryFormat_v1_0);
    // The same service and account are used in every round, so each shape has to replace the one
    // stored before it.
    ASSERT_TRUE(data);
    ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(*data, "KeysUserPresenceService", account(),
                                                                   kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
    EXPECT_FALSE(recover()) << what;
    EXPECT_TRUE(km_->isLocked()) << what;
  }
  // The loop stored properly serialized lists with wrong contents; these bytes did not come from
  // the serializer at all.
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("garbage"), "KeysUserPresenceService",
                                                                 account(), kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                                                 true));
  EXPECT_FALSE(recover());
}

TEST_F(ZPKeymasterTest, RemovalAndFirstLaunchCleanUp) {
  // Without the flag item nothing is deleted, even a stray keys item.
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("stray"), "KeysUserPresenceService", account(),
                                                                 kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
  // Removal looks for the flag item first. With only the keys item planted it does nothing, so the
  // count below stays at one.
  km_->removeSecureServicesKeysFromKeychain();
  EXPECT_EQ(Keychain::current().allItems().size(), 1u);

  km_->unlockWithAKSK(key(1), key(2));
  km_->storeSecureServicesKeysInKeychain();
  // Two items, not three: the store replaced the stray keys item and added the flag.
  ASSERT_EQ(Keychain::current().allItems().size(), 2u);
  // A static call that needs no instance. The flag is present now, so both items go.
  ZPKeymaster::cleanOnFirstLaunch();
  EXPECT_EQ(Keychain::current().allItems().size(), 0u);
}

TEST_F(ZPKeymasterTest, StoreFailuresAreLoggedAndLeaveNoFlag) {
  km_->unlockWithAKSK(key(1), key(2));
  // A locked device refuses a "when unlocked" item: no keys item, so no flag either.
  DeviceAuthentication::current().setLocked(true);
  // The key master itself is unlocked here; it is the device that refuses the write. The flag may
  // be written only once the keys item is in place.
  km_->storeSecureServicesKeysInKeychain();
  DeviceAuthentication::current().setLocked(false);
  EXPECT_EQ(linesContaining("[Zephra:Error] Error storing the keys in the keychain."), 1u);
  EXPECT_FALSE(km_->hasSecureServicesKeysInKeychain());
}

// Storing the keys again while the keychain refuses (the device is locked) keeps the copy that
// is already there: the keys can still be recovered after the next lock.
TEST_F(ZPKeymasterTest, AFailedStoreKeepsTheKeysStoredBefore) {
  km_->unlockWithAKSK(key(0x31), key(0x32));
  km_->storeSecureServicesKeysInKeychain();
  ASSERT_TRUE(km_->hasSecureServicesKeysInKeychain());
  auto& auth = DeviceAuthentication::current();
  auth.setLocked(true);
  km_->storeSecureServicesKeysInKeychain();
  auth.setLocked(false);
  EXPECT_EQ(linesContaining("[Zephra:Error] Error storing the keys in the keychain."), 1u);

  // Locking drops the keys from memory, so the derivation after the recovery can succeed only with
  // the copy stored before the failed attempt.
  km_->lock();
  auth.scriptAnswers({AuthenticationAnswerAllow});
  EXPECT_TRUE(recover());
  EXPECT_EQ(app("x"), hmac(key(0x31), "x"));
}

// The core's observer takes the core's lock; the main thread may hold that lock while it locks
// the key master. A keychain unlock telling its news on another thread must not deadlock.
TEST_F(ZPKeymasterTest, NewsIsToldWithoutHoldingTheKeyMastersLocks) {
  // The unlocker's callback stops until the main thread holds coreLock, then waits for coreLock
  // itself. Meanwhile a third thread calls lock(). If the news were told under a lock that lock()
  // needs, lock() would wait for the callback, the callback for coreLock, and coreLock would stay
  // held until the five-second wait ran out.
  std::mutex coreLock;
  std::promise<void> inCallback;
  std::promise<void> mainHoldsCoreLock;
  auto mainHolds = mainHoldsCoreLock.get_future().share();
  bool first = true;
  recorder_->onEvent = [&] {
    // Only the first event takes part in the hand-over. The later "locked" event must return at
    // once, since setting inCallback a second time would throw.
    if (!std::exchange(first, false)) return;
    inCallback.set_value();
    mainHolds.wait();
    std::scoped_lock l(coreLock);  // what the core's handler does
  };
  auto unlocker = std::async(std::launch::async, [&] { km_->unlockWithAKSK(key(1), key(2)); });
  // From here on the unlocker is known to be inside its callback, so the lock() below really meets
  // news that is still being told.
  inCallback.get_future().wait();
  {
    std::scoped_lock l(coreLock);
    mainHoldsCoreLock.set_value();
    auto locker = std::async(std::launch::async, [&] { km_->lock(); });
    EXPECT_EQ(locker.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "lock() must not wait for news";
    locker.get();
  }
  EXPECT_EQ(unlocker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(km_->isLocked());
  // "unlocked" was recorded before its callback blocked, and "locked" has to follow by the time
  // the unlocker has finished.
  EXPECT_EQ(recorder_->take(), (std::vector<std::string>{"unlocked", "locked"})) << "news keeps the order of the changes";
}

// Derivations on other threads while the keys change: every result is the derivation under
// one whole set of keys, or a refusal, never a mixture.
TEST_F(ZPKeymasterTest, ReadersNeverSeeATornKey) {
  // Key a is 0x5a throughout, while b varies with the position: b[0] is 0xa5, b[1] is 0xa4, b[31]
  // is 0xba. They differ in every byte, so a key with parts of both matches neither expected
  // derivation.
  const Data a = key(0x5a), b = [] {
    Data k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xa5 ^ i);
    return k;
  }();
  const Data expectA = hmac(a, "page"), expectB = hmac(b, "page");
  std::atomic<bool> stop{false};
  std::atomic<long> derived{0}, refused{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      Data out(32);
      while (!stop) {
        if (km_->derivedAppKeyWithIndexLengthInBuffer(reinterpret_cast<const std::uint8_t*>("page"), 4, out.data())) {
          ++derived;
          if (out != expectA && out != expectB) ++torn;
        } else {
          ++refused;
        }
      }
    });
  // Keys alternate, b for even i and a for odd. The lock() in each round is needed because an
  // unlock while unlocked keeps the keys already held, and it also gives the readers locked
  // moments to run into.
  for (int i = 0; i < 3000; ++i) {
    km_->unlockWithAKSK(i % 2 ? a : b, i % 2 ? a : b);
    km_->lock();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // Shows only that the readers ran. How many calls succeed or are refused depends on scheduling,
  // so just the sum is checked.
  EXPECT_GT(derived + refused, 0);
}

}  // namespace
}  // namespace zephra
