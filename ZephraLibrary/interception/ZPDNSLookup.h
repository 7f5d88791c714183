// Name resolution for the diagnostics: the first IPv4 address of a host name, as text.
//
// The lookup runs through the platform's host objects (the device's host table) and answers on
// the run loop of the thread that started it, in the default mode; that thread's run loop must
// run for the answer to come. An empty name answers at once, before the call returns.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zephra {

class ZPDNSLookup {
 public:
  // The dotted-decimal text of the first IPv4 address, or nothing (empty name, unknown name,
  // no IPv4 address, or a lookup that could not start).
  using CompletionHandler = std::function<void(const std::optional<std::string>& address)>;

  static void lookUpHostnameCompletionHandler(const std::string& hostname, CompletionHandler completionHandler);

  ZPDNSLookup() = delete;
};

}  // namespace zephra
