// An 8 MiB upload with a body stream to a loopback origin through URLConnection, spooled
// against plain, same server, same run:
//   BM_SpooledUpload   the body pumped by the request-body spooler, every chunk also written
//                      to an encrypted spool file
//   BM_PlainUpload     the same body pumped into a plain bound pair, nothing on disk
// Both pumps run on the main run loop, as the connection's delegate does. The spooler's extra
// cost is the page file's encryption and the disk write of every chunk.
// Floor: BM_SpooledUpload / BM_PlainUpload <= 3.0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ZPKeymaster.h"
#include "bench/BenchDevice.h"
#include "bench/BenchRatio.h"
#include "interception/ZPInputStreamDiskSpoolingService.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Stream.h"
#include "platform/urlloading/URLConnection.h"
#include "testing/net/OriginServer.h"

namespace {

using platform::Data;
using platform::InputStream;
using platform::OutputStream;

constexpr std::size_t kBodySize = 8u << 20;
constexpr std::size_t kPairBuffer = zephra::ZPInputStreamDiskSpoolingService::kBufferSize;

// One device with an unlocked key master and one HTTP origin for the whole run.
struct Setup {
  bench_support::BenchDevice device{"spool-bench"};
  testing_support::OriginServer server;
  Data body = testing_support::OriginServer::bigBody(kBodySize);
  Setup() { zephra::ZPKeymaster::sharedInstance()->unlockWithAKSK(Data(32, 0x3c), Data(32, 0xc3)); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The baseline pump: bytes in memory into a bound pair, on space events, nothing else.
class PlainPump : public platform::StreamDelegate, public std::enable_shared_from_this<PlainPump> {
 public:
  explicit PlainPump(const Data& body) : body_(body) {}
  std::shared_ptr<InputStream> start() {
    std::shared_ptr<InputStream> in;
    platform::Stream::getBoundStreams(kPairBuffer, &in, &out_);
    out_->setDelegate(shared_from_this());
    out_->scheduleInRunLoop(platform::RunLoop::current(), platform::RunLoop::kDefaultMode);
    out_->open();
    return in;
  }
  void streamHandleEvent(const std::shared_ptr<platform::Stream>&, platform::StreamEvent event) override {
    if (event != platform::StreamEventHasSpaceAvailable || offset_ >= body_.size()) {
      if (event != platform::StreamEventOpenCompleted) out_->close();
      return;
    }
    long n = out_->write(body_.data() + offset_, std::min(kPairBuffer, body_.size() - offset_));
    if (n < 1) {
      out_->close();
      return;
    }
    offset_ += static_cast<std::size_t>(n);
  }

 private:
  const Data& body_;
  std::size_t offset_ = 0;
  std::shared_ptr<OutputStream> out_;
};

class CollectingDelegate : public platform::URLConnectionDelegate {
 public:
  bool respondsToSelector(std::string_view s) const override {
    return s == "connection:didReceiveData:" || s == "connectionDidFinishLoading:" || s == "connection:didFailWithError:";
  }
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { body.insert(body.end(), d.begin(), d.end()); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    failed = e.description();
    done = true;
  }
  Data body;
  bool done = false;
  std::string failed;
};

// Uploads one body; an empty text on success, what went wrong otherwise.
std::string upload(const std::shared_ptr<InputStream>& bodyStream) {
  auto request = platform::MutableURLRequest::requestWithURL(setup().server.url("/echo"));
  request->setHTTPMethod("POST");
  request->setHTTPBodyStream(bodyStream);
  auto delegate = std::make_shared<CollectingDelegate>();
  auto connection = platform::URLConnection::initWithRequestDelegate(request, delegate);
  while (!delegate->done) platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, 1.0, true);
  if (!delegate->failed.empty()) return delegate->failed;
  auto echo = testing_support::OriginServer::parseEcho(delegate->body);
  return echo["body-length"] == std::to_string(kBodySize) ? std::string() : "short upload";
}

void BM_SpooledUpload(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto spooler = std::make_shared<zephra::ZPInputStreamDiskSpoolingService>();
    auto body = spooler->createSpooledStreamFromStream(InputStream::inputStreamWithData(s.body));
    if (!spooler->spooledFilePath() || spooler->spooledFileDesc() < 0) {
      state.SkipWithError("no spool file");
      break;
    }
    if (auto failed = upload(body); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodySize));
}

void BM_PlainUpload(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto pump = std::make_shared<PlainPump>(s.body);
    if (auto failed = upload(pump->start()); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodySize));
}

BENCHMARK(BM_SpooledUpload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zephra::bench::runComparing(argc, argv, {
      {"8 MiB upload spooled / from a plain bound pair", "BM_SpooledUpload/real_time", {"BM_PlainUpload/real_time"},
       3.0, 3.0},
  });
}
