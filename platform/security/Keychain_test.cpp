// The keychain: status codes, persistence, protection classes and user presence.
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/security/DeviceAuthentication.h"
#include "testing/device/DeviceFixture.h"

namespace platform::security {
namespace {

// Exercises the keychain through its public calls and checks their status codes, steering owner
// presence, passcode and lock state through the device authenticator. Small builders make queries
// and items that share one account name, and a checked read compares the status before handing
// back the bytes. Most tests use the current keychain; the reopen and crash tests build their own
// on a folder, because they need a second instance over the same files. Authenticator state
// carries from step to step within a test, so the order of the steps matters.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// The default account is the one that item() sets, so q("svc") finds item("svc", ...). A second
// name is needed only for an item whose account was changed after it was built.
KeychainQuery q(const std::string& service, const std::string& account = "acct") {
  KeychainQuery query;
  query.service = service;
  query.account = account;
  return query;
}

KeychainItem item(const std::string& service, std::string_view value,
                  SecAttrAccessible accessible = kSecAttrAccessibleAlways, SecAccessControlRef access = nullptr) {
  KeychainItem it;
  it.service = service;
  it.account = "acct";
  it.value = bytes(value);
  it.accessible = accessible;
  it.accessControl = std::move(access);
  return it;
}

// No error is asked for, so a refused class shows only as an empty reference. Pass a class that
// may carry presence; kSecAttrAccessibleAlways may not.
SecAccessControlRef presence(SecAttrAccessible protection = kSecAttrAccessibleWhenUnlockedThisDeviceOnly) {
  return SecAccessControlCreateWithFlags(protection, kSecAccessControlUserPresence, nullptr);
}

class KeychainTest : public testing_support::DeviceTest {
 protected:
  Keychain& keychain() { return Keychain::current(); }
  DeviceAuthentication& auth() { return DeviceAuthentication::current(); }
  // A wrong status is recorded but does not stop the test. `out` starts empty, and callers that
  // expect a failure ignore it.
  Data read(const KeychainQuery& query, OSStatus expected = errSecSuccess) {
    Data out;
    EXPECT_EQ(keychain().copyData(query, &out), expected) << query.service;
    return out;
  }
};

TEST_F(KeychainTest, AddReadUpdateRemoveWithTheRealStatusCodes) {
  EXPECT_EQ(keychain().add(item("svc", "one")), errSecSuccess);
  EXPECT_EQ(keychain().add(item("svc", "two")), errSecDuplicateItem);
  EXPECT_EQ(read(q("svc")), bytes("one"));
  // Only the value speaks of another account: item() still sets "acct", so the pair ("svc",
  // "acct") is already taken.
  EXPECT_EQ(keychain().add(item("svc", "other account")), errSecDuplicateItem);
  KeychainItem second = item("svc", "b");
  second.account = "acct2";
  EXPECT_EQ(keychain().add(second), errSecSuccess) << "the pair is the identity, not the service";

  // Carries a value and a class but no access control, so the item changes class and still needs
  // no presence.
  KeychainItemUpdate change;
  change.value = bytes("three");
  change.accessible = kSecAttrAccessibleAfterFirstUnlock;
  EXPECT_EQ(keychain().update(q("svc"), change), errSecSuccess);
  EXPECT_EQ(read(q("svc")), bytes("three"));
  KeychainItemAttributes attrs;
  ASSERT_EQ(keychain().copyAttributes(q("svc"), &attrs), errSecSuccess);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleAfterFirstUnlock);
  EXPECT_FALSE(attrs.requiresUserPresence);
  // An update with an access control gives the item its class and its presence flags.
  KeychainItemUpdate guard;
  guard.value = bytes("four");
  guard.accessControl = presence();
  EXPECT_EQ(keychain().update(q("svc"), guard), errSecSuccess);
  ASSERT_EQ(keychain().copyAttributes(q("svc"), &attrs), errSecSuccess);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
  EXPECT_TRUE(attrs.requiresUserPresence);

  EXPECT_EQ(keychain().remove(q("svc")), errSecSuccess);
  EXPECT_EQ(keychain().remove(q("svc")), errSecItemNotFound);
  read(q("svc"), errSecItemNotFound);
  // With no attributes wanted, the status alone tells whether the item exists.
  EXPECT_EQ(keychain().copyAttributes(q("svc"), nullptr), errSecItemNotFound);
  EXPECT_EQ(keychain().update(q("svc"), change), errSecItemNotFound);
  EXPECT_EQ(read(q("svc", "acct2")), bytes("b"));

