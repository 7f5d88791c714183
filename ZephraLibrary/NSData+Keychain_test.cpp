// The keychain category: add-or-update, delete, the user-presence variants and their lines.
#include "NSData+Keychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "ZPLog.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/security/DeviceAuthentication.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using namespace platform::security;
using platform::SystemLog;

// Runs the keychain functions against a simulated device whose lock, passcode and authentication
// answers the tests control. A test stores through the library, then checks three things: the
// value read back, the attributes in the keychain itself, and the captured log lines. Reads with
// user presence finish on another thread, so the fixture turns them into waiting calls. This
// function makes the byte buffers that serve as values.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

std::size_t linesContaining(std::string_view text) {
  auto lines = SystemLog::capturedLines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Gives each test the device set up by DeviceTest, with debug lines captured, and ends with a
// search of the captured lines for stored values.
class NSDataKeychainTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The failed delete logs at Debug, so a higher level would hide the line that a test expects.
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    SystemLog::clearCapture();
  }
  // The search finds a value only if it contains this word, so new test values should contain it
  // too.
  void TearDown() override {
    // No value stored by a test may show up in any line.
    for (const auto& line : SystemLog::capturedLines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    DeviceTest::TearDown();
  }

  struct Read {
    std::optional<Data> data;
    bool onMainThread;
    std::thread::id thread;
  };
  // A user-presence read, waited for on the test thread.
  Read readWithPresence(const std::string& service, const std::string& prompt = "Prompt") {
    // The completion captures the promise by reference, so this function must not return before it
    // has run; the wait below holds it here.
    std::promise<Read> done;
    nvzpDataFromKeychainWithServiceAccount(service, "acct", true, prompt, [&](std::optional<Data> d) {
      done.set_value({std::move(d), platform::RunLoop::isMainThread(), std::this_thread::get_id()});
    });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

// The second store differs in value and in accessibility, since an update has to change both.
TEST_F(NSDataKeychainTest, StoreIsAnAddOrUpdate) {
  EXPECT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret one"), "svc", "acct",
                                                                 kSecAttrAccessibleAlways));
  EXPECT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret two"), "svc", "acct",
                                                                 kSecAttrAccessibleAfterFirstUnlock));
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount("svc", "acct"), bytes("secret two"));
  EXPECT_EQ(Keychain::current().allItems().size(), 1u);
  KeychainItemAttributes attrs;
  ASSERT_EQ(Keychain::current().copyAttributes({"svc", "acct"}, &attrs), errSecSuccess);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleAfterFirstUnlock);
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount("svc", "other"), std::nullopt);
  EXPECT_TRUE(SystemLog::capturedLines().empty()) << "the plain store and read log nothing";

  // A store that the device's state refuses reports it.
  DeviceAuthentication::current().setPasscodeSet(false);
  // This accessibility needs a device passcode, which was just removed, so the add is refused and
  // the store gives false.
  EXPECT_FALSE(nvzpStoreInKeychainWithServiceAccountAccessibility(
      bytes("secret"), "probe", "acct", kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly));
}

// Eight threads store the same new pair. Several can find it missing and try to add it; those that
// get the duplicate answer must go on to update, or their future would be false.
TEST_F(NSDataKeychainTest, ConcurrentStoresOfANewPairAllSucceed) {
  std::vector<std::future<bool>> stores;
  for (int i = 0; i < 8; ++i)
    stores.push_back(std::async(std::launch::async, [i] {
      return nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret " + std::to_string(i)), "race",
                                                                "acct", kSecAttrAccessibleAlways);
    }));
  for (auto& f : stores) EXPECT_TRUE(f.get());
  // One item is left; which of the eight values it holds depends on timing and is not checked.
  EXPECT_EQ(Keychain::current().allItems().size(), 1u);
}

TEST_F(NSDataKeychainTest, DeletingAMissingItemLogsOneDebugLine) {
  nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret"), "svc", "acct", kSecAttrAccessibleAlways);
  nvzpDeleteKeychainDataWithServiceAccount("svc", "acct");
  // A delete that succeeds is silent, so the one line expected below comes from the second delete.
  EXPECT_TRUE(SystemLog::capturedLines().empty());
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount("svc", "acct"), std::nullopt);
  nvzpDeleteKeychainDataWithServiceAccount("svc", "acct");
  EXPECT_EQ(SystemLog::capturedLines(),
            std::vector<std::string>{"[Zephra:Debug] Unable to delete item with service svc, account acct, result=-25300"});
}

TEST_F(NSDataKeychainTest, UserPresenceStoreReplacesAPlainItem) {
  nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret plain"), "svc", "acct", kSecAttrAccessibleAlways);
  // The plain item exists, so this takes the update branch and has to turn it into a guarded one.
  EXPECT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(
      bytes("secret guarded"), "svc", "acct", kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
  KeychainItemAttributes attrs;
  ASSERT_EQ(Keychain::current().copyAttributes({"svc", "acct"}, &attrs), errSecSuccess);
  EXPECT_TRUE(attrs.requiresUserPresence);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
  // The guarded read asks for authentication, so the answer has to be queued before it starts.
  DeviceAuthentication::current().scriptAnswers({AuthenticationAnswerAllow});
  EXPECT_EQ(readWithPresence("svc").data, bytes("secret guarded"));

  EXPECT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(
      bytes("secret new"), "fresh", "acct", kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
  EXPECT_TRUE(SystemLog::capturedLines().empty());

  // Without presence the variant is the plain store.
  EXPECT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret"), "svc2", "acct",
                                                                 kSecAttrAccessibleAlways, false));
  ASSERT_EQ(Keychain::current().copyAttributes({"svc2", "acct"}, &attrs), errSecSuccess);
  EXPECT_FALSE(attrs.requiresUserPresence);
}

