// The tunnelling protocol's class side: the decision, the rule lookup, the gateway-host test,
// URLIsAllowed, and the tunnel request with its URL builders.
#include "interception/ZPTunnelingURLProtocol.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "ZPAppConfigurations.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPReadinessWait.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/device/Device.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"

namespace zephra {

using platform::PropertyList;
using platform::URL;
using platform::URLRequest;

namespace {

// The patterns whose match has run past the time limit on this device.
struct TimedOutPatterns {
  // Decisions can run on the main thread and on others, so the set below is read and changed only
  // while this mutex is held.
  std::mutex mutex;
  std::set<std::string> patterns;
};

// Returns true for the first report of a pattern and false afterwards. insert() tells in its
// second member whether the element was new, so the test and the recording are one step under the
// lock, and two threads failing on the same pattern cannot both be told they are first.
bool firstTimeOutOfPattern(const std::string& pattern) {
  auto& seen = platform::device::Device::current().service<TimedOutPatterns>();
  std::scoped_lock lock(seen.mutex);
  return seen.patterns.insert(pattern).second;
}

// Lowercases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which a plain char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Schemes are case-insensitive, so "HTTPS" has to pass like "https". URLIsAllowed and
// canInitWithRequest both apply this test before they look at any rule.
bool isHTTPScheme(const URL& url) {
  auto scheme = lower(url.scheme());
  return scheme == "http" || scheme == "https";
}

// A gateway host goes into the tunnel URL's authority as it is, so it must be a plain host
// name: labels of letters, digits and hyphens, separated by single dots.
bool isPlainHostName(const std::string& host) {
  // 253 is the longest a DNS name can be in text form. The empty test must stay first, since
  // front() and back() are undefined on an empty string.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  // Starting as if a dot came before makes a dot in first place count as an empty label, just like
  // the second dot in "a..b".
  char previous = '.';
  for (char c : host) {
    // Anything that could end or reshape the authority fails here: "gw:8443" stops at the colon,
    // "user@gw" at the at sign, and a percent escape at the percent sign.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
    if (!ok || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

// A missing key and an empty value both come back as empty text, so callers cannot tell them
// apart.
std::string stringOf(const PropertyList::Dictionary& d, const char* key) {
  const PropertyList* v = d.count(key) ? &d.at(key) : nullptr;
  return v ? v->stringValue() : std::string();
}

// A missing key reads as 0. Callers rely on that: a rule without a port matches every port, and a
// gateway without a protocol version is announced as version "0".
int64_t integerOf(const PropertyList::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? 0 : it->second.integerValue();
}

// The key of the gateway dictionary as the platform reads a number out of text.
int64_t integerValueOfText(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// Combines the scheme, host and port of authority with the path, query and fragment of url. User
// info from either side is not carried over. For example, a URL with path /a and query b=1, moved
// onto an http authority with host app and port 8080, keeps /a?b=1 but now names app:8080 over
// http. Returns nullopt when either side lacks a host or the authority has no scheme.
std::optional<URL> URLOnAuthorityOf(const URL& url, const URL& authority) {
  // Only a URL with a host has a path that can follow another authority (a relative one would
  // run into that authority's port or host), and only an absolute URL names an origin.
  if (!url.host() || !authority.host() || authority.scheme().empty()) return std::nullopt;
  auto source = platform::URLComponents::componentsWithURL(authority);
  if (!source) return std::nullopt;
  platform::URLComponents c;
  c.setScheme(authority.scheme());
  // The host as written there: decoded, a "%40" would turn into user info and an IPv6 literal
  // would lose its brackets.
  c.setPercentEncodedHost(source->percentEncodedHost());
  c.setPort(authority.port());
  c.setPercentEncodedPath(url.percentEncodedPath());
  c.setPercentEncodedQuery(url.query());
  c.setPercentEncodedFragment(url.fragment());
  return c.url();
}

// Cuts the user info out of a URL so that names and passwords stay out of the log: an authority of
// "u:p@host" is logged as "host". Text without "://" or without user info is returned unchanged.
std::string loggableURLText(const URL& url) {
  const std::string& text = url.absoluteString();
  std::size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  // The authority ends at the first of these characters. Without this bound an at sign in a path
  // or query would be taken for the end of user info, and the host would be cut away.
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  // Searching backwards from the end of the authority finds its last at sign, so user info that
  // itself contains one is removed whole.
  std::size_t at = text.rfind('@', end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

// Works on a copy, so the request keeps its real headers. Only the two headers that carry URLs are
// rewritten; the rest are described as they are.
std::string loggableHeaderDescription(const platform::HTTPHeaderFields& fields) {
  platform::HTTPHeaderFields copy = fields;
  for (const char* name : {ZPTunnelingURLProtocol::kOriginalURLHeader, "Referer"}) {
    auto value = copy.value(name);
    if (!value) continue;
    auto parsed = URL::URLWithString(*value);
    // In a value that does not parse there is no way to tell where user info sits, so the whole
    // value is replaced by a marker.
    copy.setValue(name, parsed ? loggableURLText(*parsed) : std::string("<unparsable>"));
  }
  return copy.description();
}

// ---------------------------------------------------------------------------------------------
// Class side

const std::shared_ptr<platform::runtime::Class>& ZPTunnelingURLProtocol::runtimeClass() {
  // A function-local static, so the class is defined once, on the first call, even if several
  // threads arrive together.
  static const auto cls = platform::URLProtocol::defineClass<ZPTunnelingURLProtocol>(kClassName);
  return cls;
}

std::shared_ptr<ZPTunnelingConfig> ZPTunnelingURLProtocol::passwayingConfig() {
  auto core = Zephra_impl::sharedInstance();
  // A missing core, store or configuration ends in the same null result, which callers treat as
  // having no rules and no gateways.
  auto store = core ? core->configurations() : nullptr;
  auto config = store ? store->getConfiguration<ZPTunnelingConfig>() : nullptr;
  if (!config) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) No tunneling configuration exists for this app",
                              "+[ZPTunnelingURLProtocol passwayingConfig]");
  }
  return config;
}

// An explicit port wins; a missing port or a port of 0 falls back to the scheme's default. An
// https URL without a port gives 443, and a scheme other than http or https gives 0.
int64_t ZPTunnelingURLProtocol::getPortNumberForURL(const URL& url) {
  int64_t port = url.port().value_or(0);
  if (port != 0) return port;
  auto scheme = lower(url.scheme());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Turns a host wildcard into a regular expression: "*.example.com" becomes "*\.example\.com" and
// then ".*\.example\.com". Dots must be escaped before stars are expanded, or the dot of each new
// ".*" would be escaped too. Other characters pass through, so character classes and groups in a
// pattern keep their regular expression meaning.
std::string ZPTunnelingURLProtocol::convertToCorrectRegularExpressionFormat(const std::string& pattern) {
  std::string escaped;
  for (char c : pattern) {
    if (c == '.') {
      escaped += "\\.";
    } else {
      escaped += c;
    }
  }
  std::string out;
  for (char c : escaped) {
    if (c == '*') {
      out += ".*";
    } else {
      out += c;
    }
  }
  return out;
}

// Goes through the rules in policy order and returns a copy of the first one whose pattern covers
// the whole host and whose port fits. The order of the rules therefore decides when several would
// match.
std::optional<PropertyList::Dictionary> ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(
    const std::optional<std::string>& host, int64_t port) {
  static constexpr const char* op = "+[ZPTunnelingURLProtocol getRuleForDomainName:andPortNumber:]";
  if (!host) return std::nullopt;
  auto config = passwayingConfig();
  auto rules = config ? config->rules() : nullptr;
  if (!rules) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) No tunneling rule found in the tunneling config.", op);
    return std::nullopt;
  }
  for (const auto& entry : *rules) {
    const auto* rule = entry.asDictionary();
    if (rule == nullptr) continue;
    std::optional<platform::Error> error;
    auto regex = platform::RegularExpression::regularExpressionWithPattern(
        convertToCorrectRegularExpressionFormat(stringOf(*rule, domainRegexPatternKey)),
        platform::RegularExpressionCaseInsensitive, &error);
    // A pattern that does not compile disables only its own rule; the search goes on with the
    // next.
    if (!regex) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Error creating regular expression: %@", op,
                                error ? error->description() : std::string("(null)"));
      continue;
    }
    auto found = regex->matchesInString(*host);
    if (found.timedOut) {
      // Undecidable in time: the rule does not match, and the policy's author learns why, once
      // per pattern rather than on every decision the pattern keeps failing.
      if (firstTimeOutOfPattern(regex->pattern())) {
        ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "(%s) Tunneling rule pattern %@ took too long to match; skipping it.",
                                  op, regex->pattern());
      }
      continue;
    }
    for (const auto& match : found.matches) {
      // Hosts are ASCII (URLs refuse anything else), so UTF-16 units are bytes here.
      if (match.range.location != 0 || match.range.length != host->size()) continue;
      const int64_t rulePort = integerOf(*rule, portKey);
      // 0, which is also what a missing port reads as, and -1 stand for any port. When the port
      // differs, the search continues, so a later rule for the same host and another port can
      // still match.
      if (rulePort == 0 || rulePort == -1 || rulePort == port) return *rule;
    }
  }
  return std::nullopt;
}

// Compares the host with the external host name of each configured gateway, ignoring case. Without
// a configuration no host counts as a gateway.
bool ZPTunnelingURLProtocol::isWardenHost(const std::optional<std::string>& host) {
  if (!host) return false;
  auto config = passwayingConfig();
  auto wardens = config ? config->wardens() : nullptr;
  if (!wardens) return false;
  for (const auto& [id, entry] : *wardens) {
    const auto* warden = entry.asDictionary();
    if (warden != nullptr && platform::equalsIgnoringCase(stringOf(*warden, kExternalHostnameKey), *host)) return true;
  }
  return false;
}

// Answers from the configuration as it is now: unlike canInitWithRequest it neither waits for
// readiness nor looks at the Referer. A gateway host is allowed even when no rule names it.
bool ZPTunnelingURLProtocol::URLIsAllowed(const URL& url) {
  if (!isHTTPScheme(url)) return false;
  if (getRuleForDomainNameAndPortNumber(url.host(), getPortNumberForURL(url))) return true;
  return isWardenHost(url.host());
}

// A Referer that is absent, does not parse or has no host gives nullopt in each case, so callers
// need a single test.
std::optional<std::string> ZPTunnelingURLProtocol::refererHostName(const URLRequest& request) {
  auto referer = request.valueForHTTPHeaderField("Referer");
  if (!referer) return std::nullopt;
  auto url = URL::URLWithString(*referer);
  if (!url) return std::nullopt;
  auto host = url->host();
  if (!host || host->empty()) return std::nullopt;
  return host;
}

// Hands back the same request object unchanged; the rewriting for the gateway happens in
// createTunneledRequest.
std::shared_ptr<URLRequest> ZPTunnelingURLProtocol::canonicalRequestForRequest(const std::shared_ptr<URLRequest>& request) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@, URL: %@", "+[ZPTunnelingURLProtocol canonicalRequestForRequest:]",
                            request->description(), loggableURLText(request->url()));
  return request;
}

