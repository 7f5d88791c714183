// Errors of URL loading, in NSURLErrorDomain, and the user-information keys that name the
// failing URL.
#pragma once

#include <cstdint>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace platform {

inline constexpr const char* NSURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr const char* NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

enum URLErrorCode : int32_t {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorUserCancelledAuthentication = -1012,
  NSURLErrorRequestBodyStreamExhausted = -1021,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateUntrusted = -1202,
  NSURLErrorClientCertificateRejected = -1205,
};

// An NSURLErrorDomain error with its standard text and, when a URL is given, the failing URL
// under both keys (its password left out).
Error URLLoadingError(int32_t code, const URL* failingURL = nullptr);
inline Error URLLoadingError(int32_t code, const URL& failingURL) { return URLLoadingError(code, &failingURL); }

}  // namespace platform
