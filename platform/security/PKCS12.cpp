// PKCS#12 import over OpenSSL, walked bag by bag so that every key derivation is weighed
// before it is run.
#include "platform/security/PKCS12.h"

#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "platform/security/OpenSSLHandles.h"

namespace platform::security {
namespace {

// Nested safe-contents bags deeper than this are not followed; real containers have none.
constexpr int kMaximumBagDepth = 4;

// The library context that decrypts safes and keys: the default algorithms and, where the
// system has them, the legacy ones that older containers are encrypted with (40-bit RC2,
// triple DES under SHA-1). Kept apart from the process's default context so that nothing else
// in the process starts accepting those algorithms. Made once and kept for the process.
OSSL_LIB_CTX* decryptionContext() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return static_cast<OSSL_LIB_CTX*>(nullptr);
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      OSSL_LIB_CTX_free(ctx);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    OSSL_PROVIDER_load(ctx, "legacy");  // optional: without it, only the older formats fail
    ERR_clear_error();
    return ctx;
  }();
  return context;
}

using Pbe2Handle = std::unique_ptr<PBE2PARAM, OpenSSLFree<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2Handle = std::unique_ptr<PBKDF2PARAM, OpenSSLFree<PBKDF2PARAM, PBKDF2PARAM_free>>;
using PbeHandle = std::unique_ptr<PBEPARAM, OpenSSLFree<PBEPARAM, PBEPARAM_free>>;

std::optional<std::int64_t> integer(const ASN1_INTEGER* value) {
  std::int64_t v = 0;
  if (value == nullptr || ASN1_INTEGER_get_int64(&v, value) != 1) return std::nullopt;
  return v;
}

// The iteration count of a password-based encryption algorithm, or nothing for an algorithm
// that is not one of the accepted schemes or whose parameters do not parse.
std::optional<std::int64_t> iterationsOf(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return std::nullopt;
  int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    Pbe2Handle pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    // Only PBKDF2: other derivations (scrypt) are weighed in more than iterations.
    if (!pbe2 || pbe2->keyfunc == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
        pbe2->keyfunc->parameter == nullptr) {
      return std::nullopt;
    }
    Pbkdf2Handle kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf) return std::nullopt;
    return integer(kdf->iter);
  }
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return std::nullopt;
  PbeHandle pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
  if (!pbe) return std::nullopt;
  return integer(pbe->iter);
}

// The work that one import may spend on key derivations.
class DerivationBudget {
 public:
  bool spend(std::optional<std::int64_t> iterations) {
    if (!iterations || *iterations < 1 || static_cast<std::uint64_t>(*iterations) > kPkcs12MaximumIterations)
      return false;
    if (spent_ + static_cast<std::uint64_t>(*iterations) > kPkcs12MaximumTotalIterations) return false;
    spent_ += static_cast<std::uint64_t>(*iterations);
    return true;
  }

 private:
  std::uint64_t spent_ = 0;
};

