// The test PKI, made with OpenSSL on first use and cached for the process.
#include "testing/pki/TestPKI.h"

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace testing_support {
namespace {

using platform::Data;

// Turns short descriptions into signed certificates and PKCS#12 containers and hands out
// references to the kept results. A getter of TestPKI names its item to cached(), which runs the
// item's recipe if nothing is kept under that name. A certificate's recipe fills a
// CertificateLayout for makeCertificate(); an identity's usually takes a device leaf and goes
// through identity() to makePkcs12(). Recipes call other getters for their issuers, so asking for
// one item also makes what it hangs from, under the same lock. Copies of an item share its OpenSSL
// objects through shared pointers.
constexpr time_t k2010 = 1262304000;
constexpr time_t k2020 = 1577836800;
constexpr time_t k2040 = 2208988800;
constexpr int kHugeIterations = (1 << 20) + 1;

[[noreturn]] void failed(const std::string& what) { throw std::runtime_error("test PKI: cannot " + what); }

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) failed("generate a key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Twelve random bytes become 24 hex digits, high half first: the byte 0xA7 gives 10 and 7, so
// "a7".
std::string randomPassphrase() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) failed("make a pass phrase");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// `write` must return 1 on success, as OpenSSL's PEM writers do. The text is copied out because
// the memory BIO frees its buffer on return.
template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) failed("write PEM");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

struct CertificateLayout {
  std::string commonName;
  std::shared_ptr<EVP_PKEY> key;             // the subject's key
  const TestCertificate* issuer = nullptr;   // null: self-signed
  time_t notBefore = k2020;
  time_t notAfter = k2040;
  std::vector<std::pair<int, std::string>> extensions;
};

TestCertificate makeCertificate(const CertificateLayout& layout) {
  std::shared_ptr<X509> x(X509_new(), X509_free);
  if (!x) failed("allocate a certificate");
  X509* c = x.get();
  X509_set_version(c, X509_VERSION_3);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) == nullptr)
    failed("make a serial number");
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zephra Test PKI"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(layout.commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate serves as its own, so its subject must already be filled in
  // when it is copied as the issuer name below.
  X509* issuer = layout.issuer != nullptr ? layout.issuer->x509.get() : c;
  EVP_PKEY* signer = layout.issuer != nullptr ? layout.issuer->key.get() : layout.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  ASN1_TIME_set(X509_getm_notBefore(c), layout.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(c), layout.notAfter);
  X509_set_pubkey(c, layout.key.get());

  // Order matters: "hash" digests the public key set above, and "keyid:always" copies the issuer's
  // subject key identifier and fails if there is none. A self-signed certificate is its own
  // issuer, so its identifier must be added first.
  std::vector<std::pair<int, std::string>> extensions = {{NID_subject_key_identifier, "hash"},
                                                         {NID_authority_key_identifier, "keyid:always"}};
  extensions.insert(extensions.end(), layout.extensions.begin(), layout.extensions.end());
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(c, ext, -1) != 1) failed("add extension " + value);
    X509_EXTENSION_free(ext);
  }
  // Signed last: the signature covers the names, dates, key and extensions, and a later change to
  // them would break it.
  if (X509_sign(c, signer, EVP_sha256()) <= 0) failed("sign " + layout.commonName);

  TestCertificate item;
  item.name = layout.commonName;
  unsigned char* der = nullptr;
  int n = i2d_X509(c, &der);
  if (n <= 0) failed("encode " + layout.commonName);
  item.der.assign(der, der + n);
  OPENSSL_free(der);
  item.certificatePem = pem([&](BIO* b) { return PEM_write_bio_X509(b, c); });
  item.keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, layout.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  item.x509 = std::move(x);
  item.key = layout.key;
  return item;
}

const std::vector<std::pair<int, std::string>> kCAExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};

std::vector<std::pair<int, std::string>> serverExtensions(const std::string& host) {
  return {{NID_basic_constraints, "critical,CA:FALSE"},
          {NID_key_usage, "critical,digitalSignature"},
          {NID_ext_key_usage, "serverAuth"},
          {NID_subject_alt_name, "DNS:" + host}};
}

const std::vector<std::pair<int, std::string>> kClientExtensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                                   {NID_key_usage, "critical,digitalSignature"},
                                                                   {NID_ext_key_usage, "clientAuth"}};

