// Request creation with the request-mapping hook in force against the same loop with the
// initializer exchanged back to the platform's own, same run:
//   BM_RequestCreationMapped/L     requestWithURL and a copy, while L other requests are alive
//   BM_RequestCreationPlatform/L   the same with the platform's initializer
// for L = 10, 1,000 and 100,000. The hook's cost is one random key, one record and one table
// insert per request, and the table's lookups and purges are constant time, so the ratio
// Mapped / Platform must stay the same from L = 10 to L = 100,000.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "NSObject+NVZPSwizzle.h"
#include "bench/BenchRatio.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "platform/urlloading/URLRequest.h"

namespace {

const platform::URL& url() {
  static const platform::URL u = *platform::URL::URLWithString("https://origin.test/path?query=1");
  return u;
}

void createRequests(benchmark::State& state) {
  std::vector<std::shared_ptr<platform::URLRequest>> live;
  live.reserve(static_cast<std::size_t>(state.range(0)));
  for (int64_t i = 0; i < state.range(0); ++i) live.push_back(platform::URLRequest::requestWithURL(url()));
  for (auto _ : state) {
    auto request = platform::MutableURLRequest::requestWithURL(url());
    auto copy = request->copy();
    benchmark::DoNotOptimize(copy);
  }
}

// Swaps the initializer back to the platform's for the length of one benchmark.
struct PlatformInitializer {
  PlatformInitializer() { swap(); }
  ~PlatformInitializer() { swap(); }
  static void swap() {
    zephra::nvzpsw_swizzleMethodWithMethod(platform::URLRequest::runtimeClass(),
                                           "initWithURL:cachePolicy:timeoutInterval:",
                                           "initWithURL_nvzp:cachePolicy:timeoutInterval:");
  }
};

void BM_RequestCreationMapped(benchmark::State& state) {
  if (!platform::URLRequest::requestWithURL(url())->valueForHTTPHeaderField(zephra::kZPRequestMappingHeader)) {
    state.SkipWithError("the mapping hook is not in force");
    return;
  }
  createRequests(state);
}

void BM_RequestCreationPlatform(benchmark::State& state) {
  PlatformInitializer platformOnly;
  if (platform::URLRequest::requestWithURL(url())->valueForHTTPHeaderField(zephra::kZPRequestMappingHeader)) {
    state.SkipWithError("the mapping hook is still in force");
    return;
  }
  createRequests(state);
}

BENCHMARK(BM_RequestCreationMapped)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RequestCreationPlatform)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  return zephra::bench::runComparing(argc, argv, {
      {"request creation mapped / platform, 10 live requests", "BM_RequestCreationMapped/10",
       {"BM_RequestCreationPlatform/10"}, 0, 0},
      {"request creation mapped / platform, 1,000 live requests", "BM_RequestCreationMapped/1000",
       {"BM_RequestCreationPlatform/1000"}, 0, 0},
      {"request creation mapped / platform, 100,000 live requests", "BM_RequestCreationMapped/100000",
       {"BM_RequestCreationPlatform/100000"}, 0, 0},
  });
}
