// The application main: registers the URL schemes of the main bundle's Info.plist, makes the
// application object from the principal class's name and the delegate from the delegate
// class's name (both through the runtime's class registry), launches the app and runs the main
// run loop until the app terminates.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Principal class: a class registered with the runtime as UIApplication or a subclass of it
// (nothing means "UIApplication"). Delegate class: a class registered with a factory for
// UIApplicationDelegate (nothing: no delegate). An unknown or unfit class raises
// "NSInternalInconsistencyException". Must run on the main thread.
//
// The delegate made here lives as long as the run: the main owns it, since the application
// object holds its delegate weakly. Returns 0 once the app has terminated (the platform's never
// returns; here a terminal front end ends with its input).
int UIApplicationMain(int argc, char* argv[], const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName);

// Registers with the device the URL schemes that the main bundle's Info.plist declares
// ("CFBundleURLTypes", each entry's "CFBundleURLSchemes"), as the system does when it installs
// an app; the schemes the device already has for the app stay. The application main runs it
// before launching; a test that launches the app by hand may run it too.
void registerMainBundleURLSchemes();

}  // namespace platform
