// The library's whole story on one simulated device, read top to bottom: a host app creates and
// starts the library; the library checks in with the management client and receives its
// policies; a page of the company's intranet comes through the tunnel gateway to a URL session
// the host made its own way, and a client certificate goes to the server its rule names; a
// secret copied in this app is pasted in a second managed app while the pasteboard shows only
// ciphertext; the secret is kept in an encrypted file; the app locks after inactivity and is
// unlocked by the next check-in; and finally the app is retired.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "NSData+Base64.h"
#include "ZPActivityLogger.h"
#include "ZPAppInterfaceBus.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZephraUIApplication.h"
#include "Zephra_impl.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/uikit/ProcessTerminator.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLSession.h"
#include "platform/urlloading/URLSessionConfiguration.h"
#include "securedata/NSData+ZPSecureFile.h"
#include "securedata/ZPSecureCopyItem.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "testing/ManagementClient.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/ClientCertificateServer.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::SystemLog;
using testing_support::ClientCertificateServer;
using testing_support::GatewayServer;
using testing_support::ManagementClient;
using testing_support::OriginServer;
using testing_support::TestPKI;

constexpr const char* kViewerApp = "com.example.viewer";
constexpr uint8_t kViewerKeySeed = 0x42;
constexpr const char* kSecret = "launch code 7-4-1-9";
constexpr double kInactivityLimit = 600;

bool contains(const Data& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The host's library delegate: what it is told, in order.
class Host : public ZephraDelegate {
 public:
  std::vector<std::string> journal;
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<Zephra>&) override { journal.push_back("ready"); }
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState s, const std::string&) override {
    journal.push_back("auth " + std::to_string(s));
  }
};

// One data task of a host's session, run to its end with a completion handler, which the session
// calls on its own delegate queue.
struct Load {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::optional<Data> body;
  std::shared_ptr<platform::URLResponse> response;
  std::optional<platform::Error> error;

  static std::shared_ptr<Load> run(platform::URLSession& session, const platform::URL& url) {
    auto load = std::make_shared<Load>();
    session
        .dataTaskWithURL(url,
                         [load](std::optional<Data> data, std::shared_ptr<platform::URLResponse> response,
                                std::optional<platform::Error> error) {
                           std::scoped_lock lock(load->mutex);
                           load->body = std::move(data);
                           load->response = std::move(response);
                           load->error = std::move(error);
                           load->done = true;
                           load->ended.notify_all();
                         })
        ->resume();
    // The main run loop keeps turning meanwhile: the library posts work to it.
    EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] {
      std::scoped_lock lock(load->mutex);
      return load->done;
    }, 30)) << url.absoluteString();
    return load;
  }
  int status() {
    std::scoped_lock lock(mutex);
    auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    return http ? static_cast<int>(http->statusCode()) : 0;
  }
  std::string text() {
    std::scoped_lock lock(mutex);
    return body ? std::string(body->begin(), body->end()) : std::string();
  }
};

class WholeStory : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    platform::ProcessTerminator::setActionForTesting([](int) {});
    ZephraRoot::initialize();
    // The URL-loading components fill the core's hooks at load time; an earlier test in this
    // process may have cleared them, so they are filled again the same way, and put back after.
    savedSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    ZPURLProtocolHelper::installCoreSeams();
    ZPCertTools::installCoreSeams();
    installTunnelingCoreSeams();
    installSessionHooksCoreSeams();
    // The device trusts the company's certificate authority, as a device profile would make it.
    platform::security::DeviceTrustStore::current().add(TestPKI::root().certificate());
  }
  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    ZPAppInterfaceBus::sharedInstance()->setActivityDelegate(nullptr);
    drain();
    DeviceTest::TearDown();
    ZPCoreSeams::install(savedSeams_);
  }

  static void becomeApp(const std::string& bundleId, const Data& ak, const Data& sk) {
    platform::device::Device::current().setMainBundleIdentifier(bundleId);
    auto keymaster = ZPKeymaster::sharedInstance();
    keymaster->lock();
    keymaster->unlockWithAKSK(ak, sk);
  }

  ZPCoreSeams savedSeams_;
};

