// Texts of the URL-loading errors.
#include "platform/urlloading/URLError.h"

#include "platform/urlloading/URLRequest.h"

namespace platform {
namespace {

// Builds the NSURLErrorDomain errors that the loading code reports. A code is turned into a fixed
// English text, which URLLoadingError stores under NSLocalizedDescriptionKey, adding the failing
// URL when there is one. A code without a case of its own still makes an error: it keeps its
// number and carries the default text.
const char* textFor(int32_t code) {
  switch (code) {
    case NSURLErrorCancelled: return "cancelled";
    case NSURLErrorBadURL: return "unsupported URL";
    case NSURLErrorTimedOut: return "The request timed out.";
    case NSURLErrorUnsupportedURL: return "unsupported URL";
    case NSURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case NSURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case NSURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case NSURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case NSURLErrorBadServerResponse: return "The server returned an invalid response.";
    // The three escaped bytes are the UTF-8 form of the apostrophe. The last escape ends at the
    // "t" only because that is no hexadecimal digit; a letter from a to f there would be read as
    // part of it.
    case NSURLErrorUserCancelledAuthentication: return "The operation couldn\xe2\x80\x99t be completed. (user cancelled authentication)";
    case NSURLErrorRequestBodyStreamExhausted: return "The request body stream was exhausted.";
    case NSURLErrorSecureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NSURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case NSURLErrorClientCertificateRejected: return "The server did not accept the certificate.";
    default: return "An unknown error occurred.";
  }
}

}  // namespace

Error URLLoadingError(int32_t code, const URL* failingURL) {
  Error e(NSURLErrorDomain, code, {{NSLocalizedDescriptionKey, textFor(code)}});
  if (failingURL != nullptr) {
    // Both keys get the same string, so a reader must not expect a URL object under
    // NSURLErrorFailingURLErrorKey. With a null failingURL both keys are absent, not empty.
    std::string text = descriptionOfURL(*failingURL);
    e.userInfo[NSURLErrorFailingURLErrorKey] = text;
    e.userInfo[NSURLErrorFailingURLStringErrorKey] = text;
  }
  return e;
}

}  // namespace platform
