// Responses: URLResponse, its HTTP form HTTPURLResponse, and CachedURLResponse, a response
// with its body as the URL cache keeps it. All three are immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"

namespace platform {

// How a response may be kept by the URL cache.
enum URLCacheStoragePolicy : int32_t {
  NSURLCacheStorageAllowed = 0,
  NSURLCacheStorageAllowedInMemoryOnly = 1,
  NSURLCacheStorageNotAllowed = 2,
};

// expectedContentLength when the length is not known.
inline constexpr int64_t NSURLResponseUnknownLength = -1;

class URLResponse {
 public:
  URLResponse(URL url, std::optional<std::string> mimeType, int64_t expectedContentLength,
              std::optional<std::string> textEncodingName);
  virtual ~URLResponse() = default;

  const URL& url() const { return url_; }
  const std::optional<std::string>& MIMEType() const { return mimeType_; }
  int64_t expectedContentLength() const { return expectedContentLength_; }
  const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }

  virtual std::string description() const;

 protected:
  URL url_;
  std::optional<std::string> mimeType_;
  int64_t expectedContentLength_;
  std::optional<std::string> textEncodingName_;
};

class HTTPURLResponse : public URLResponse {
 public:
  // Nothing for a status outside 100-599. MIME type, text encoding and expected length are
  // read from "Content-Type" and "Content-Length".
  static std::shared_ptr<HTTPURLResponse> initWithURLStatusCodeHTTPVersionHeaderFields(
      const URL& url, int64_t statusCode, const std::string& httpVersion, const HTTPHeaderFields& headerFields);

  int64_t statusCode() const { return statusCode_; }
  const std::string& HTTPVersion() const { return httpVersion_; }
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  // Letter case of the name is ignored.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }

  // The reason phrase of a status ("not found"), lower case as the platform gives it.
  static std::string localizedStringForStatusCode(int64_t statusCode);

  // "<NSHTTPURLResponse> { URL: ... } { Status Code: 200, Headers { ... } }", credential
  // values redacted.
  std::string description() const override;

  HTTPURLResponse(const URL& url, int64_t statusCode, std::string httpVersion, HTTPHeaderFields headers);

 private:
  int64_t statusCode_;
  std::string httpVersion_;
  HTTPHeaderFields headers_;
};

class CachedURLResponse {
 public:
  CachedURLResponse(std::shared_ptr<URLResponse> response, Data data,
                    URLCacheStoragePolicy storagePolicy = NSURLCacheStorageAllowed);

  const std::shared_ptr<URLResponse>& response() const { return response_; }
  const Data& data() const { return data_; }
  URLCacheStoragePolicy storagePolicy() const { return storagePolicy_; }

  std::string description() const;

 private:
  std::shared_ptr<URLResponse> response_;
  Data data_;
  URLCacheStoragePolicy storagePolicy_;
};

}  // namespace platform