Data localKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (id == nullptr || id->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* s = id->value.octet_string;
  return Data(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
}

struct KeyEntry {
  PkeyHandle key;
  Data localKeyId;
};
struct CertificateEntry {
  X509Handle x509;
  Data localKeyId;
};

class Importer {
 public:
  Importer(const char* pass, int passLength, DerivationBudget& budget)
      : pass_(pass), passLength_(passLength), budget_(budget) {}

  bool readSafes(PKCS12* p12) {
    Pkcs7StackHandle safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      SafeBagStackHandle bags;
      switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
          bags.reset(PKCS12_unpack_p7data(p7));
          break;
        case NID_pkcs7_encrypted: {
          const PKCS7_ENC_CONTENT* content = p7->d.encrypted != nullptr ? p7->d.encrypted->enc_data : nullptr;
          if (content == nullptr || content->enc_data == nullptr || !budget_.spend(iterationsOf(content->algorithm)))
            return false;
          bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
              PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass_, passLength_,
                                         content->enc_data, 1, decryptionContext(), nullptr)));
          break;
        }
        default:
          continue;  // a safe under a public key is not ours to open
      }
      if (!bags || !readBags(bags.get(), 0)) return false;
    }
    return true;
  }

  std::vector<Pkcs12Item> items() {
    std::vector<Pkcs12Item> out;
    for (auto& k : keys_) {
      auto leaf = certificateFor(k);
      if (!leaf) continue;
      std::vector<CertificateRef> chain = chainFrom(*leaf);
      std::vector<CertificateRef> issuers(chain.begin() + 1, chain.end());
      auto identity = Identity::create(chain.front(), k.key.get(), issuers);
      auto trust = Trust::create(chain, Policy::basicX509());
      if (!identity || !trust) continue;
      out.push_back(Pkcs12Item{std::move(identity), std::move(trust), std::move(chain)});
    }
    return out;
  }

 private:
  bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
          PkeyHandle key(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
          if (!key) return false;
          keys_.push_back({std::move(key), localKeyId(bag)});
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          const X509_ALGOR* algorithm = nullptr;
          const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
          if (sig == nullptr) return false;
          X509_SIG_get0(sig, &algorithm, nullptr);
          if (!budget_.spend(iterationsOf(algorithm))) return false;
          Pkcs8InfoHandle info(PKCS12_decrypt_skey_ex(bag, pass_, passLength_, decryptionContext(), nullptr));
          PkeyHandle key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
          if (!key) return false;
          keys_.push_back({std::move(key), localKeyId(bag)});
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;  // SDSI certificates
          X509Handle x509(PKCS12_SAFEBAG_get1_cert(bag));
          if (!x509) return false;
          certificates_.push_back({std::move(x509), localKeyId(bag)});
          break;
        }
        case NID_safeContentsBag:
          if (depth >= kMaximumBagDepth || !readBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return false;
          break;
        default:
          break;  // CRLs and secrets are not part of an identity
      }
    }
    return true;
  }

  // The certificate of a key: the one with the key's local id when it matches the key,
  // otherwise the first whose public key matches.
  CertificateEntry* certificateFor(const KeyEntry& key) {
    CertificateEntry* byKey = nullptr;
    for (auto& c : certificates_) {
      if (X509_check_private_key(c.x509.get(), key.key.get()) != 1) continue;
      if (!key.localKeyId.empty() && c.localKeyId == key.localKeyId) return &c;
      if (byKey == nullptr) byKey = &c;
    }
    return byKey;
  }

  // `leaf`, then the container's certificates that issued it, nearest first.
  std::vector<CertificateRef> chainFrom(CertificateEntry& leaf) {
    std::vector<CertificateRef> chain;
    std::vector<bool> used(certificates_.size(), false);
    X509* current = leaf.x509.get();
    used[static_cast<std::size_t>(&leaf - certificates_.data())] = true;
    if (auto c = Certificate::createWithX509(current)) chain.push_back(std::move(c));
    while (!chain.empty() && X509_check_issued(current, current) != X509_V_OK) {
      std::size_t next = certificates_.size();
      for (std::size_t i = 0; i < certificates_.size() && next == certificates_.size(); ++i) {
        if (!used[i] && X509_check_issued(certificates_[i].x509.get(), current) == X509_V_OK) next = i;
      }
      if (next == certificates_.size()) break;
      auto issuer = Certificate::createWithX509(certificates_[next].x509.get());
      if (!issuer) break;
      used[next] = true;
      current = certificates_[next].x509.get();
      chain.push_back(std::move(issuer));
    }
    return chain;
  }

  const char* pass_;
  int passLength_;
  DerivationBudget& budget_;
  std::vector<KeyEntry> keys_;
  std::vector<CertificateEntry> certificates_;
};

// Verifies the container's integrity check with `passphrase`, weighing each attempt. The
// pass phrase that worked is left in pass/passLength: an empty one may stand for either an
// empty pass phrase or none, which the key derivation tells apart.
bool verifyMac(PKCS12* p12, const std::string& passphrase, DerivationBudget& budget, const char*& pass,
               int& passLength) {
  if (PKCS12_mac_present(p12) != 1) return true;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  std::optional<std::int64_t> count = iterations != nullptr ? integer(iterations) : std::optional<std::int64_t>(1);
  if (!budget.spend(count)) return false;
  if (PKCS12_verify_mac(p12, pass, passLength) == 1) return true;
  if (!passphrase.empty() || !budget.spend(count)) return false;
  if (PKCS12_verify_mac(p12, nullptr, 0) != 1) return false;
  pass = nullptr;
  passLength = 0;
  return true;
}

}  // namespace

OSStatus pkcs12Import(const Data& container, const std::string& passphrase, std::vector<Pkcs12Item>& items) {
  items.clear();
  if (container.empty() || container.size() > kPkcs12MaximumContainerSize) return errSecDecode;
  if (passphrase.size() > static_cast<std::size_t>(INT32_MAX / 2)) return errSecDecode;
  OpenSSLErrorScope errors;
  const unsigned char* p = container.data();
  Pkcs12Handle p12(d2i_PKCS12(nullptr, &p, static_cast<long>(container.size())));
  if (!p12 || p != container.data() + container.size()) return errSecDecode;

  DerivationBudget budget;
  const char* pass = passphrase.c_str();
  int passLength = static_cast<int>(passphrase.size());
  if (!verifyMac(p12.get(), passphrase, budget, pass, passLength)) return errSecDecode;
  Importer importer(pass, passLength, budget);
  if (!importer.readSafes(p12.get())) return errSecDecode;
  items = importer.items();
  return items.empty() ? errSecDecode : errSecSuccess;
}

}  // namespace platform::security
