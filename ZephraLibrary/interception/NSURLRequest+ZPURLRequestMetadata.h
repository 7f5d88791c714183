// The request-mapping hooks on the platform's request classes, in force from load time in every
// program that links the library, whether or not a host ever starts it:
//   - "initWithURL:cachePolicy:timeoutInterval:" of "NSURLRequest" is exchanged with
//     "initWithURL_nvzp:cachePolicy:timeoutInterval:", which stamps a new mapping key
//     ("X-Norvale-Request-Mapping") on every request it makes and keeps the key's record on the
//     request;
//   - "setAllHTTPHeaderFields:" of "NSMutableURLRequest" is exchanged with
//     "setAllHTTPHeaderFields_nvzp:", which keeps an existing key when a caller replaces every
//     header field.
// The key is an ordinary header, so it is also sent with every request the process makes.
// Nothing undoes the exchanges; the library's stop leaves them in place.
//
// Users: the tunnelling protocol (blocked, challenge), the alternative-stack protocol
// (challenge) and the session-delegate proxy (challenge) reach a request's record through
// metadata(). A missing record (no key, or a key the table does not know) reads as one with
// every field empty.
#pragma once

#include <memory>
#include <optional>

#include "interception/ZPURLRequestMetadata.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"
#include "platform/urlloading/URLRequest.h"

namespace zephra {

// ---- NSURLRequest(ZPURLRequestMetadata) ----

// +load: installs the initializer exchange, once per process (later calls do nothing).
void NSURLRequest_ZPURLRequestMetadata_load();

// The replacement initializer, registered under "initWithURL_nvzp:cachePolicy:timeoutInterval:".
// Runs the platform's initializer; a result that carries no key gets a new key and record. A
// mutable result is returned itself; an immutable one is replaced by an immutable copy that
// carries the key. Nothing in, nothing out.
std::shared_ptr<platform::URLRequest> initWithURL_nvzpCachePolicyTimeoutInterval(
    const std::shared_ptr<platform::URLRequest>& self, const platform::URL& url,
    platform::URLRequestCachePolicy cachePolicy, double timeoutInterval);

// The request's record: found by the key in its mapping header. Without a header, logs at
// Error "Request doesn't have a request mapping"; with a key the table does not know, logs at
// Error "Request doesn't have a request mapping for mapping key <key>". Null in both cases.
std::shared_ptr<ZPURLRequestMetadata> metadata(const platform::URLRequest& request);

// ---- NSMutableURLRequest(ZPURLRequestMetadata) ----

// +load: installs the all-fields setter exchange, once per process.
void NSMutableURLRequest_ZPURLRequestMetadata_load();

// The replacement setter, registered under "setAllHTTPHeaderFields_nvzp:". A request without a
// key takes the fields exactly as given. A request with one takes the fields (nothing meaning
// none) with every letter-case variant of the mapping header replaced by its own key, so the
// key survives exactly once.
void setAllHTTPHeaderFields_nvzp(platform::MutableURLRequest& self,
                                 const std::optional<platform::HTTPHeaderFields>& fields);

}  // namespace zephra
