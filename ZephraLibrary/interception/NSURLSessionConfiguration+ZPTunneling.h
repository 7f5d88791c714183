// The session-configuration hooks: every default and ephemeral configuration the host makes
// lists the library's three URL-loading protocols first, in the order alternative stack,
// tunnelling, client certificate, and the protocol-class setter keeps them there ahead of
// whatever the host adds. Background configurations are left alone (their sessions consult no
// protocol class), with an Error line saying so.
//
// NSURLSessionConfigurationInit() exchanges the platform's factories and setter with the
// replacements below (a second call exchanges them back); the core installs and removes them
// with its lifecycle. Configurations made before installation are not touched; those made while
// the exchanges were in force keep their classes after removal.
//
// The library's protocol classes are found by name ("ZPChromiumURLProtocol",
// "ZPTunnelingURLProtocol", "ZPCertURLProtocol") whenever they are needed; a name that no
// component has defined is simply not put in.
//
// Each default or ephemeral configuration also starts a one-shot 0.5 s timer on the calling
// thread's run loop (default mode). When it fires while the exchanges are still in force and the
// configuration lacks one of the three classes, it raises the exception that names the missing
// one: the host took it out, which is a programming error.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLSessionConfiguration.h"

namespace zephra {

inline constexpr const char* kZPChromiumURLProtocolClassName = "ZPChromiumURLProtocol";
inline constexpr const char* kZPTunnelingURLProtocolClassName = "ZPTunnelingURLProtocol";
inline constexpr const char* kZPCertURLProtocolClassName = "ZPCertURLProtocol";

// The library's protocol classes that are defined, in the order every configuration lists them.
platform::URLSessionConfiguration::ProtocolClasses ZPLibraryURLProtocolClasses();

// Exchanges "defaultSessionConfiguration", "ephemeralSessionConfiguration",
// "backgroundSessionConfiguration:", "backgroundSessionConfigurationWithIdentifier:" (from
// system 8.0 on) and "setProtocolClasses:" with their "nvzp" replacements. Below system 7.0 it
// logs at Info and does nothing. A failed exchange is logged at Error and ends the function; the
// exchanges made before it stay.
void NSURLSessionConfigurationInit();

// Whether the exchanged protocol-class setter is in force now.
bool NSURLSessionConfigurationHooksInForce();

// ---- NSURLSessionConfiguration(ZPTunneling) ----
// The replacements. Each is registered under its own selector and reaches the platform's
// operation through that selector once exchanged; callers use the platform's factories.

// The platform's configuration with exactly the library's classes (set through the exchanged
// setter), and its 0.5 s check started.
std::shared_ptr<platform::URLSessionConfiguration> nvzpDefaultSessionConfiguration();
std::shared_ptr<platform::URLSessionConfiguration> nvzpEphemeralSessionConfiguration();
// The platform's background configuration, untouched, after an Error line naming the factory.
std::shared_ptr<platform::URLSessionConfiguration> nvzpBackgroundSessionConfigurationWithIdentifier(
    const std::string& identifier);
std::shared_ptr<platform::URLSessionConfiguration> nvzpBackgroundSessionConfiguration(const std::string& identifier);
// Sets the library's classes followed by the given ones without them, in the given order.
void nvzpSetProtocolClasses(platform::URLSessionConfiguration& self,
                            const platform::URLSessionConfiguration::ProtocolClasses& classes);
// Schedules the one-shot 0.5 s check of `configuration` on the calling thread's run loop. The
// timer's target, a one-element set, keeps the configuration alive until it fires.
void nvzpAddZPURLProtocolCheckWithConfiguration(
    const std::shared_ptr<platform::URLSessionConfiguration>& configuration);

// ---- NSSet(ZPTunneling) ----
using ZPSessionConfigurationSet = std::set<std::shared_ptr<platform::URLSessionConfiguration>>;

// The check itself, on the set that holds the one configuration: raises "Zephra Chromium
// Tunneling Protocol Registration", "Zephra Tunneling Protocol Registration" or "Zephra Cert
// Protocol Registration" for the first library class (in that order) the configuration lacks.
// Once the library has removed its exchanges it checks nothing: the host may then set any
// classes it likes. Otherwise, with all three present, it invalidates the timer.
void nvzpZPURLProtocolCheck(const ZPSessionConfigurationSet& set, platform::Timer& timer);

}  // namespace zephra
