// The client-certificate rule store and the PKCS#12 import helper.
#include "ZPCertTools.h"

#include <algorithm>

#include "NSData+Base64.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/security/PKCS12.h"

namespace zephra {

using platform::PropertyList;
using platform::RegularExpression;
namespace security = platform::security;

namespace {

// Turns app settings into an ordered list of client-certificate rules and picks the credential
// that answers a URL request. A rebuild collects the certificate keys, sorts them by number, fills
// a new list and swaps it in under the store's lock. A lookup takes that list, scores the rules
// against scheme, host and path, and opens the PKCS#12 container of the best one only if that rule
// holds neither a credential nor a failed import. Both outcomes live in the rule objects, so a
// rebuild drops them along with the old list.
constexpr const char* kCertKeyPattern = "^NV_ZP_CLIENT_CERT_[0-9]+$";
// The sort cuts this prefix off by length, so it must stay the same text as the literal part of
// the pattern above. The pattern's end anchor keeps NV_ZP_CLIENT_CERT_1_RULE from counting as a
// certificate of its own.
constexpr std::string_view kCertKeyPrefix = "NV_ZP_CLIENT_CERT_";
constexpr const char* kRuleKeySuffix = "_RULE";
constexpr const char* kPasswordKeySuffix = "_NV_CERT_PW";

// String lengths are counted in UTF-16 units, as the regular expressions count their ranges.
std::size_t utf16Length(std::string_view text) {
  // Assumes valid UTF-8. "aé" is three bytes but gives 2, because the second byte of é is skipped;
  // a character of four bytes adds 2.
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    n += c >= 0xF0 ? 2 : 1;            // four-byte sequences need a surrogate pair
  }
  return n;
}

// A value that is not a string is treated like a missing key, so callers have one absent case to
// handle.
std::optional<std::string> textFor(const PropertyList::Dictionary& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  if (const std::string* s = it->second.asString()) return *s;
  return std::nullopt;
}

// Orders certificate keys by their number, so that rules with equal scores keep an order that
// the settings' own key order (text order: 10 before 2) does not decide.
bool byNumber(const std::string& a, const std::string& b) {
  // The numbers stay text, so a long run of digits cannot overflow. "0100" becomes "100", and "0"
  // or "00" becomes empty and sorts first.
  auto digits = [](const std::string& key) {
    std::string_view d = std::string_view(key).substr(kCertKeyPrefix.size());
    auto first = d.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : d.substr(first);
  };
  auto da = digits(a);
  auto db = digits(b);
  // Without leading zeros the longer number is the larger one, so 2 comes before 10; at equal
  // length, text order is number order.
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  return a < b;  // "01" and "1" are the same number: the text decides
}

bool matchesWhole(const RegularExpression& expression, std::string_view text) {
  auto found = expression.matchesInString(text);
  if (found.matches.empty()) return false;
  // Matches come in order and never overlap, so only the first can start at the beginning.
  const auto& range = found.matches.front().range;
  // Both sides must be in UTF-16 units: a byte count would turn down a full match on text that is
  // not ASCII.
  return range.location == 0 && range.length == utf16Length(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The import

security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                           security::IdentityRef* outIdentity, security::TrustRef* outTrust) {
  std::vector<security::Pkcs12Item> items;
  // A successful import without items is a failure too, which also makes the front() below valid.
  if (security::pkcs12Import(data, passphrase, items) != security::errSecSuccess || items.empty()) {
    return security::errSecDecode;
  }
  const auto& first = items.front();
  // An item without an identity leaves the caller's variable as it was, so callers should start
  // with an empty one.
  if (outIdentity != nullptr && first.identity) *outIdentity = first.identity;
  if (outTrust != nullptr && first.trust) *outTrust = first.trust;
  return security::errSecSuccess;
}

// ---------------------------------------------------------------------------------------------
// ZPCertRule

ZPCertRule::ZPCertRule(std::optional<std::string> matchingRule, std::string encodedCert,
                       std::optional<std::string> certPassword)
    : matchingRule_(std::move(matchingRule)),
      encodedCert_(std::move(encodedCert)),
      certPassword_(std::move(certPassword)) {}

std::shared_ptr<ZPCertRule> ZPCertRule::certRuleWithMatchingRuleEncodedCertCertPassword(
    std::optional<std::string> matchingRule, std::string encodedCert, std::optional<std::string> certPassword) {
  return std::make_shared<ZPCertRule>(std::move(matchingRule), std::move(encodedCert), std::move(certPassword));
}

// Hands out a shared pointer copied under the lock, so the credential outlives the rule if a
// rebuild drops the list meanwhile.
std::shared_ptr<platform::URLCredential> ZPCertRule::credential() const {
  std::scoped_lock lock(mutex_);
  return credential_;
}

void ZPCertRule::setCredential(std::shared_ptr<platform::URLCredential> credential) {
  std::scoped_lock lock(mutex_);
  credential_ = std::move(credential);
}

// An empty optional means that no import has failed; a present status counts as a failure whatever
// its value, zero included.
std::optional<security::OSStatus> ZPCertRule::importFailure() const {
  std::scoped_lock lock(mutex_);
  return importFailure_;
}

void ZPCertRule::setImportFailure(security::OSStatus status) {
  std::scoped_lock lock(mutex_);
  importFailure_ = status;
}

// ---------------------------------------------------------------------------------------------
// ZPCertTools

ZPCertTools::ZPCertTools(Private) : certRules_(std::make_shared<const RuleList>()) {}

std::shared_ptr<ZPCertTools> ZPCertTools::sharedInstance() {
  // The store is asked from the current device at each call and not held in a static here, so code
  // that switches devices must not keep an old pointer.
  return platform::device::Device::current().shared<ZPCertTools>(
      [] { return std::make_shared<ZPCertTools>(Private{}); });
}

std::shared_ptr<const ZPCertTools::RuleList> ZPCertTools::certRules() const {
  std::scoped_lock lock(mutex_);
  return certRules_;
}

// Rules must be complete before they come here, since readers may hold the list as soon as the
// lock is released.
void ZPCertTools::publish(std::shared_ptr<const RuleList> rules) {
  std::scoped_lock lock(mutex_);
  certRules_ = std::move(rules);
}

void ZPCertTools::receiveNewInternalAppConfig(const PropertyList::Dictionary* settings) {
  auto rules = std::make_shared<RuleList>();
  auto expression = RegularExpression::regularExpressionWithPattern(kCertKeyPattern, 0, nullptr);
  if (!expression) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Unable to create cert key matching regex");
    // Publishing the empty list means that rules from earlier settings do not stay in force after
    // this failure.
    publish(rules);
    return;
  }
  if (settings != nullptr) {
    std::vector<std::string> certKeys;
    for (const auto& [key, value] : *settings) {
      if (matchesWhole(*expression, key)) certKeys.push_back(key);
    }
    std::sort(certKeys.begin(), certKeys.end(), byNumber);
    for (const auto& key : certKeys) {
      // A certificate key whose value is not a string still makes a rule, with an empty container
      // text.
      rules->push_back(ZPCertRule::certRuleWithMatchingRuleEncodedCertCertPassword(
          textFor(*settings, key + kRuleKeySuffix), textFor(*settings, key).value_or(std::string()),
          textFor(*settings, key + kPasswordKeySuffix)));
    }
  }
  // The old list, and every credential kept in its rules, goes with this one step.
  publish(rules);
}

std::shared_ptr<platform::URLCredential> ZPCertTools::credentialForURLRequest(const std::optional<platform::URL>& url) {
  static constexpr const char* kName = "-[ZPCertTools credentialForURLRequest:]";
  if (!url) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Invalid URL, so no client cert rule found");
    return nullptr;
  }
  // One list for the whole lookup, whatever a rebuild publishes meanwhile.
  const auto rules = certRules();
  if (rules->empty()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "No client cert rules to match against");
    return nullptr;
  }
  const std::string scheme = url->scheme();
  const std::string host = url->host().value_or(std::string());
  std::string path = url->path();
  if (path.empty()) path = "/";

  std::shared_ptr<ZPCertRule> best;
  uint64_t bestScore = 0;
  for (const auto& rule : *rules) {
    uint64_t score =
        scoreMatchBetweenRequestSchemeRequestHostRequestPathAndMatchingRule(scheme, host, path, rule->matchingRule());
    // The strict comparison does two jobs: a score of 0 is never selected, and among equal scores
    // the earlier rule, the one with the lower number, stays.
    if (score > bestScore) {
      best = rule;
      bestScore = score;
    }
  }
  if (!best) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "No matching client cert rules found");
    return nullptr;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Matching client cert rule found");
  if (auto kept = best->credential()) return kept;
  if (auto failed = best->importFailure()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Client cert rule could not be imported before: %ld", kName,
                              static_cast<long>(*failed));
    return nullptr;
  }

  // Starts empty so that the test below can tell a container that opened without an identity from
  // a usable one.
  security::IdentityRef identity;
  security::OSStatus status = extractIdentityAndTrust(nvzpDataFromBase64String(best->encodedCert()),
                                                      best->certPassword().value_or(std::string()), &identity, nullptr);
  if (status != security::errSecSuccess || !identity) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Failed to extract identity and trust: %ld", kName,
                              static_cast<long>(status));
    // The status may be errSecSuccess here, when only the identity was missing. Storing it still
    // stops later lookups, because they test for its presence.
    best->setImportFailure(status);
    return nullptr;
  }
  auto credential = platform::URLCredential::credentialWithIdentityCertificatesPersistence(
      identity, {}, platform::NSURLCredentialPersistenceForSession);
  best->setCredential(credential);
  return credential;
}

