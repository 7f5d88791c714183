// The alternative HTTP stack as the library sees it: the delegate protocol through which the
// stack reports a load, and every operation the library calls on the stack's classes.
//
// The stack is not part of the library. Its classes "NVURLConnection", "WardenConfig" and
// "WardenRule" are runtime classes (platform/runtime/Runtime.h) that the library looks up by
// name at every use; when one is absent, whatever needs it does nothing. The library calls
//   - class operations on the class's metaclass, with the signatures below;
//   - the factory of each class for a runtime::Object (an uninitialised instance), then its
//     initializer, then instance operations, all through the instance's own class table
//     (runtime::send), with the receiver first as `runtime::Object&`.
// A stack that registers other signatures for these selectors is refused at the call
// ("NSInvalidArgumentException"), as a message the receiver does not understand is.
//
// What the library relies on:
//   - "RemoveAllWardens" forgets every gateway given before; "CreateOrUpdateWarden:andRules:"
//     makes a gateway and its rules (possibly none) take effect for later loads. The gateway
//     configuration may be null when "WardenConfig" is absent.
//   - "canHandleRequest:" answers YES exactly when the stack will load the request.
//   - "initWithRequest:delegate:startImmediately:" with YES starts the load at once. The stack
//     keeps its delegate until the load ends or is cancelled and reports on threads of its
//     choosing; each delegate operation is sent only when the delegate answers its selector.
//   - After "cancel" no delegate operation begins. The stack allows cancel from inside one of
//     its own delegate operations.
//   - "enableCache:" caches responses only while YES; "clearCookies" forgets the cookies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {
class InputStream;
}

namespace zephra {

// Every operation is optional; the stack asks respondsToSelector with the selectors below.
class NVURLConnectionDelegate {
 public:
  using Connection = std::shared_ptr<platform::runtime::Object>;

  virtual ~NVURLConnectionDelegate() = default;
  virtual bool respondsToSelector(std::string_view selector) const { return false; }

