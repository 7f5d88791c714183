// What the built-in loader needs from the rest of the platform to drive a transfer: where a
// host name connects to, and the trust and identity objects behind TLS decisions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/urlloading/HTTPTransport.h"
#include "platform/urlloading/URLAuthentication.h"

namespace platform {

// The address (IP text, port) that (host, port) connects to on this device; nothing when the
// name is unknown (the load fails with NSURLErrorCannotFindHost).
std::optional<std::pair<std::string, int>> transportAddressForHost(const std::string& host, int port);

// The server trust for a chain as presented (leaf first), judged under the SSL server policy
// for `host`. The trust holds its own references to the certificates.
std::shared_ptr<security::Trust> serverTrustForChain(const std::vector<X509*>& chain, const std::string& host);
// Default handling of a server-trust challenge: the chain leads to a root of the device's
// trust store and names the host.
bool defaultServerTrustHandling(const std::shared_ptr<security::Trust>& trust, const std::string& host);
// The identity of a credential in the transport's terms; false when it has none. The
// pointers stay valid while the credential lives.
bool transportIdentityForCredential(const URLCredential& credential, TLSClientIdentity& identity);

class InputStream;
// A request's body stream as the transport reads it: opened on first read, read blocking.
std::shared_ptr<HTTPBodySource> streamBodySource(const std::shared_ptr<InputStream>& stream);

}  // namespace platform