// A store that the keychain refuses (a "when unlocked" item while the device is locked) leaves
// the item already there as it was, guarded item or plain one.
TEST_F(NSDataKeychainTest, AFailedUserPresenceStoreKeepsTheItemInPlace) {
  for (bool guardedBefore : {true, false}) {
    SCOPED_TRACE(guardedBefore ? "guarded item" : "plain item");
    // With false as the last argument this is the plain store, which sets up the second round.
    ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(
        bytes("secret old"), "svc", "acct", guardedBefore ? kSecAttrAccessibleWhenUnlockedThisDeviceOnly : kSecAttrAccessibleAlways,
        guardedBefore));
    auto& auth = DeviceAuthentication::current();
    // Locking makes the keychain refuse the item after its access control object was created, so
    // the failure comes from the update.
    auth.setLocked(true);
    EXPECT_FALSE(nvzpStoreInKeychainWithServiceAccountAccessibility(
        bytes("secret new"), "svc", "acct", kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
    auth.setLocked(false);
    EXPECT_EQ(linesContaining("[Zephra:Error] Failed to store data in the keychain."), 1u);
    KeychainItemAttributes attrs;
    ASSERT_EQ(Keychain::current().copyAttributes({"svc", "acct"}, &attrs), errSecSuccess);
    EXPECT_EQ(attrs.requiresUserPresence, guardedBefore);
    auth.scriptAnswers({AuthenticationAnswerAllow});
    EXPECT_EQ(readWithPresence("svc").data, bytes("secret old"));
    // The next round needs the pair absent and the capture empty; otherwise its count of error
    // lines would be two.
    nvzpDeleteKeychainDataWithServiceAccount("svc", "acct");
    SystemLog::clearCapture();
  }
}

// Covers two places where the store can fail: creating the access control object, and writing the
// item.
TEST_F(NSDataKeychainTest, UserPresenceStoreFailures) {
  EXPECT_FALSE(nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret"), "svc", "acct",
                                                                  kSecAttrAccessibleAlways, true));
  // The combination is turned down with -50, a parameter error, before the keychain is reached;
  // hence no item is found below.
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to create access control object to store data to keychain: "
                            "Error Domain=NSOSStatusErrorDomain Code=-50"),
            1u);
  EXPECT_EQ(Keychain::current().copyAttributes({"svc", "acct"}, nullptr), errSecItemNotFound);

  DeviceAuthentication::current().setPasscodeSet(false);
  // Here the access control object is created, but without a passcode the keychain refuses the
  // item.
  EXPECT_FALSE(nvzpStoreInKeychainWithServiceAccountAccessibility(
      bytes("\xdd\xcc\xbb\xaa"), "AccessControlService", "AccessControlAccount",
      kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly, true));
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to store data in the keychain."), 1u);
}

TEST_F(NSDataKeychainTest, UserPresenceReadRunsOnTheGlobalQueue) {
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(
      bytes("secret keys"), "svc", "acct", kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true));
  auto& auth = DeviceAuthentication::current();
  // The three reads that follow use the answers in this order: data first, then -128 for a
  // cancelled prompt, then -25293 for a failed authentication.
  auth.scriptAnswers({AuthenticationAnswerAllow, AuthenticationAnswerCancel, AuthenticationAnswerDeny});

  Read allowed = readWithPresence("svc", "Authenticate to access secure apps.");
  EXPECT_EQ(allowed.data, bytes("secret keys"));
  EXPECT_FALSE(allowed.onMainThread);
  EXPECT_NE(allowed.thread, std::this_thread::get_id());

  EXPECT_EQ(readWithPresence("svc").data, std::nullopt);
  EXPECT_EQ(linesContaining("[Zephra:Error] Unable to retrieve keychain item with service svc, account acct, result=-128"), 1u);
  EXPECT_EQ(readWithPresence("svc").data, std::nullopt);
  EXPECT_EQ(linesContaining("result=-25293"), 1u);
  EXPECT_EQ(auth.prompts().front(), "Authenticate to access secure apps.");

  Read missing = readWithPresence("missing");
  EXPECT_EQ(missing.data, std::nullopt);
  EXPECT_FALSE(missing.onMainThread);
  EXPECT_EQ(linesContaining("Unable to retrieve keychain item with service missing, account acct, result=-25300"), 1u);
  // Three prompts for four reads: the missing item failed before the user was asked.
  EXPECT_EQ(auth.prompts().size(), 3u);
}

TEST_F(NSDataKeychainTest, ReadWithoutPresenceCompletesBeforeReturning) {
  nvzpStoreInKeychainWithServiceAccountAccessibility(bytes("secret"), "svc", "acct", kSecAttrAccessibleAlways);
  // The outer optional tells whether the completion ran, the inner one what it delivered.
  std::optional<std::optional<Data>> got;
  std::thread::id thread;
  nvzpDataFromKeychainWithServiceAccount("svc", "acct", false, "unused", [&](std::optional<Data> d) {
    got = std::move(d);
    thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes("secret"));
  EXPECT_EQ(thread, std::this_thread::get_id());
  nvzpDataFromKeychainWithServiceAccount("none", "acct", false, "unused", [&](std::optional<Data> d) { got = d; });
  // The earlier value would still be here had the completion not run, so this also shows that it
  // was called.
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace zephra