// Judges the task by its current request, which after a redirect can differ from the one it was
// created with.
bool ZPTunnelingURLProtocol::canInitWithTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  return task && canInitWithRequest(task->currentRequest());
}

// Decides whether this protocol claims a request. The tests that need no configuration come first,
// so a request with another scheme or without a host is turned away without waiting for the
// library. The rules are consulted only after the readiness step.
bool ZPTunnelingURLProtocol::canInitWithRequest(const std::shared_ptr<URLRequest>& request) {
  static constexpr const char* op = "+[ZPTunnelingURLProtocol canInitWithRequest:]";
  const URL& url = request->url();
  // Asking for the level first avoids copying and cleaning the headers when the text would not be
  // logged.
  if (ZPLog::shouldLogAtLevel(ZPLOG_DEBUG)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request URL: %@\nRequest header fields: %@", op,
                              loggableURLText(url), loggableHeaderDescription(request->allHTTPHeaderFields()));
  }
  auto original = request->valueForHTTPHeaderField(kOriginalURLHeader);
  // Stops the protocol from claiming its own request again when the URL equals the original one in
  // the header. A request already moved to a gateway has a different URL and is caught in the
  // gateway branch further down.
  if (original && *original == url.absoluteString()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request already modified by us. Skipping.", op);
    return false;
  }
  if (!isHTTPScheme(url)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Scheme not http or https. Skipping.", op);
    return false;
  }
  auto host = url.host();
  if (!host || host->empty()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) URL has no host. Not attempting to tunnel.", op);
    return false;
  }
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(*request);

  auto core = Zephra_impl::sharedInstance();
  if (!core || !core->isReady()) {
    // Lets go of the instance before blocking, so this thread does not keep it alive during the
    // wait. The configuration lookup below fetches the shared instance afresh.
    core.reset();
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Blocking the network request on thread: %@, request: %@", op,
                              *platform::Thread::currentThread(), request->description());
    if (platform::RunLoop::isMainThread()) {
      // The main thread never waits: loading waits and decides again.
      if (auto record = metadata(*request)) record->setBlocked(true);
      return true;
    }
    // Blocks this thread. Readiness is not tested again afterwards: if there is still no
    // configuration, the rule check below finds nothing and the request is not claimed.
    waitForZephraReadiness(op);
  }

  auto config = passwayingConfig();
  auto rules = config ? config->rules() : nullptr;
  if (!rules || rules->empty()) {
    // A missing or empty rule list is reported only for a request that belongs to a diagnostics
    // run, which a non-zero ID shows.
    if (runID != 0) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Passway policy has no rules.");
      ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
          ZPTUNNELDIAG_RULE_MATCH, false, "Passway policy has no tunneling rules.", runID);
    }
    return false;
  }

  // This port also serves the Referer lookup below, so the Referer's own port plays no part: an
  // https gateway URL without a port looks up the Referer's host with 443.
  const int64_t port = getPortNumberForURL(url);
  if (isWardenHost(host)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) URL host is a Warden host.", op);
    // The header holds the address before the move while the URL already names the gateway, so the
    // equality test at the top cannot recognise this request; the mere presence of the header
    // does.
    if (original) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG,
                                "(%s) Original URL header field exists. It is already a tunneled request. Skipping.", op);
      return false;
    }
    // A request sent straight to a gateway does not name its real site, so the Referer's host
    // stands in for it in the rule lookup.
    auto referer = refererHostName(*request);
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Referer host: %@", op, referer);
    if (referer && getRuleForDomainNameAndPortNumber(referer, port)) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Tunneling rule exists for host name: %@. Tunneling this request.", op,
                                *referer);
    } else {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) No tunneling rule found for host name: %@. Skipping.", op, referer);
      ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
          ZPTUNNELDIAG_RULE_MATCH, false, "Request does not match a tunneling rule so it will not be tunneled", runID);
      return false;
    }
  } else if (!getRuleForDomainNameAndPortNumber(host, port)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) No matching tunneling policy found for: %@", op,
                              loggableURLText(url));
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
        ZPTUNNELDIAG_RULE_MATCH, false, "Request does not match a tunneling rule so it will not be tunneled", runID);
    return false;
  } else {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Found matching tunneling rule for: %@", op,
                              loggableURLText(url));
  }
  ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
      ZPTUNNELDIAG_RULE_MATCH, true, "Request matches a tunneling rule so it will be tunneled.", runID);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The tunnel request

