// The request-mapping hooks: the replacement initializer and all-fields setter, and the lookup
// of a request's record.
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"

#include <any>
#include <mutex>
#include <string>

#include "NSObject+NVZPSwizzle.h"
#include "ZPLog.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLProtocol.h"

namespace zephra {

using platform::HTTPHeaderFields;
using platform::MutableURLRequest;
using platform::URLRequest;

namespace {

// Each pair names the two sides of an exchange. Once the load functions have run, the platform's
// selector reaches the hook and the replacement selector reaches the platform's code, so a hook
// calls the original through the replacement name.
constexpr const char* kInitSelector = "initWithURL:cachePolicy:timeoutInterval:";
constexpr const char* kInitReplacementSelector = "initWithURL_nvzp:cachePolicy:timeoutInterval:";
constexpr const char* kSetAllSelector = "setAllHTTPHeaderFields:";
constexpr const char* kSetAllReplacementSelector = "setAllHTTPHeaderFields_nvzp:";

// The protocol property through which a request (and every copy of it) keeps its record alive.
constexpr const char* kMetadataProperty = "ZPURLRequestMetadata";

// Puts `key` on the fields as the one and only mapping header, whatever letter case a caller
// gave its own.
void setMappingKey(HTTPHeaderFields& fields, const std::string& key) {
  while (fields.contains(kZPRequestMappingHeader)) fields.remove(kZPRequestMappingHeader);
  fields.setValue(kZPRequestMappingHeader, key);
}

}  // namespace

std::shared_ptr<URLRequest> initWithURL_nvzpCachePolicyTimeoutInterval(const std::shared_ptr<URLRequest>& self,
                                                                       const platform::URL& url,
                                                                       platform::URLRequestCachePolicy cachePolicy,
                                                                       double timeoutInterval) {
  // self is dereferenced below to find its class, so null has to leave here.
  if (!self) return nullptr;
  // The exchange makes this selector reach the platform's own initializer.
  auto result = platform::runtime::invoke<URLRequest::InitSig>(*self->instanceClass(), kInitReplacementSelector, self,
                                                               url, cachePolicy, timeoutInterval);
  // A request that already has a key keeps it; stamping a second one would cut it off from the
  // record it was given first.
  if (!result || result->valueForHTTPHeaderField(kZPRequestMappingHeader)) return result;

  auto mutableResult = std::dynamic_pointer_cast<MutableURLRequest>(result);
  const bool wasMutable = mutableResult != nullptr;
  // Headers and properties are set through the mutable type, so an immutable result is stamped on
  // a mutable copy.
  if (!wasMutable) mutableResult = result->mutableCopy();

  auto entry = ZPURLRequestMetadataMapping::addMetadata();
  // No variant of the header is there (see above), so this is its only spelling.
  mutableResult->setValueForHTTPHeaderField(entry.key, kZPRequestMappingHeader);
  // The key in the header only finds the record, while this property holds on to it after the
  // local entry is gone. It must be set before the copy below, so that the returned request
  // carries it too.
  platform::URLProtocol::setPropertyForKeyInRequest(std::any(entry.record), kMetadataProperty, *mutableResult);

  if (wasMutable) return mutableResult;
  return mutableResult->copy();
}

// Goes from header to key to table and never reads the property. Callers must check for null.
std::shared_ptr<ZPURLRequestMetadata> metadata(const URLRequest& request) {
  auto key = request.valueForHTTPHeaderField(kZPRequestMappingHeader);
  if (!key) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "Request doesn't have a request mapping");
    return nullptr;
  }
  auto record = ZPURLRequestMetadataMapping::metadataForKey(*key);
  if (!record) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Request doesn't have a request mapping for mapping key %@", *key);
  }
  return record;
}

void setAllHTTPHeaderFields_nvzp(MutableURLRequest& self, const std::optional<HTTPHeaderFields>& fields) {
  // The key is read before the platform's setter runs, because that setter replaces every field,
  // the mapping header included.
  auto key = self.valueForHTTPHeaderField(kZPRequestMappingHeader);
  if (!key) {
    platform::runtime::invoke<MutableURLRequest::SetAllHeaderFieldsSig>(*self.instanceClass(),
                                                                        kSetAllReplacementSelector, self, fields);
    return;
  }
  // No fields counts as an empty set, so clearing all headers still leaves the key. With key K, a
  // caller's Accept: a plus a mapping header of J ends up as Accept: a plus a mapping header of K.
  HTTPHeaderFields kept = fields.value_or(HTTPHeaderFields());
  setMappingKey(kept, *key);
  // Invoking the plain setter selector here would re-enter this hook without end.
  platform::runtime::invoke<MutableURLRequest::SetAllHeaderFieldsSig>(*self.instanceClass(), kSetAllReplacementSelector,
                                                                      self, std::optional<HTTPHeaderFields>(kept));
}

void NSURLRequest_ZPURLRequestMetadata_load() {
  static std::once_flag once;
  // A second exchange would swap the implementations back, hence the once flag.
  std::call_once(once, [] {
    const auto& cls = URLRequest::runtimeClass();
    cls->addMethod<URLRequest::InitSig>(kInitReplacementSelector, initWithURL_nvzpCachePolicyTimeoutInterval);
    // The replacement must already be registered on the class, since the exchange looks up both
    // selectors there.
    nvzpsw_swizzleMethodWithMethod(cls, kInitSelector, kInitReplacementSelector);
  });
}

void NSMutableURLRequest_ZPURLRequestMetadata_load() {
  // This flag is separate from the initializer's, so the two hooks can be installed in either
  // order.
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& cls = MutableURLRequest::runtimeClass();
    cls->addMethod<MutableURLRequest::SetAllHeaderFieldsSig>(kSetAllReplacementSelector, setAllHTTPHeaderFields_nvzp);
    nvzpsw_swizzleMethodWithMethod(cls, kSetAllSelector, kSetAllReplacementSelector);
  });
}

}  // namespace zephra
