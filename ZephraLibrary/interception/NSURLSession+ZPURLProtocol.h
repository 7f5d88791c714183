// The session hooks: every session the host makes through the session factory gets a
// ZPURLSessionDataDelegateProxy as its delegate, around the host's own delegate (or around none).
//
// NSURLSessionInit() exchanges the platform's "sessionWithConfiguration:delegate:delegateQueue:"
// with its replacement (a second call exchanges it back). The core installs and removes both
// this and the session-configuration hooks with its lifecycle, through the hooks that
// installSessionHooksCoreSeams() fills. The shared session is not made through the factory and
// keeps no delegate.
#pragma once

#include <memory>

#include "platform/foundation/OperationQueue.h"
#include "platform/urlloading/URLSession.h"

namespace zephra {

// Logs at Info and exchanges the session factory; a failed exchange is logged at Error.
void NSURLSessionInit();

// ---- NSURLSession(ZPURLProtocol) ----

// The factory replacement, registered under "nvzpSessionWithConfiguration:delegate:delegateQueue:":
// the platform's session with a new proxy around `delegate` as its delegate.
std::shared_ptr<platform::URLSession> nvzpSessionWithConfigurationDelegateDelegateQueue(
    const std::shared_ptr<platform::URLSessionConfiguration>& configuration,
    const std::shared_ptr<platform::URLSessionDelegate>& delegate,
    const std::shared_ptr<platform::OperationQueue>& delegateQueue);

// Fills the core's hooks sessionConfigurationInit (NSURLSessionConfigurationInit) and
// sessionInit (NSURLSessionInit). Runs when the library is linked; tests that reset the core's
// hooks call it to put them back.
void installSessionHooksCoreSeams();

}  // namespace zephra