  // An empty value is a stored item, not a missing one: the read succeeds and gives no bytes.
  EXPECT_EQ(keychain().add(item("empty", "")), errSecSuccess);
  EXPECT_EQ(read(q("empty")), Data());
  EXPECT_EQ(keychain().add(item("bad", "x", static_cast<SecAttrAccessible>(99))), errSecParam);
}

TEST_F(KeychainTest, ServiceAndAccountAreDataNotSql) {
  const std::string hostile = "x'); DROP TABLE genp; --";
  EXPECT_EQ(keychain().add(item(hostile, "v")), errSecSuccess);
  EXPECT_EQ(keychain().add(item("plain", "w")), errSecSuccess);
  EXPECT_EQ(read(q(hostile)), bytes("v"));
  // Two items show that the quote in the first name stayed text and the table is still there. The
  // count relies on the test starting with an empty keychain.
  EXPECT_EQ(keychain().allItems().size(), 2u);
}

TEST_F(KeychainTest, ItemsSurviveAReopenAndAreNotStoredInTheClear) {
  const auto folder = root_ / "kc";
  {
    // The inner scope destroys this keychain before the folder is opened again, so the value read
    // later must come from disk.
    Keychain first(folder, auth());
    ASSERT_EQ(first.add(item("persist", "secret-value-1234")), errSecSuccess);
    KeychainItem moved = item("other", "second-value");
    ASSERT_EQ(first.add(moved), errSecSuccess);
  }
  Keychain reopened(folder, auth());
  Data out;
  ASSERT_EQ(reopened.copyData(q("persist"), &out), errSecSuccess);
  EXPECT_EQ(out, bytes("secret-value-1234"));

  for (const char* name : {"keychain.db"}) {
    std::ifstream f(folder / name, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents.find("secret-value-1234"), std::string::npos) << name;
  }

  // A value copied onto another item does not open there: each is bound to its own pair.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "keychain.db").c_str(), &db), SQLITE_OK);
  // The row is changed through a separate connection while `reopened` is live, so the next read
  // has to take the value from the database and not from an earlier copy.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE genp SET value = (SELECT value FROM genp WHERE service = 'persist')"
                         " WHERE service = 'other'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(reopened.copyData(q("other"), &out), errSecDecode);
}

TEST_F(KeychainTest, ItemsSurviveACrashOfTheProcess) {
  const auto folder = root_ / "crash";
  auto& authentication = auth();
  // The block runs in a child process. abort() skips the destructor of `doomed`, so the item must
  // be on disk by the time add() returns. If add() fails, the child exits with 1, which does not
  // match SIGABRT, and the test fails here.
  EXPECT_EXIT(
      {
        Keychain doomed(folder, authentication);
        if (doomed.add(item("crash", "written before the crash")) == errSecSuccess) std::abort();
        std::exit(1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  Keychain after(folder, authentication);
  Data out;
  ASSERT_EQ(after.copyData(q("crash"), &out), errSecSuccess);
  EXPECT_EQ(out, bytes("written before the crash"));
}

TEST_F(KeychainTest, AccessControlCreation) {
  std::optional<Error> error;
  EXPECT_TRUE(SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                              kSecAccessControlUserPresence, &error));
  EXPECT_FALSE(error);
  // Plain integers let the table hold values outside the enums. The first two rows pair presence
  // with an always-readable class, the third has 0 as its class, and the last has a flag bit that
  // is not accepted.
  const std::pair<std::int32_t, std::uint32_t> refused[] = {
      {kSecAttrAccessibleAlways, kSecAccessControlUserPresence},
      {kSecAttrAccessibleAlwaysThisDeviceOnly, kSecAccessControlUserPresence},
      {0, kSecAccessControlUserPresence},
      {kSecAttrAccessibleWhenUnlocked, 1u << 20},
  };
  for (auto [protection, flags] : refused) {
    // Cleared for each row, so an error left by the row before cannot satisfy the check below.
    error.reset();
    EXPECT_FALSE(SecAccessControlCreateWithFlags(protection, flags, &error)) << protection;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(error->code, errSecParam);
  }
}

TEST_F(KeychainTest, UserPresenceReadsAskTheAuthenticator) {
  ASSERT_EQ(keychain().add(item("guarded", "keys", kSecAttrAccessibleAlways, presence())), errSecSuccess);
  KeychainItemAttributes attrs;
  ASSERT_EQ(keychain().copyAttributes(q("guarded"), &attrs), errSecSuccess);
  EXPECT_TRUE(attrs.requiresUserPresence);
  EXPECT_EQ(attrs.accessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly) << "the access control's class wins";
  EXPECT_TRUE(auth().prompts().empty()) << "attributes need no presence";

  // Answers are taken in order, one for each prompt: the three reads below get allow, deny and
  // cancel, which become success, errSecAuthFailed and errSecUserCanceled.
  auth().scriptAnswers({AuthenticationAnswerAllow, AuthenticationAnswerDeny, AuthenticationAnswerCancel});
  KeychainQuery prompted = q("guarded");
  prompted.operationPrompt = "Show me";
  EXPECT_EQ(read(prompted), bytes("keys"));
  read(prompted, errSecAuthFailed);
  read(prompted, errSecUserCanceled);
  EXPECT_EQ(auth().prompts(), (std::vector<std::string>{"Show me", "Show me", "Show me"}));

  KeychainQuery silent = q("guarded");
  silent.noAuthenticationUI = true;
  read(silent, errSecInteractionNotAllowed);
  read(q("missing"), errSecItemNotFound);
  EXPECT_EQ(auth().prompts().size(), 3u) << "no prompt for a refused or missing item";

  // The item outlives the passcode because its class is not the one tied to a passcode; only
  // proving presence becomes impossible until biometrics are enrolled.
  auth().setPasscodeSet(false);
  read(prompted, errSecAuthFailed) ;
  auth().setBiometryEnrolled(true);
  // The three scripted answers are used up, so this read relies on the authenticator allowing when
  // no answer is scripted.
  EXPECT_EQ(read(prompted), bytes("keys")) << "enrolled biometrics suffice";
}

TEST_F(KeychainTest, APromptDoesNotHoldUpOtherThreads) {
  ASSERT_EQ(keychain().add(item("guarded", "keys", kSecAttrAccessibleAlways, presence())), errSecSuccess);
  ASSERT_EQ(keychain().add(item("plain", "value")), errSecSuccess);
  // `prompted` tells the test that the reader has reached the prompt, and `answer` holds the
  // reader there. A second prompt would make set_value() throw, so the responder serves just one.
  std::promise<void> prompted;
  std::promise<AuthenticationAnswer> answer;
  auto answerFuture = answer.get_future().share();
  auth().setResponder([&](const std::string&) {
    prompted.set_value();
    return answerFuture.get();
  });
  // The async policy is needed: a deferred task would not start before reader.get(), and the wait
  // on `prompted` would never end.
  auto reader = std::async(std::launch::async, [&] {
    Data out;
    OSStatus s = keychain().copyData(q("guarded"), &out);
    return std::make_pair(s, out);
  });
  prompted.get_future().wait();
  // While the owner looks at the prompt, the keychain keeps working for everyone else.
  EXPECT_EQ(read(q("plain")), bytes("value"));
  EXPECT_EQ(keychain().add(item("during", "prompt")), errSecSuccess);
  // Must come before reader.get(), since the reader cannot finish until the responder returns this
  // answer.
  answer.set_value(AuthenticationAnswerAllow);
  auto [status, value] = reader.get();
  EXPECT_EQ(status, errSecSuccess);
  EXPECT_EQ(value, bytes("keys"));
  // The responder refers to this test's local promises and future, so it is removed before they
  // are destroyed.
  auth().setResponder(nullptr);
}

TEST_F(KeychainTest, PasscodeClassNeedsAPasscodeAndDiesWithIt) {
  auth().setPasscodeSet(false);
  // Without a passcode the add itself is refused, so the same item can be added below without a
  // duplicate error.
  EXPECT_EQ(keychain().add(item("probe", "\xdd\xcc\xbb\xaa", kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
                                presence(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly))),
            errSecAuthFailed);
  auth().setPasscodeSet(true);
  EXPECT_EQ(keychain().add(item("probe", "\xdd\xcc\xbb\xaa", kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
                                presence(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly))),
            errSecSuccess);
  EXPECT_EQ(keychain().add(item("keep", "v", kSecAttrAccessibleWhenUnlocked)), errSecSuccess);
  auth().setPasscodeSet(false);
  // Clearing the passcode removes the item instead of locking it: the status is
  // errSecItemNotFound, not errSecInteractionNotAllowed. The item of another class stays.
  EXPECT_EQ(keychain().copyAttributes(q("probe"), nullptr), errSecItemNotFound);
  EXPECT_EQ(read(q("keep")), bytes("v"));
}

TEST_F(KeychainTest, LockStateGuardsTheProtectionClasses) {
  ASSERT_EQ(keychain().add(item("unlocked", "a", kSecAttrAccessibleWhenUnlocked)), errSecSuccess);
  ASSERT_EQ(keychain().add(item("first", "b", kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)), errSecSuccess);
  ASSERT_EQ(keychain().add(item("always", "c", kSecAttrAccessibleAlways)), errSecSuccess);

  auth().setLocked(true);
  read(q("unlocked"), errSecInteractionNotAllowed);
  EXPECT_EQ(read(q("first")), bytes("b"));
  // The lock stops writes as well as reads in this class.
  EXPECT_EQ(keychain().add(item("new", "d", kSecAttrAccessibleWhenUnlocked)), errSecInteractionNotAllowed);

  // Locking alone left "first" readable, because the device had been unlocked since it started. A
  // reboot ends that, and the item stays closed until the next unlock.
  auth().reboot();
  read(q("first"), errSecInteractionNotAllowed);
  EXPECT_EQ(read(q("always")), bytes("c"));
  // One unlock opens both classes again; the refused reads did not harm the items.
  auth().setLocked(false);
  EXPECT_EQ(read(q("first")), bytes("b"));
  EXPECT_EQ(read(q("unlocked")), bytes("a"));
}

}  // namespace
}  // namespace platform::security