std::optional<PropertyList::Dictionary> ZPTunnelingURLProtocol::getWardenWithID(int64_t wardenID) {
  auto config = passwayingConfig();
  auto wardens = config ? config->wardens() : nullptr;
  if (wardens) {
    for (const auto& [key, entry] : *wardens) {
      // The keys are text but are compared as decimal numbers, so "7" and "07" both match ID 7. A
      // matching entry that is not a dictionary is passed over and the search goes on.
      if (integerValueOfText(key) != wardenID) continue;
      if (const auto* warden = entry.asDictionary()) return *warden;
    }
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Error: Could not find info for warden with ID: %lld",
                            "-[ZPTunnelingURLProtocol getWardenWithID:]", static_cast<long long>(wardenID));
  return std::nullopt;
}

// Moves a URL onto the gateway: the scheme becomes https and the port the fixed tunnel port even
// for an http request, while path, query and fragment stay. The original host is lost from the
// URL, which is why createTunneledRequest puts it into headers. Returns nullopt without gateway
// information, without a host, or when the gateway's name is refused.
std::optional<URL> ZPTunnelingURLProtocol::redirectedURLWardenInfo(const URL& url,
                                                                   const std::optional<PropertyList::Dictionary>& warden) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol redirectedURL:wardenInfo:]";
  if (!warden || !url.host() || url.host()->empty()) return std::nullopt;
  const std::string gatewayHost = stringOf(*warden, kExternalHostnameKey);
  if (!isPlainHostName(gatewayHost)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Warden host name %@ is not a plain host name.", op, gatewayHost);
    return std::nullopt;
  }
  // Built from the parsed pieces, so that user info, an IPv6 literal or a port written with
  // leading zeros in the request's URL can neither cut its path short nor reach the gateway.
  platform::URLComponents c;
  c.setScheme("https");
  c.setPercentEncodedHost(gatewayHost);
  c.setPort(kTunnelPort);
  c.setPercentEncodedPath(url.percentEncodedPath());
  c.setPercentEncodedQuery(url.query());
  c.setPercentEncodedFragment(url.fragment());
  auto tunnelURL = c.url();
  // This URL can be logged as it is, because no user info was ever put into its components.
  if (tunnelURL) ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Tunneled URL: %@", op, tunnelURL->absoluteString());
  return tunnelURL;
}

