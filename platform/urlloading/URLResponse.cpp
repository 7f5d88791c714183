// Responses and their text forms.
#include "platform/urlloading/URLResponse.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/urlloading/URLRequest.h"

namespace platform {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "text/html; charset=UTF-8" -> ("text/html", "utf-8").
void splitContentType(const std::optional<std::string>& value, std::optional<std::string>& mime,
                      std::optional<std::string>& charset) {
  if (!value) return;
  std::string_view v(*value);
  std::size_t semi = v.find(';');
  std::string type = lower(trim(v.substr(0, semi)));
  if (!type.empty()) mime = type;
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    semi = v.find(';');
    std::string param = trim(v.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(std::string_view(param).substr(0, eq))) != "charset") continue;
    std::string cs = trim(std::string_view(param).substr(eq + 1));
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    if (!cs.empty()) charset = lower(cs);
  }
}

int64_t contentLength(const std::optional<std::string>& value) {
  if (!value) return NSURLResponseUnknownLength;
  std::string t = trim(*value);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return NSURLResponseUnknownLength;
  return n;
}

}  // namespace

URLResponse::URLResponse(URL url, std::optional<std::string> mimeType, int64_t expectedContentLength,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)), mimeType_(std::move(mimeType)), expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

std::string URLResponse::description() const { return "<NSURLResponse> { URL: " + descriptionOfURL(url_) + " }"; }

HTTPURLResponse::HTTPURLResponse(const URL& url, int64_t statusCode, std::string httpVersion, HTTPHeaderFields headers)
    : URLResponse(url, std::nullopt, contentLength(headers.value("Content-Length")), std::nullopt),
      statusCode_(statusCode), httpVersion_(std::move(httpVersion)), headers_(std::move(headers)) {
  splitContentType(headers_.value("Content-Type"), mimeType_, textEncodingName_);
}

std::shared_ptr<HTTPURLResponse> HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
    const URL& url, int64_t statusCode, const std::string& httpVersion, const HTTPHeaderFields& headerFields) {
  if (statusCode < 100 || statusCode > 599) return nullptr;
  return std::make_shared<HTTPURLResponse>(url, statusCode, httpVersion, headerFields);
}

std::string HTTPURLResponse::localizedStringForStatusCode(int64_t statusCode) {
  switch (statusCode) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 206: return "partial content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 307: return "temporarily redirected";
    case 308: return "permanent redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 407: return "proxy authentication required";
    case 500: return "internal server error";
    case 503: return "service unavailable";
    default: break;
  }
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  return "server error";
}

std::string HTTPURLResponse::description() const {
  return "<NSHTTPURLResponse> { URL: " + descriptionOfURL(url_) + " } { Status Code: " + std::to_string(statusCode_) +
         ", Headers " + headers_.description() + " }";
}

CachedURLResponse::CachedURLResponse(std::shared_ptr<URLResponse> response, Data data,
                                     URLCacheStoragePolicy storagePolicy)
    : response_(std::move(response)), data_(std::move(data)), storagePolicy_(storagePolicy) {}

std::string CachedURLResponse::description() const {
  return "<NSCachedURLResponse> { " + (response_ ? response_->description() : std::string("(null)")) + ", " +
         std::to_string(data_.size()) + " bytes, storage policy " + std::to_string(storagePolicy_) + " }";
}

}  // namespace platform
