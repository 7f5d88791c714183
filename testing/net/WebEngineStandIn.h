// The web engine's synchronous load, as far as URL loading sees it: a connection scheduled on
// the device's URL-loading thread in the engine's private run-loop mode
// "WebCoreSynchronousLoaderRunLoopMode", with that thread running only this mode until the
// load has ended. A protocol that takes such a request starts on that thread while its run
// loop is in that mode.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace testing_support {

struct SynchronousLoadResult {
  std::shared_ptr<platform::URLResponse> response;
  platform::Data body;
  std::optional<platform::Error> error;
};

class WebEngineStandIn {
 public:
  static constexpr const char* kSynchronousLoaderMode = "WebCoreSynchronousLoaderRunLoopMode";

  // Loads the request synchronously on the URL-loading thread and waits (real time, at most
  // `timeoutSeconds`) for the end. Redirects are followed; challenges get default handling.
  static SynchronousLoadResult load(const std::shared_ptr<platform::URLRequest>& request, double timeoutSeconds = 30);
};

}  // namespace testing_support
