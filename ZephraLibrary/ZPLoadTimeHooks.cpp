// The library's work before main, from one static initializer. The library is a static
// archive, and a linker keeps only the members something refers to; its link options name
// this file's anchor, so every program that links the library keeps the initializer, and a host
// that only names the library's classes by string (its principal class, say) still finds them.
// Work that must happen at load time goes into runLoadTimeHooks(), which refers to it directly.
#include "ZephraUIApplication.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPCertURLProtocol.h"
#include "interception/ZPChromiumURLProtocol.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "interception/ZPURLProtocolHelper.h"

extern "C" void zephra_load_time_hooks_anchor() {}

namespace zephra {
namespace {

void runLoadTimeHooks() {
  // Known by name from load time on, so a host's main can name it as its principal class.
  ZephraUIApplication::runtimeClass();
  // Every request the process makes carries its mapping key, from before main on.
  NSURLRequest_ZPURLRequestMetadata_load();
  NSMutableURLRequest_ZPURLRequestMetadata_load();
  // The spool folder of request bodies goes when the application terminates.
  ZPURLProtocolHelper::installCoreSeams();
  // The client-certificate rules hear every configuration import.
  ZPCertTools::installCoreSeams();
  // The facade's tunnelling diagnostics start runs through the diagnostics manager.
  ZPTunnelingDiagnosticsManager::installCoreSeams();
  // A host that starts the library gets its tunnel: the protocol classes are registered by
  // name and URLIsAllowed answers.
  installTunnelingCoreSeams();
  // Known by name from load time on, so the core finds it when it registers the protocols.
  ZPCertURLProtocol::runtimeClass();
  // The alternative-stack protocol is known by name for its registration, and the core's
  // switches, each new tunnelling policy and every log-level change reach it.
  ZPChromiumURLProtocol::installHooks();
  // The core's creation and stop install and remove the session exchanges.
  installSessionHooksCoreSeams();
}

[[maybe_unused]] const bool gRan = (runLoadTimeHooks(), true);

}  // namespace
}  // namespace zephra