uint64_t ZPCertTools::scoreMatchBetweenRequestSchemeRequestHostRequestPathAndMatchingRule(
    std::string_view scheme, std::string_view host, std::string_view path, const std::optional<std::string>& rule) {
  if (!rule) return 0;
  // A rule written without a scheme is a rule for https.
  auto ruleURL = platform::URL::URLWithString(*rule);
  if (!ruleURL || ruleURL->scheme().empty()) ruleURL = platform::URL::URLWithString("https://" + *rule);
  if (!ruleURL || ruleURL->scheme() != scheme) return 0;

  std::string rulePath = ruleURL->path();
  if (rulePath.empty()) rulePath = "/";

  std::string pattern;
  for (char c : ruleURL->host().value_or(std::string())) {
    if (c == '.') {
      pattern += "\\.";
    } else if (c == '*') {
      pattern += ".*";
    } else {
      pattern += c;
    }
  }
  // Letter case counts: a rule names its host exactly as requests do.
  auto expression = RegularExpression::regularExpressionWithPattern(pattern, 0, nullptr);
  if (!expression) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to convert client side cert rule into regular expression.");
    return 0;
  }
  if (!matchesWhole(*expression, host)) return 0;

  // A request path shorter than the rule's gives a shorter piece and fails here: "/ap" against
  // "/app". For the same reason "/app/" does not cover "/app".
  if (path.substr(0, rulePath.size()) != rulePath) return 0;
  // /app covers /app and /app/x, not /apple.
  if (path.size() > rulePath.size() && rulePath.back() != '/' && path[rulePath.size()] != '/') return 0;
  return utf16Length(host) + utf16Length(rulePath);
}

// ---------------------------------------------------------------------------------------------
// The core's hook

void ZPCertTools::installCoreSeams() {
  ZPCoreSeams::update([](ZPCoreSeams& seams) {
    seams.receiveNewInternalAppConfig = [](const PropertyList::Dictionary& settings) {
      // The store is looked up when the hook runs, not when it is installed, so the settings reach
      // the store of the device current at that time.
      sharedInstance()->receiveNewInternalAppConfig(&settings);
    };
  });
}

}  // namespace zephra