// Items are made under one lock, which an item being made takes again for what it is made from.
std::recursive_mutex& pkiMutex() {
  static std::recursive_mutex m;
  return m;
}

// Each T has its own map, so certificate and identity names cannot clash. `make` runs with the
// lock held and may come back here: deviceIdentity() asks for its leaf, which asks for the device
// CA. Map nodes stay put, so `slot` and the returned references survive those inserts. If `make`
// throws, the slot stays null and the next call tries again.
template <class T>
const T& cached(const std::string& key, const std::function<T()>& make) {
  static std::map<std::string, std::unique_ptr<T>> items;
  std::scoped_lock lock(pkiMutex());
  auto& slot = items[key];
  if (!slot) slot = std::make_unique<T>(make());
  return *slot;
}

// A library context with the legacy algorithms, for the older container format.
OSSL_LIB_CTX* legacyContext() {
  // Loading a provider by hand turns off OpenSSL's automatic default one, so both are loaded here.
  // A context of its own keeps the old algorithms out of the process's default context; it is kept
  // until the process ends.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr)
      failed("load the legacy algorithms");
    return c;
  }();
  return ctx;
}

void freeBags(STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void freeSafes(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }

// `layout` comes by value, so the caller's copy is left alone while the leaf and pass phrase are
// filled in. An empty certificate list means the device CA; a list already filled, as for
// oversizedIdentity(), is kept.
TestIdentity identity(const TestCertificate& leaf, const std::string& passphrase, Pkcs12Layout layout) {
  layout.leaf = &leaf;
  layout.passphrase = passphrase;
  if (layout.certificates.empty()) layout.certificates = {&TestPKI::deviceCA()};
  TestIdentity id;
  id.leaf = leaf;
  id.pkcs12 = makePkcs12(layout);
  id.passphrase = passphrase;
  return id;
}

// Kept by name alone: dates given with a name already made are ignored, so a name must go with one
// pair of dates. Identities that ask for "device-1" thus hold the same certificate and key.
const TestCertificate& deviceLeaf(const std::string& name, time_t notBefore, time_t notAfter) {
  return cached<TestCertificate>("device-leaf:" + name, [&] {
    return makeCertificate({name, newKey(), &TestPKI::deviceCA(), notBefore, notAfter, kClientExtensions});
  });
}

}  // namespace

platform::security::CertificateRef TestCertificate::certificate() const {
  return platform::security::Certificate::createWithData(der);
}

const TestCertificate& TestPKI::root() {
  return cached<TestCertificate>("root", [] {
    return makeCertificate({"Zephra Test Root", newKey(), nullptr, k2020, k2040, kCAExtensions});
  });
}

