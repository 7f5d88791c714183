// The direct libcurl client of the gateway stand-in.
#include "testing/net/DirectGatewayClient.h"

#include <cstring>

#include "platform/urlloading/HTTPHeaderFields.h"
#include "testing/pki/TestPKI.h"

namespace testing_support {
namespace {

// libcurl may hand over one body in several pieces, so each call appends. Returning anything but
// the number of bytes received would make libcurl abort the transfer.
size_t collectBody(char* p, size_t size, size_t n, void* user) {
  auto* body = static_cast<platform::Data*>(user);
  body->insert(body->end(), reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. Neither of those normally holds a colon, so they add no field.
size_t collectHeader(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // An interim response such as 100 has a head of its own; clearing here leaves the fields of the
  // last head only.
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response head
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// With CURL_BLOB_NOCOPY libcurl reads the PEM text where it lies, so the string passed in must
// stay alive and unchanged until the transfer is over.
curl_blob blobOf(const std::string& pem) {
  curl_blob b;
  b.data = const_cast<char*>(pem.data());
  b.len = pem.size();
  b.flags = CURL_BLOB_NOCOPY;
  return b;
}

}  // namespace

// Gives the first match only; a field that was sent several times has to be read from `headers`.
std::optional<std::string> DirectGatewayResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (platform::equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

DirectGatewayClient::DirectGatewayClient(std::string gatewayHost, int gatewayPort, const TestCertificate& pinned)
    : host_(std::move(gatewayHost)), port_(gatewayPort), pinnedPem_(pinned.certificatePem), easy_(curl_easy_init()) {}

DirectGatewayClient::~DirectGatewayClient() { curl_easy_cleanup(easy_); }

// Copies the PEM texts, which every later send presents until another identity replaces them.
void DirectGatewayClient::setClientIdentity(const TestCertificate& identity) {
  clientCertPem_ = identity.certificatePem;
  clientKeyPem_ = identity.keyPem;
}

// Blocks until the exchange ends. The handle remains the caller's, and a transport failure is
// reported in `result`, with `status` left at 0 if no response arrived.
DirectGatewayResponse performCurlExchange(CURL* easy, const CurlExchange& x) {
  DirectGatewayResponse out;
  // Drops the options of the previous exchange, among them its method, its client certificate and
  // the pointers to that call's local variables.
  curl_easy_reset(easy);
  curl_slist* to = curl_slist_append(nullptr, x.connectTo.c_str());
  curl_slist* headers = nullptr;
  for (const auto& line : x.headerLines) headers = curl_slist_append(headers, line.c_str());
  // No "Expect: 100-continue" round trip: the library's transport sends bodies at once too.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for timeouts, which matters because the gateway calls this on
  // its worker threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, x.timeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // With no reused connection and no cached TLS session, each HTTPS exchange makes a full
  // handshake.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // The anchor given is the only one: no system roots.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_blob anchor = blobOf(x.anchorPem);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &anchor);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this libcurl collects no certificate details, and the count read after the transfer
  // would stay 0.
  curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  curl_blob cert = blobOf(x.clientCertPem);
  curl_blob key = blobOf(x.clientKeyPem);
  if (!x.clientCertPem.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // NOBODY tells libcurl to expect no body; with HEAD as a mere custom method it would wait for
  // the bytes that Content-Length announces.
  if (x.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (x.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }
  // POSTFIELDS selects libcurl's POST handling, while a PUT or PATCH set above still names the
  // method on the request line. These methods come here with an empty body too, so that a length
  // of 0 is sent. The bytes are not copied: x.body must last until the transfer ends.
  if (!x.body.empty() || x.method == "POST" || x.method == "PUT" || x.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(x.body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out.headers);

  out.result = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
    // The certificate list belongs to the handle, so only its count is taken and nothing is freed.
    out.presentedCertificates = info->num_of_certs;
  }
  // libcurl uses both lists without copying them, so they can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(to);
  return out;
}

DirectGatewayResponse DirectGatewayClient::send(const std::string& method, const std::string& pathAndQuery,
                                                const std::vector<std::string>& headerLines, const platform::Data& body) {
  CurlExchange x;
  x.method = method;
  x.url = "https://" + host_ + pathAndQuery;
  x.connectTo = host_ + ":443:127.0.0.1:" + std::to_string(port_);
  x.headerLines = headerLines;
  x.body = body;
  x.anchorPem = pinnedPem_;
  x.clientCertPem = clientCertPem_;
  x.clientKeyPem = clientKeyPem_;
  return performCurlExchange(easy_, x);
}

}  // namespace testing_support