// Rebuilds the address a request was meant for when it names the gateway: its own path and query
// on the Referer's scheme, host and port. If the Referer is missing or cannot serve as an origin,
// the request's URL text is returned unchanged.
std::string ZPTunnelingURLProtocol::urlWithRefererHostWithReferer(const URL& url, const std::optional<std::string>& referer) {
  auto refererURL = referer ? URL::URLWithString(*referer) : std::nullopt;
  auto moved = refererURL ? URLOnAuthorityOf(url, *refererURL) : std::nullopt;
  return moved ? moved->absoluteString() : url.absoluteString();
}

// Builds the request for the gateway from a mutable copy, leaving the incoming request untouched,
// and stores it together with its rule and gateway in the instance. A missing rule or gateway does
// not stop the build; it shows in hasTunnelURL_.
void ZPTunnelingURLProtocol::createTunneledRequest(const URLRequest& request) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol createTunneledRequest:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", op, request.description());
  auto tunnel = request.mutableCopy();
  tunnel->setHTTPShouldUsePipelining(true);
  // Automatic handling would pick cookies by the tunnel URL, whose host is the gateway. It is
  // switched off here, and the cookies for the request's own URL are added by hand at the end.
  tunnel->setHTTPShouldHandleCookies(false);

  // A header from outside text that would not make one clean header line is left out, and
  // only its name is logged.
  auto setHeader = [&](const std::string& name, const std::string& value) {
    if (!tunnel->setValueForHTTPHeaderField(value, name)) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Refused to set the header %@: its name or value is not valid.", op,
                                platform::isValidHTTPHeaderText(name) ? name : std::string("(invalid name)"));
    }
  };

  const URL& url = request.url();
  std::optional<PropertyList::Dictionary> rule;
  std::optional<PropertyList::Dictionary> warden;
  std::optional<URL> tunnelURL;
  if (isWardenHost(url.host())) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request came from Warden host", op);
    auto refererHost = refererHostName(request);
    // Uses the same substitution as canInitWithRequest, so the original-URL header names the
    // Referer's site and not the gateway.
    const std::string originalURL = urlWithRefererHostWithReferer(url, request.valueForHTTPHeaderField("Referer"));
    setHeader("Host", refererHost.value_or(""));
    setHeader(kOriginalURLHeader, originalURL);
    // Must use the same host and port as the lookup in canInitWithRequest; otherwise a request
    // claimed under one rule could be sent under another, or under none.
    rule = getRuleForDomainNameAndPortNumber(refererHost, getPortNumberForURL(url));
    if (rule) warden = getWardenWithID(integerOf(*rule, wardenIDKey));
    if (auto original = URL::URLWithString(originalURL)) tunnelURL = redirectedURLWardenInfo(*original, warden);
  } else {
    // Names the requested site, since the URL is about to name the gateway instead.
    setHeader("Host", url.host().value_or(""));
    setHeader(kOriginalURLHeader, url.absoluteString());
    rule = getRuleForDomainNameAndPortNumber(url.host(), getPortNumberForURL(url));
    if (rule) warden = getWardenWithID(integerOf(*rule, wardenIDKey));
    tunnelURL = redirectedURLWardenInfo(url, warden);
  }
  // Without a gateway the request keeps its own URL, but startLoading never sends it.
  if (tunnelURL) tunnel->setURL(*tunnelURL);
  // False when no rule matched, the rule's gateway was not found, or the gateway's host name was
  // refused.
  hasTunnelURL_ = tunnelURL.has_value();
  setHeader(kTunnelingHeader, kTunnelingHeaderValue);

  auto config = passwayingConfig();
  // The policy's own header lines go in after the tunnelling headers and before the service,
  // version and cache headers, so a line that reuses one of those later names is overwritten when
  // that header is set.
  if (auto lines = config ? config->headerLines() : nullptr) {
    for (const auto& entry : *lines) {
      if (const auto* line = entry.asDictionary()) setHeader(stringOf(*line, headerKeyKey), stringOf(*line, headerValueKey));
    }
  }
  if (rule) setHeader(kServiceNameHeader, stringOf(*rule, serviceKey));
  // Only two values are sent: a version of 0 or a missing one gives "0", and any other number
  // gives "1", so 3 is sent as "1".
  if (warden) setHeader(kTunnelVersionHeader, integerOf(*warden, protocolVersionKey) == 0 ? "0" : "1");

  auto core = Zephra_impl::sharedInstance();
  // A missing core counts as caching switched off. The cache policy keeps the local cache from
  // answering, and the header asks the caches along the way to revalidate.
  if (!core || !core->useCachingForURLRequests.load()) {
    tunnel->setCachePolicy(platform::NSURLRequestReloadIgnoringLocalCacheData);
    setHeader("Cache-Control", "no-cache");
  }
  tunnelingRule_ = rule;
  tunnelingWarden_ = warden;

  // A host that keeps cookies out of its request gets none added by the tunnel either.
  if (request.HTTPShouldHandleCookies()) {
    // Looked up by the request's URL and not the tunnel's, so the choice of cookies does not
    // depend on which gateway carries the request.
    auto cookies = platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookiesForURL(url);
    auto fields = tunnel->allHTTPHeaderFields();
    fields.merge(platform::HTTPCookie::requestHeaderFieldsWithCookies(cookies));
    tunnel->setAllHTTPHeaderFields(fields);
  }
  // Stored last, once headers and cookies are complete.
  tunnelRequest_ = tunnel;
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Created tunnel URL request: %@ from %@", op, tunnel->description(),
                            request.description());
}

}  // namespace zephra

namespace zephra {

// Connects the core to this protocol through function objects, so the core can register protocol
// classes by name and ask about URLs without calling the class directly.
void installTunnelingCoreSeams() {
  // Called for its effect: it defines the class, so that the lookups by name below can find it.
  ZPTunnelingURLProtocol::runtimeClass();
  ZPCoreSeams::update([](ZPCoreSeams& seams) {
    // Every protocol class of the library is known by name from load time on; a name that no
    // component defined registers nothing.
    seams.registerURLProtocol = [](std::string_view name) {
      // The name is looked up when the core calls, not when the seam is installed, so a class
      // defined in between is found too.
      if (auto cls = platform::runtime::Class::named(name)) platform::URLProtocol::registerClass(cls);
    };
    seams.unregisterURLProtocol = [](std::string_view name) {
      if (auto cls = platform::runtime::Class::named(name)) platform::URLProtocol::unregisterClass(cls);
    };
    seams.URLIsAllowed = [](const platform::URL& url) { return ZPTunnelingURLProtocol::URLIsAllowed(url); };
  });
}

}  // namespace zephra