const TestCertificate& TestPKI::origin(const std::string& hostName) {
  const std::string suffix = ".test";
  // ".test" alone is refused, as nothing stands before the suffix. The size test comes first so
  // that the subtraction cannot wrap for shorter names.
  if (hostName.size() <= suffix.size() || hostName.compare(hostName.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw std::invalid_argument("test PKI: origin names end in .test: " + hostName);
  return cached<TestCertificate>("origin:" + hostName, [&] {
    return makeCertificate({hostName, newKey(), &root(), k2020, k2040, serverExtensions(hostName)});
  });
}

namespace {
// One key for the gateway and its expired twin, so the two certificates differ in dates and serial
// number but not in subject or key.
std::shared_ptr<EVP_PKEY> gatewayKey() {
  static std::shared_ptr<EVP_PKEY> key = newKey();
  return key;
}
// The pinned gateway certificate: a server certificate that may also issue certificates, so
// that a chain of a leaf under it can be built and refused as longer than the pin alone.
CertificateLayout gatewayLayout(time_t notBefore, time_t notAfter) {
  return {"Zephra Test Gateway",
          gatewayKey(),
          nullptr,
          notBefore,
          notAfter,
          {{NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,digitalSignature,keyCertSign"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_subject_alt_name, "DNS:gateway.test"}}};
}
}  // namespace

const TestCertificate& TestPKI::gateway() {
  return cached<TestCertificate>("gateway", [] { return makeCertificate(gatewayLayout(k2020, k2040)); });
}

const TestCertificate& TestPKI::expiredGateway() {
  return cached<TestCertificate>("gateway-expired", [] { return makeCertificate(gatewayLayout(k2010, k2020)); });
}

const TestCertificate& TestPKI::gatewayIssuedLeaf() {
  return cached<TestCertificate>("gateway-leaf", [] {
    return makeCertificate({"gateway.test", newKey(), &gateway(), k2020, k2040, serverExtensions("gateway.test")});
  });
}

const TestCertificate& TestPKI::unrelated() {
  return cached<TestCertificate>("unrelated", [] {
    return makeCertificate({"unrelated.test", newKey(), nullptr, k2020, k2040, serverExtensions("unrelated.test")});
  });
}

const TestCertificate& TestPKI::deviceCA() {
  return cached<TestCertificate>("device-ca", [] {
    return makeCertificate({"Zephra Test Device CA", newKey(), nullptr, k2020, k2040, kCAExtensions});
  });
}

const TestIdentity& TestPKI::deviceIdentity() {
  return cached<TestIdentity>("device", [] {
    return identity(deviceLeaf("device-1", k2020, k2040), randomPassphrase(), {});
  });
}

// The leaf alone is out of date; the device CA packed with it runs from 2020 to 2040.
const TestIdentity& TestPKI::expiredDeviceIdentity() {
  return cached<TestIdentity>("device-expired", [] {
    return identity(deviceLeaf("device-expired", k2010, k2020), randomPassphrase(), {});
  });
}

const TestIdentity& TestPKI::wrongPassphraseIdentity() {
  return cached<TestIdentity>("device-wrong-passphrase", [] {
    TestIdentity id = identity(deviceLeaf("device-1", k2020, k2040), randomPassphrase(), {});
    // The container keeps the first pass phrase while the identity goes on to carry the second;
    // the loop rules out a chance match.
    std::string other = randomPassphrase();
    while (other == id.passphrase) other = randomPassphrase();
    id.passphrase = other;
    return id;
  });
}

const TestIdentity& TestPKI::emptyPassphraseIdentity() {
  return cached<TestIdentity>("device-empty-passphrase",
                              [] { return identity(deviceLeaf("device-1", k2020, k2040), "", {}); });
}

const TestIdentity& TestPKI::truncatedIdentity() {
  return cached<TestIdentity>("device-truncated", [] {
    // Works on a copy, so the kept original stays whole. The outer DER length then promises more
    // bytes than there are: 1001 bytes would become 500.
    TestIdentity id = deviceIdentity();
    id.pkcs12.resize(id.pkcs12.size() / 2);
    return id;
  });
}

const TestIdentity& TestPKI::hugeIterationIdentity(HugeIterationsIn where) {
  // Indexed by the enumerator's value, so the names must follow the order Mac, CertificateSafe,
  // KeyBag. Each case raises one count and leaves the other two at 2048.
  static const char* names[] = {"device-huge-mac", "device-huge-safe", "device-huge-key"};
  return cached<TestIdentity>(names[static_cast<int>(where)], [&] {
    Pkcs12Layout layout;
    if (where == HugeIterationsIn::Mac) layout.macIterations = kHugeIterations;
    if (where == HugeIterationsIn::CertificateSafe) layout.certificateSafeIterations = kHugeIterations;
    if (where == HugeIterationsIn::KeyBag) layout.keyIterations = kHugeIterations;
    return identity(deviceLeaf("device-1", k2020, k2040), randomPassphrase(), layout);
  });
}

const TestIdentity& TestPKI::oversizedIdentity() {
  return cached<TestIdentity>("device-oversized", [] {
    Pkcs12Layout layout;
    // The division rounds down, so one extra copy already passes 64 KiB and the second is margin.
    // With a 500-byte certificate, 65536 / 500 = 131, plus 2 makes 133 copies, or 66,500 bytes.
    std::size_t copies = 64 * 1024 / deviceCA().der.size() + 2;
    layout.certificates.assign(copies, &deviceCA());
    return identity(deviceLeaf("device-1", k2020, k2040), randomPassphrase(), layout);
  });
}

const TestIdentity& TestPKI::legacyFormatIdentity() {
  return cached<TestIdentity>("device-legacy", [] {
    Pkcs12Layout layout;
    layout.legacy = true;
    return identity(deviceLeaf("device-1", k2020, k2040), randomPassphrase(), layout);
  });
}

// The certificate is set before the chain because OpenSSL adds chain certificates to the current
// one. `ctx` takes its own references, so it may outlive the items. When this returns false, `ctx`
// may already be partly set up.
bool TestPKI::useAsServerIdentity(SSL_CTX* ctx, const TestCertificate& item,
                                  const std::vector<const TestCertificate*>& chain) {
  if (SSL_CTX_use_certificate(ctx, item.x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, item.key.get()) != 1)
    return false;
  for (const auto* c : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c->x509.get()) != 1) return false;
  }
  return SSL_CTX_check_private_key(ctx) == 1;
}

// Builds two safes: the first holds the certificates and is encrypted as a whole, the second is
// plain but holds key bags that are encrypted one by one. Both and the integrity check use the
// same pass phrase, each with its own iteration count. A layout without a leaf throws.
Data makePkcs12(const Pkcs12Layout& layout) {
  if (layout.leaf == nullptr) failed("make a container without a certificate");
  OSSL_LIB_CTX* ctx = layout.legacy ? legacyContext() : nullptr;
  const char* pass = layout.passphrase.c_str();
  std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype(&freeBags)> certBags(nullptr, freeBags);
  std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype(&freeBags)> keyBags(nullptr, freeBags);
  std::unique_ptr<STACK_OF(PKCS7), decltype(&freeSafes)> safes(nullptr, freeSafes);

  unsigned char keyId[EVP_MAX_MD_SIZE];
  unsigned int keyIdLength = 0;
  // The leaf's SHA-1 digest becomes the local key id on its certificate and on each key bag, which
  // is how an importer pairs them.
  if (X509_digest(layout.leaf->x509.get(), EVP_sha1(), keyId, &keyIdLength) != 1) failed("digest the leaf");

  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  PKCS12_SAFEBAG* leafBag = PKCS12_add_cert(&bags, layout.leaf->x509.get());
  // Taken over before the check below, so a failure still frees the stack. Later calls append to
  // this same stack through `bags`, so the owner stays right.
  certBags.reset(bags);
  if (leafBag == nullptr || PKCS12_add_localkeyid(leafBag, keyId, static_cast<int>(keyIdLength)) != 1 ||
      PKCS12_add_friendlyname_asc(leafBag, layout.leaf->name.c_str(), -1) != 1)
    failed("add the leaf");
  for (const auto* c : layout.certificates) {
    if (PKCS12_add_cert(&bags, c->x509.get()) == nullptr) failed("add a certificate");
  }

  STACK_OF(PKCS12_SAFEBAG)* kbags = nullptr;
  for (int i = 0; i < layout.keyBags; ++i) {
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key_ex(&kbags, layout.leaf->key.get(), 0, layout.keyIterations,
                                               layout.legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc,
                                               pass, ctx, nullptr);
    // Resetting to the pointer already held would free the stack while it is still in use.
    if (keyBags.get() != kbags) keyBags.reset(kbags);  // the first bag makes the stack
    if (keyBag == nullptr || PKCS12_add_localkeyid(keyBag, keyId, static_cast<int>(keyIdLength)) != 1)
      failed("add the key");
  }

  STACK_OF(PKCS7)* p7s = nullptr;
  int certNid = layout.legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  bool added = PKCS12_add_safe_ex(&p7s, certBags.get(), certNid, layout.certificateSafeIterations, pass, ctx, nullptr);
  // The second safe joins this same stack; -1 asks for no encryption, as its key bags bring their
  // own. Adding a safe encodes the bags into it, so both bag stacks remain ours to free.
  safes.reset(p7s);
  if (!added || PKCS12_add_safe_ex(&p7s, keyBags.get(), -1, 0, pass, ctx, nullptr) != 1) failed("add the safes");
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_add_safes_ex(safes.get(), 0, ctx, nullptr), PKCS12_free);
  if (!p12) failed("assemble the container");
  // Computed over the packed safes, so it must come after they are assembled. The null salt leaves
  // OpenSSL to make a random one.
  if (layout.macIterations > 0 &&
      PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, layout.macIterations, layout.legacy ? EVP_sha1() : EVP_sha256()) != 1)
    failed("add the integrity check");
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) failed("encode the container");
  Data out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace testing_support
