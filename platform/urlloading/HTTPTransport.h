// The transport under the built-in loader: one libcurl easy handle per transfer, on a worker
// thread of its own, speaking HTTP/1.1 with TLS by OpenSSL.
//
// What libcurl is kept from doing, because the loading system does it itself: following
// redirects, answering 401 and 407, keeping cookies, reusing connections, resuming TLS
// sessions, checking certificates and host names, and resolving names. A transfer connects
// only to the address it is given (CURLOPT_CONNECT_TO), sends the "Host" field as set,
// sends a stream body chunked, and ends with NSURLErrorTimedOut when nothing moves for the
// transfer's idle time-out (real time).
//
// TLS: the delegate decides on the server's chain as presented (a blocking call on the worker
// thread; the handshake fails when it refuses) and, only when the server sends a
// CertificateRequest and after the chain was accepted, on the identity to present. Without
// session resumption and reuse, every connection raises that decision anew.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/Device.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"
#include "platform/urlloading/HTTPParsing.h"

namespace platform {

// Where the bytes of a stream body come from: read blocks until some bytes, the end (0) or
// an error (-1), and gives up (-1) soon after `cancelled` turns true.
class HTTPBodySource {
 public:
  virtual ~HTTPBodySource() = default;
  virtual long read(uint8_t* buffer, std::size_t capacity, const std::atomic<bool>& cancelled) = 0;
};

struct HTTPTransferOrder {
  URL url;
  std::string method = "GET";
  HTTPHeaderFields headers;
  std::optional<Data> body;
  std::shared_ptr<HTTPBodySource> bodyStream;  // sent chunked
  double idleTimeout = 60.0;                   // seconds of real time
  // The address to connect to instead of the URL's host and port.
  std::string connectHost = "127.0.0.1";
  int connectPort = 0;
};

// The identity a client presents; borrowed for the length of the call that returns it.
struct TLSClientIdentity {
  X509* certificate = nullptr;
  EVP_PKEY* privateKey = nullptr;
  std::vector<X509*> chain;
};

// How a transfer reports. Every call comes from the transfer's worker thread, in order.
class HTTPTransferDelegate {
 public:
  virtual ~HTTPTransferDelegate() = default;
  // The server's chain as presented, leaf first (borrowed for the call). Nothing accepts it;
  // an error code fails the handshake with that NSURLErrorDomain code.
  virtual std::optional<int32_t> transferEvaluateServerChain(const std::vector<X509*>& chain) = 0;
  // The server asked for a certificate. True with `identity` filled presents it; true with
  // it empty goes on without one; false with `errorCode` set fails the handshake.
  virtual bool transferSelectClientIdentity(const std::vector<Data>& acceptableIssuers, TLSClientIdentity& identity,
                                            int32_t& errorCode) = 0;
  virtual void transferDidReceiveResponse(const HTTPResponseHead& head) = 0;
  virtual void transferDidReceiveData(const uint8_t* bytes, std::size_t length) = 0;
  virtual void transferDidSendBodyData(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalExpected) {}
  // The end, once, unless the transfer was cancelled. No error: the response is complete.
  virtual void transferDidComplete(const std::optional<Error>& error) = 0;
  // The transfer was cancelled (on the cancelling thread): a decision that the worker waits
  // for must give up now, or the worker could not be joined.
  virtual void transferWasCancelled() {}
};

class HTTPTransfer {
 public:
  // Stops the transfer as soon as it can; its delegate hears nothing more.
  void cancel();

  // Internal: the worker's state.
  struct State;
  explicit HTTPTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class HTTPTransport : public device::DeviceService {
 public:
  static HTTPTransport& current();

  // Starts a transfer on a worker thread: an idle one when there is one, else a new one. After
  // shutdown the delegate hears NSURLErrorCancelled at once (on the calling thread).
  std::shared_ptr<HTTPTransfer> start(HTTPTransferOrder order, std::shared_ptr<HTTPTransferDelegate> delegate);

  // Cancels every transfer and joins every worker.
  void shutdown() override;
  ~HTTPTransport() override;

 private:
  // One transfer at a time; between transfers it waits a while for the next one before it
  // ends, since starting a thread costs more than the transport's own work on a small GET.
  struct Worker {
    std::thread thread;
    std::shared_ptr<HTTPTransfer> transfer;     // set while it runs one (or is about to)
    std::shared_ptr<HTTPTransfer::State> state;
    std::condition_variable wake;
    bool exited = false;
  };
  void work(Worker& worker);
  void reapLocked(std::vector<std::thread>& finished);
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopped_ = false;
};

// The NSURLErrorDomain code for a libcurl result.
int32_t URLErrorCodeForCurlCode(int curlCode);

}  // namespace platform