TEST_F(WholeStory, FromFirstStartToRetirement) {
  // ---- The device. The management client is installed and holds this app's keys; the company
  // runs an intranet behind a tunnel gateway, and a server that wants a client certificate.
  const Data ak(32, 0xA1), sk(32, 0x5B), activityKey(32, 0x3C);
  const Data viewerAK(32, kViewerKeySeed), viewerSK(32, kViewerKeySeed + 1);
  const auto& identity = TestPKI::deviceIdentity();

  auto client = ManagementClient::install();
  OriginServer wiki({.hostName = "wiki.corp.test"});
  GatewayServer::Options gatewayOptions;
  gatewayOptions.clientCertificate = GatewayServer::ClientCertificate::Required;
  GatewayServer gateway(gatewayOptions);
  gateway.route("intranet", "wiki.corp.test");
  ClientCertificateServer payroll(ClientCertificateServer::ClientCertificate::Required, "payroll.intranet.test");
  // Another server that would take a certificate if one were offered: no rule names it.
  OriginServer::Options otherOptions;
  otherOptions.hostName = "other.intranet.test";
  otherOptions.tls = testing_support::TLSIdentity::fromTestCertificate(TestPKI::origin("other.intranet.test"));
  otherOptions.clientCertificate = OriginServer::ClientCertificate::Optional;
  OriginServer other(otherOptions);

  // The viewer, a second managed app, has a secure-pasteboard key of its own, which the
  // management service puts into the clipboard policy; it derives from that app's app key.
  ZPKeymaster::sharedInstance()->unlockWithAKSK(viewerAK, viewerSK);
  const auto viewerPasteboardKey = securePasteboardKeyForApp(kViewerApp);
  ZPKeymaster::sharedInstance()->lock();
  ASSERT_TRUE(viewerPasteboardKey);

  // ---- The policies the service has for this app.
  // Authorized, checking in every four hours; a passcode after ten minutes of inactivity (the activity record is shared
  // with the client under its own key); copy and paste only among managed apps.
  auto auth = PBZPAuthPolicy::builder()
                  ->setPolicyType(PBZPAuthAuthorized)
                  .setAuthMessage("Welcome")
                  .setCheckinIntervalSecs(4 * 3600)
                  .setLastSuccessfulCheckinSse(static_cast<uint64_t>(platform::Clock::now()))
                  .build();
  auto passcode = PBZPPasscodePolicy::builder()
                      ->setRequired(PBZPPasscodeRequired)
                      .setInactivityTimeoutSecs(static_cast<int32_t>(kInactivityLimit))
                      .setActivityPasteboardName("com.example.activity")
                      .setActivityPasteboardKey(activityKey)
                      .build();
  auto clipboard = PBZPClipboardPolicy::builder();
  clipboard->setPolicyType(PBZPClipboardWhitelist)
      .setSecurePasteboardKeys(*platform::PropertyListSerialization::dataWithPropertyList(
          PropertyList(PropertyList::Dictionary{{kViewerApp, PropertyList(*viewerPasteboardKey)}}),
          platform::PropertyListBinaryFormat_v1_0));
  // Tunnelling: every host under corp.test goes through the gateway, which is pinned to its own
  // certificate and asks for the tunnel's client identity.
  tunnel_test::Policy tunnel;
  tunnel.rules = {{"*.corp.test"}};
  tunnel.wardens = {tunnel_test::Warden{}};
  tunnel.clientCert = identity.pkcs12;
  tunnel.clientCertPassword = identity.passphrase;
  // The app configuration: a client certificate for the payroll server, and the most detailed
  // log level for a day, written to a file too (the log is checked for secrets at the end).
  const PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", PropertyList(nvzpBase64Encode(identity.pkcs12))},
                                          {"NV_ZP_CLIENT_CERT_1_RULE", PropertyList("payroll.intranet.test")},
                                          {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", PropertyList(identity.passphrase)},
                                          {"NV_ZP_LOG_LEVEL", PropertyList("Debug")},
                                          {"NV_ZP_LOG_LEVEL_EXPIRATION", PropertyList::date(platform::Clock::now() + 86400)},
                                          {"NV_ZP_ENABLE_LOGGING_TO_FILE", PropertyList("yes")},
                                          {"serverURL", PropertyList("https://wiki.corp.test")}};
  auto appConfig = PBZPAppConfigPolicy::builder()
                       ->setConfiguration(*platform::PropertyListSerialization::dataWithPropertyList(
                           PropertyList(settings), platform::PropertyListBinaryFormat_v1_0))
                       .build();
  PropertyList::Dictionary blob;
  for (const auto& e : {checkin_test::envelope(103, "auth-1", auth), checkin_test::envelope(106, "passcode-1", passcode),
                        checkin_test::envelope(101, "clipboard-1", clipboard->build()), tunnel.envelope("tunnel-1"),
                        checkin_test::envelope(105, "app-config-1", appConfig)}) {
    blob.emplace(std::to_string(e->typeId()), PropertyList(e->data()));
  }
  client->setKeys(ak, sk);
  client->setFirstUnlockKey(Data(32, 0xF4));
  client->setConfigurations(*platform::PropertyListSerialization::dataWithPropertyList(
      PropertyList(std::move(blob)), platform::PropertyListBinaryFormat_v1_0));
  client->setActivityRecord(platform::Clock::now() - 30, false, activityKey);

  // ---- The host app launches, with the library's application class, and starts the library.
  checkin_test::installMainAppBundle(kMainBundleId);
  auto app = platform::UIApplication::makeApplication<ZephraUIApplication>(kMainBundleId);
  app->launchWithOptions();
  auto host = std::make_shared<Host>();
  Zephra::initWithDelegate(host);
  auto zephra = Zephra::sharedInstance();
  ASSERT_NE(zephra, nullptr);
  zephra->startWithLaunchOptions({});
  EXPECT_FALSE(Zephra_impl::sharedInstance()->isReady()) << "nothing is known before the first check-in";

  // ---- Check-in. With no check-in on record the start checks in at once: the library sends
  // its public key to the client through the client's URL scheme; the client answers through
  // the app's scheme with the keys and the policies, sealed under the key both sides derived.
  drain();
  ASSERT_EQ(client->checkIns().size(), 1u);
  EXPECT_EQ(client->checkIns()[0].firstTimeCheckin, "yes");
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked()) << "the answer brought the app keys";
  EXPECT_EQ(host->journal.front(), "ready");
  EXPECT_EQ(zephra->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(zephra->pasteboardPolicy(), ZPPASTEBOARDPOLICY_WHITELIST);
  EXPECT_EQ(ZPCertTools::sharedInstance()->certRules()->size(), 1u);
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_DEBUG));

  // ---- An intranet page. The host makes a session from its own default configuration; the
  // library's hooks listed its protocols in that configuration and wrapped the session's
  // delegate, so the tunnelling protocol takes the request for the intranet host and sends it
  // to the gateway, which presents its pinned certificate, asks for the tunnel's identity and
  // forwards the request to the intranet server.
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  EXPECT_EQ(configuration->protocolClasses(), ZPLibraryURLProtocolClasses());
  auto session = platform::URLSession::sessionWithConfiguration(configuration);
  auto page = Load::run(*session, *platform::URL::URLWithString("http://wiki.corp.test/echo?page=home"));
  EXPECT_FALSE(page->error);
  EXPECT_EQ(page->status(), 200);
  ASSERT_NE(page->response, nullptr);
  EXPECT_EQ(page->response->url().absoluteString(), "http://wiki.corp.test/echo?page=home")
      << "the host sees its own URL, not the gateway's";
  auto echo = OriginServer::parseEcho(page->body.value_or(Data{}));
  EXPECT_EQ(echo["path"], "/echo");
  EXPECT_EQ(echo["query"], "page=home");
  auto records = gateway.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header(GatewayServer::kOriginalURLHeader), "http://wiki.corp.test/echo?page=home");
  EXPECT_EQ(records[0].header(GatewayServer::kServiceNameHeader), "intranet");
  EXPECT_EQ(records[0].clientCommonName, identity.leaf.name) << "the tunnel's identity went to the gateway";

  // The payroll server is reached directly (no tunnel rule covers it). It asks for a client
  // certificate, and gets the one whose rule names it; the gateway never sees the request. The
  // other server asks as well, and gets nothing: no rule names it.
  auto payslip = Load::run(*session, payroll.url("/client-subject"));
  EXPECT_FALSE(payslip->error);
  EXPECT_NE(payslip->text().find("CN=" + identity.leaf.name), std::string::npos) << payslip->text();
  auto elsewhere = Load::run(*session, other.url("/client-subject"));
  EXPECT_FALSE(elsewhere->error);
  EXPECT_EQ(elsewhere->text(), "none");
  EXPECT_EQ(gateway.recordCount(), 1u);

  // ---- Copy here, paste in another managed app. The general pasteboard's writers are
  // exchanged: under the clipboard policy a copy becomes one sealed item whose key is wrapped
  // for this app and for each app the policy names.
  auto pasteboard = platform::UIPasteboard::generalPasteboard();
  pasteboard->setString(std::string(kSecret));
  auto real = ZPUIPasteboardProxy::proxyForGeneralPasteboard();
  EXPECT_EQ(real->pasteboardTypes(), std::vector<std::string>{kZPSecureCopyPasteboardType});
  for (const auto& item : real->items()) {
    for (const auto& [type, value] : item) {
      ASSERT_TRUE(value.isData()) << type;
      EXPECT_FALSE(contains(*value.asData(), kSecret)) << "the pasteboard holds no clear text";
    }
  }
  EXPECT_EQ(pasteboard->string(), kSecret) << "this app reads its own copy back";
  // The viewer runs on the same device with its own app keys, and pastes.
  becomeApp(kViewerApp, viewerAK, viewerSK);
  EXPECT_EQ(pasteboard->string(), kSecret);
  // An app the policy does not name finds only the sealed item.
  becomeApp("com.example.stranger", Data(32, 0x63), Data(32, 0x64));
  EXPECT_EQ(pasteboard->string(), std::nullopt);
  becomeApp(kMainBundleId, ak, sk);

  // ---- The secret in an encrypted file. The file layer takes its keys from the key master:
  // what lands on disk is ciphertext, and it reads back while the app is unlocked.
  const auto path = (platform::device::Device::current().documentsDirectory(kMainBundleId) / "secret.dat").string();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(NSData::writeToSecureFile(platform::dataFromString(kSecret), path, true));
  {
    std::ifstream in(path, std::ios::binary);
    const Data onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(onDisk.empty());
    EXPECT_FALSE(contains(onDisk, kSecret));
  }
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path), platform::dataFromString(kSecret));

  // ---- Inactivity. Nobody touches the app; the activity logger's timer runs on the device's
  // virtual clock. At the limit the library locks its keys and checks in without them, so that
  // the user authenticates in the client. Until the client answers, the file stays closed.
  client->setAutoAnswer(false);
  const std::size_t checkInsBefore = client->checkIns().size();
  ASSERT_EQ(ZPActivityLogger::sharedInstance()->maxInactivityDuration(), kInactivityLimit);
  platform::RunLoop::main().runFor(kInactivityLimit + 1);
  drain();
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  ASSERT_EQ(client->checkIns().size(), checkInsBefore + 1);
  EXPECT_EQ(client->checkIns().back().hasEncryptionKeys, "no");
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path), std::nullopt);
  // The user authenticated in the client, which answers with the keys: the file opens again.
  ASSERT_TRUE(client->answerLastCheckIn());
  drain();
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path), platform::dataFromString(kSecret));

  // ---- Retirement. The auth policy becomes retired, and with it the keys are locked and
  // taken out of the keychain, and the log files go: the encrypted file and the copied item can
  // no longer be opened by this app, and the next start checks in as a first-time app.
  const auto logFile = ZPLog::sharedInstance()->zpLogFilePath();
  ASSERT_TRUE(logFile && std::filesystem::exists(*logFile)) << "the app configuration turned file logging on";
  zephra->retire();
  drain();
  EXPECT_EQ(zephra->authState(), ZPAUTHSTATE_RETIRED);
  EXPECT_EQ(zephra->authMessage(), "The app has deleted your secure data.");
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->hasSecureServicesKeysInKeychain());
  EXPECT_FALSE(std::filesystem::exists(*logFile));
  EXPECT_FALSE(ZPLog::isLoggingToFileEnabled());
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path), std::nullopt);
  EXPECT_NE(pasteboard->string(), kSecret);
  EXPECT_TRUE(Zephra_impl::sharedInstance()->firstTimeCheckin());

  // Through all of it, not one log line carried the secret or the certificates' pass phrase.
  for (const auto& line : SystemLog::capturedLines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(identity.passphrase), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zephra