  // "nvconnection:willSendRequest:redirectResponse:": the request to go on with.
  virtual std::shared_ptr<platform::URLRequest> nvconnectionWillSendRequestRedirectResponse(
      const Connection& connection, const std::shared_ptr<platform::URLRequest>& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) {
    return request;
  }
  // "nvconnection:didReceiveResponse:".
  virtual void nvconnectionDidReceiveResponse(const Connection& connection,
                                              const std::shared_ptr<platform::URLResponse>& response) {}
  // "nvconnection:didReceiveData:".
  virtual void nvconnectionDidReceiveData(const Connection& connection, const platform::Data& data) {}
  // "nvconnection:didFailWithError:".
  virtual void nvconnectionDidFailWithError(const Connection& connection, const platform::Error& error) {}
  // "nvconnectionDidFinishLoading:".
  virtual void nvconnectionDidFinishLoading(const Connection& connection) {}
  // "nvconnectionShouldUseCredentialStorage:".
  virtual bool nvconnectionShouldUseCredentialStorage(const Connection& connection) { return true; }
  // "nvconnection:willSendRequestForAuthenticationChallenge:": answered through the
  // challenge's sender, now or later.
  virtual void nvconnectionWillSendRequestForAuthenticationChallenge(
      const Connection& connection, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {}
  // "nvconnection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:".
  virtual void nvconnectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(const Connection& connection,
                                                                                     int64_t bytesWritten,
                                                                                     int64_t totalBytesWritten,
                                                                                     int64_t totalBytesExpectedToWrite) {}
  // "nvconnection:needNewBodyStream:": a stream that sends the body again, or null.
  virtual std::shared_ptr<platform::InputStream> nvconnectionNeedNewBodyStream(
      const Connection& connection, const std::shared_ptr<platform::URLRequest>& request) {
    return nullptr;
  }
  // "nvconnection:willCacheResponse:": what to cache, or null for nothing.
  virtual std::shared_ptr<platform::CachedURLResponse> nvconnectionWillCacheResponse(
      const Connection& connection, const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) {
    return cachedResponse;
  }
};

// The delegate selectors.
inline constexpr std::string_view kNVSelWillSendRequest = "nvconnection:willSendRequest:redirectResponse:";
inline constexpr std::string_view kNVSelDidReceiveResponse = "nvconnection:didReceiveResponse:";
inline constexpr std::string_view kNVSelDidReceiveData = "nvconnection:didReceiveData:";
inline constexpr std::string_view kNVSelDidFailWithError = "nvconnection:didFailWithError:";
inline constexpr std::string_view kNVSelDidFinishLoading = "nvconnectionDidFinishLoading:";
inline constexpr std::string_view kNVSelShouldUseCredentialStorage = "nvconnectionShouldUseCredentialStorage:";
inline constexpr std::string_view kNVSelWillSendRequestForChallenge =
    "nvconnection:willSendRequestForAuthenticationChallenge:";
inline constexpr std::string_view kNVSelDidSendBodyData =
    "nvconnection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:";
inline constexpr std::string_view kNVSelNeedNewBodyStream = "nvconnection:needNewBodyStream:";
inline constexpr std::string_view kNVSelWillCacheResponse = "nvconnection:willCacheResponse:";
inline constexpr std::string_view kNVSelCanAuthenticateAgainstProtectionSpace =
    "nvconnection:canAuthenticateAgainstProtectionSpace:";

// The stack's classes and their operations, as the library calls them.
namespace nvstack {

using platform::runtime::Object;

inline constexpr const char* kConnectionClassName = "NVURLConnection";
inline constexpr const char* kWardenConfigClassName = "WardenConfig";
inline constexpr const char* kWardenRuleClassName = "WardenRule";

// ---- "NVURLConnection", class side ----
inline constexpr const char* kSetLogLevel = "setLogLevel:";
using SetLogLevelSig = void(int32_t level);
inline constexpr const char* kClearCookies = "clearCookies";
using ClearCookiesSig = void();
inline constexpr const char* kEnableCache = "enableCache:";
using EnableCacheSig = void(bool enable);
inline constexpr const char* kRemoveAllWardens = "RemoveAllWardens";
using RemoveAllWardensSig = void();
inline constexpr const char* kCreateOrUpdateWardenAndRules = "CreateOrUpdateWarden:andRules:";
using CreateOrUpdateWardenAndRulesSig = void(const std::shared_ptr<Object>& config,
                                             const std::vector<std::shared_ptr<Object>>& rules);
inline constexpr const char* kCanHandleRequest = "canHandleRequest:";
using CanHandleRequestSig = bool(const std::shared_ptr<platform::URLRequest>& request);

// ---- "NVURLConnection", instance side ----
inline constexpr const char* kInitWithRequestDelegateStartImmediately = "initWithRequest:delegate:startImmediately:";
using InitWithRequestDelegateStartImmediatelySig = void(Object& self,
                                                        const std::shared_ptr<platform::MutableURLRequest>& request,
                                                        const std::shared_ptr<NVURLConnectionDelegate>& delegate,
                                                        bool startImmediately);
inline constexpr const char* kCancel = "cancel";
using CancelSig = void(Object& self);

// ---- "WardenConfig" and "WardenRule" ----
inline constexpr const char* kInit = "init";
using InitSig = void(Object& self);
using SetStringSig = void(Object& self, const std::string& value);
using SetDataSig = void(Object& self, const platform::Data& value);
using SetBoolSig = void(Object& self, bool value);
inline constexpr const char* kSetHostAndPort = "setHostAndPort:";                  // SetStringSig
inline constexpr const char* kSetClientCert = "setClientCert:";                    // SetDataSig
inline constexpr const char* kSetClientCertPassword = "setClientCertPassword:";    // SetStringSig
inline constexpr const char* kSetServerCert = "setServerCert:";                    // SetDataSig
inline constexpr const char* kSetAcceptSelfSignedServerCert = "setAcceptSelfSignedServerCert:";  // SetBoolSig
inline constexpr const char* kSetMUserId = "setMUserId:";                          // SetStringSig
inline constexpr const char* kSetMAppBundleId = "setMAppBundleId:";                // SetStringSig
inline constexpr const char* kSetMDeviceId = "setMDeviceId:";                      // SetStringSig
inline constexpr const char* kSetConfigId = "setConfigId:";                        // SetStringSig
inline constexpr const char* kAddExtraHeaderAndValue = "AddExtraHeader:andValue:";
using AddExtraHeaderAndValueSig = void(Object& self, const std::string& name, const std::string& value);
inline constexpr const char* kSetService = "setService:";                          // SetStringSig
inline constexpr const char* kSetMatchPattern = "setMatchPattern:";                // SetStringSig

}  // namespace nvstack
}  // namespace zephra
