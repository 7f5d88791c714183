// The management-client stand-in, over OpenSSL directly.
#include "testing/ManagementClient.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "platform/device/Device.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UIPasteboard.h"

namespace testing_support {
namespace {

// Turns incoming check-in URLs into records and answers them with a callback URL full of sealed
// values. The delegate method parses and stores each check-in; the answer, queued on the main
// queue or requested by the test, works from the newest record and derives a new bus key. That key
// is kept per source app, because it later opens the reports in that app's next check-in and on
// the pasteboards. The encoding, sealing and key functions are static and share no state.
constexpr const char* kConfigurationsTypePrefix = "com.norvale.zephra.configurations.";
constexpr const char* kReportsTypePrefix = "com.norvale.zephra.Reports.";

// Keeps order and duplicates and does no percent-decoding. "a=1&b&c=x=" gives (a, 1), (b, empty)
// and (c, "x="). An empty query gives one pair of empty strings.
std::vector<std::pair<std::string, std::string>> splitQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(piece, "");
    } else {
      // Splitting at the first '=' only keeps the '=' padding of base64 values in the value.
      out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The first match wins. A missing key and an empty value both give "", so callers that must tell
// them apart ask has() first.
std::string find(const std::vector<std::pair<std::string, std::string>>& q, const std::string& key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

bool has(const std::vector<std::pair<std::string, std::string>>& q, const std::string& key) {
  for (const auto& [k, v] : q) {
    if (k == key) return true;
  }
  return false;
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

}  // namespace

std::shared_ptr<ManagementClient> ManagementClient::install(const std::string& bundleId) {
  auto& device = platform::device::Device::current();
  device.installApp(platform::device::AppInfo{bundleId, "Management Client", {"zephra"}});
  // Shared ownership is required: handleCheckIn() calls weak_from_this() to queue its answer.
  auto client = std::make_shared<ManagementClient>(bundleId);
  client->app_ = platform::UIApplication::makeApplication(bundleId);
  client->app_->setDelegate(client);
  client->app_->launchWithOptions({}, /*inBackground=*/true);
  return client;
}

ManagementClient::ManagementClient(std::string bundleId) : bundleId_(std::move(bundleId)) {}

// Only the registrations go; recorded check-ins, bus keys and the last answer stay readable on
// this object.
void ManagementClient::uninstall() {
  platform::device::Device::current().uninstallApp(bundleId_);
  platform::UIApplication::unregisterApplication(bundleId_);
}

void ManagementClient::setKeys(Data ak, Data sk) {
  ak_ = std::move(ak);
  sk_ = std::move(sk);
}
void ManagementClient::setFirstUnlockKey(Data fk) { fk_ = std::move(fk); }
void ManagementClient::setConfigurations(Data blob) { configurations_ = std::move(blob); }
void ManagementClient::setActivityRecord(double lastActivityClockTime, bool userLoggedOut, Data activityKey) {
  activity_ = Activity{lastActivityClockTime, userLoggedOut, std::move(activityKey)};
}

bool ManagementClient::respondsToSelector(std::string_view selector) const {
  return selector == "application:openURL:options:";
}

bool ManagementClient::applicationOpenURLOptions(platform::UIApplication&, const platform::URL& url,
                                                 const platform::UIApplicationOpenURLOptions& options) {
  // Stays empty when the option is absent or does not hold a std::string. The value matters later:
  // it is the key into busKeys_ and part of the answer's scheme.
  std::string source;
  if (auto it = options.find(platform::UIApplicationOpenURLOptionsSourceApplicationKey); it != options.end()) {
    if (const auto* s = std::any_cast<std::string>(&it->second)) source = *s;
  }
  if (url.scheme() != "zephra") return false;
  if (url.path() == "/checkIn") {
    handleCheckIn(url, source);
    return true;
  }
  if (url.path() == "/showMessage") {
    handleShowMessage(url);
    return true;
  }
  return false;
}

void ManagementClient::handleCheckIn(const platform::URL& url, const std::string& source) {
  CheckIn c;
  c.url = url;
  c.sourceBundleIdentifier = source;
  c.query = splitQuery(url.query().value_or(""));
  c.appPubKey = unbase64(find(c.query, "appPubKey"));
  c.salt = unbase64(find(c.query, "bks"));
  c.appName = text(unbase64(find(c.query, "appName")));
  c.appVersion = text(unbase64(find(c.query, "appVersion")));
  c.appShortVersion = text(unbase64(find(c.query, "appShortVersion")));
  c.libVersion = find(c.query, "libVersion");
  c.wrapperVersion = find(c.query, "wrapperVersion");
  c.waiting = find(c.query, "waiting");
  c.firstTimeCheckin = find(c.query, "firstTimeCheckin");
  c.hasEncryptionKeys = find(c.query, "hasEncryptionKeys");
  // Guarded by has() so that an absent parameter stays unset, while one that is present but
  // undecodable becomes an empty Data.
  if (has(c.query, "rpt")) c.rpt = unbase64(find(c.query, "rpt"));
  if (has(c.query, "lat")) c.lat = unbase64(find(c.query, "lat"));
  if (has(c.query, "appIcon")) c.appIcon = unbase64(find(c.query, "appIcon"));
  // Must run before this check-in is answered, because the answer replaces the app's entry in
  // busKeys_. At an app's first check-in there is no entry, so openedReports stays unset.
  if (c.rpt) {
    if (auto it = busKeys_.find(source); it != busKeys_.end()) c.openedReports = open(*c.rpt, it->second);
  }
  checkIns_.push_back(std::move(c));
  if (autoAnswer_) {
    // The queued block holds only a weak pointer, so it does not keep the client alive and does
    // nothing if the client is gone by then.
    std::weak_ptr<ManagementClient> weak = weak_from_this();
    platform::dispatch::mainAsync([weak] {
      if (auto self = weak.lock()) self->answerLastCheckIn();
    });
  }
}

void ManagementClient::handleShowMessage(const platform::URL& url) {
  auto q = splitQuery(url.query().value_or(""));
  shownMessages_.emplace_back(text(unbase64(find(q, "message"))), text(unbase64(find(q, "appName"))));
}

// Also returns false when no bus key can be derived or the answer does not parse as a URL;
// otherwise the result is that of openURL(). Calling it again answers the same check-in with a new
// key pair and bus key.
bool ManagementClient::answerLastCheckIn() {
  if (checkIns_.empty()) return false;
  const CheckIn& c = checkIns_.back();
  KeyPair own = generateKeyPair();
  auto busKey = deriveBusKey(own, c.appPubKey, c.salt);
  if (!busKey) return false;
  // Stored before the wrong-key switch is looked at, so busKeyFor() reports the properly derived
  // key even when the values are sealed under a random one.
  busKeys_[c.sourceBundleIdentifier] = *busKey;
  Data sealKey = *busKey;
  // The flag is not cleared here: it affects each answer until the setter turns it off. The
  // activity record is untouched, since it has its own key.
  if (sealUnderWrongKey_) {
    sealKey.assign(32, 0);
    RAND_bytes(sealKey.data(), 32);
  }

  std::string answer = "zp" + c.sourceBundleIdentifier + ":///appConfigurationsUpdated?clientPubKey=" + base64(own.publicKey);
  if (ak_ && sk_) {
    answer += "&ak=" + base64(*seal(*ak_, sealKey));
    answer += "&sk=" + base64(*seal(*sk_, sealKey));
  }
  if (fk_) answer += "&fk=" + base64(*seal(*fk_, sealKey));
  if (configurations_) {
    auto sealed = seal(*configurations_, sealKey);
    answer += "&cfg=" + base64(*sealed);
    if (leaveConfigurationsOnPasteboards_) {
      const std::string type = kConfigurationsTypePrefix + c.sourceBundleIdentifier;
      for (const char* name : {platform::UIPasteboardNameFind, platform::UIPasteboardNameGeneral}) {
        auto pb = platform::UIPasteboard::pasteboardWithNameCreate(name, false);
        if (!pb) continue;
        // setItems() is given the whole list, so the present items are read first and carried
        // over. An item that already has this type is replaced in its place, which keeps repeated
        // answers from piling up copies.
        auto items = pb->items();
        platform::UIPasteboardItem item{{type, platform::UIPasteboardValue(*sealed)}};
        bool replaced = false;
        for (auto& existing : items) {
          if (existing.count(type) != 0) {
            existing = item;
            replaced = true;
            break;
          }
        }
        if (!replaced) items.push_back(item);
        pb->setItems(items);
      }
    }
  }
  if (activity_) {
    auto plist = platform::PropertyList::dictionary({{"lastActivityClockTime", platform::PropertyList::date(activity_->clock)},
                                                     {"userLoggedOut", platform::PropertyList(activity_->loggedOut)}});
    auto bytes = platform::PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListBinaryFormat_v1_0);
    // Sealed under the activity key and not the bus key, so it can be opened without this
    // exchange's key.
    if (bytes) answer += "&lat=" + base64(*seal(*bytes, activity_->key));
  }
  // Recorded before parsing and opening, so a test can inspect the text even when either of those
  // fails.
  lastAnswer_ = answer;
  auto url = platform::URL::URLWithString(answer);
  if (!url) return false;
  return app_->openURL(*url);
}

std::optional<Data> ManagementClient::busKeyFor(const std::string& bundleId) const {
  auto it = busKeys_.find(bundleId);
  if (it == busKeys_.end()) return std::nullopt;
  return it->second;
}

// Needs an earlier answer to this app, since the key comes from busKeys_. The first pasteboard
// with a matching item decides: if that item does not open, the result is empty and the next
// pasteboard is not tried.
std::optional<Data> ManagementClient::readReportsItem(const std::string& bundleId) const {
  auto key = busKeyFor(bundleId);
  if (!key) return std::nullopt;
  const std::string type = kReportsTypePrefix + bundleId;
  for (const char* name : {platform::UIPasteboardNameFind, platform::UIPasteboardNameGeneral}) {
    auto pb = platform::UIPasteboard::pasteboardWithNameCreate(name, false);
    if (!pb) continue;
    auto list = pb->dataForPasteboardTypeInItemSet(type, std::nullopt);
    if (list && !list->empty()) return open(list->front(), *key);
  }
  return std::nullopt;
}

// ---- formats ----

std::string ManagementClient::base64(const Data& d) {
  // Four characters for every started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((d.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d.data(), static_cast<int>(d.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Empty input, a length that is not a multiple of 4 and invalid characters all give an empty
// result.
Data ManagementClient::unbase64(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return {};
  Data out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TWE=" decodes
  // to n = 3, has one '=', and leaves 2 bytes.
  std::size_t pad = 0;
  if (s.size() >= 1 && s[s.size() - 1] == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The layout is a 32-byte random IV, the 16-byte GCM tag, then the ciphertext, so 5 plain bytes
// become 53. Gives nothing for an empty plaintext or a key that is not 32 bytes.
std::optional<Data> ManagementClient::seal(const Data& plain, const Data& key) {
  if (key.size() != 32 || plain.empty()) return std::nullopt;
  Data out(48 + plain.size());
  RAND_bytes(out.data(), 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order matters: the IV length is set before the IV is supplied, because GCM defaults to 12
  // bytes, and the tag can be read only after the final call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 48, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 48 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 32) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Reverses seal(). The minimum of 49 is the 48 bytes of IV and tag plus one byte of ciphertext,
// matching seal()'s refusal of empty input.
std::optional<Data> ManagementClient::open(const Data& sealed, const Data& key) {
  if (key.size() != 32 || sealed.size() < 49) return std::nullopt;
  Data out(sealed.size() - 48);
  Data tag(sealed.begin() + 32, sealed.begin() + 48);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The final call checks the tag, which must be set before it. A wrong key or altered bytes fail
  // there, and the decrypted output is dropped.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data() + 48, static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// On failure the private key handle stays null, which deriveBusKey() turns into an empty result.
ManagementClient::KeyPair ManagementClient::generateKeyPair() {
  KeyPair kp;
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return kp;
  kp.privateKey = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  // Set before the export below, so that the point comes out in its 33-byte compressed form and
  // not the 65-byte uncompressed one.
  EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  std::size_t len = 0;
  // With no buffer, this call only reports the length needed; the second call fills the buffer.
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  kp.publicKey.resize(len);
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, kp.publicKey.data(), len, &len);
  kp.publicKey.resize(len);
  return kp;
}

// Either side gets the same key from its own private key, the other's public key and the shared
// salt, because ECDH yields the same secret both ways.
std::optional<Data> ManagementClient::deriveBusKey(const KeyPair& own, const Data& peerPublicKey, const Data& salt) {
  if (!own.privateKey || peerPublicKey.empty() || salt.empty()) return std::nullopt;
  OSSL_PARAM params[3];
  char group[] = "prime256v1";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peerPublicKey.data()),
                                                peerPublicKey.size());
  params[2] = OSSL_PARAM_construct_end();
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  // Building the peer key fails for bytes that are not a valid P-256 point, which ends the
  // derivation with an empty result.
  bool ok = fctx != nullptr && EVP_PKEY_fromdata_init(fctx) == 1 &&
            EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(fctx);
  if (!ok) return std::nullopt;
  Data secret(32);
  std::size_t secretLen = secret.size();
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(own.privateKey.get()), nullptr);
  ok = dctx != nullptr && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
       EVP_PKEY_derive(dctx, secret.data(), &secretLen) == 1 && secretLen == 32;
  // Both are released before the result is checked, so the failure path frees them too.
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  if (!ok) return std::nullopt;
  Data key(32);
  // The raw ECDH secret serves as the password. Salt, iteration count and output length must match
  // the app's side, or the two keys differ. SHA-1 yields 20 bytes a block, so 32 bytes take two
  // blocks with the second cut to 12.
  ok = PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()),
                              salt.data(), static_cast<int>(salt.size()), 1, static_cast<int>(key.size()),
                              key.data()) == 1;
  if (!ok) return std::nullopt;
  return key;
}

}  // namespace testing_support
