// The process-information object: what the process knows about itself.
#pragma once

#include <string>

namespace platform {

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();

  // A new string on every call that no other call, here or in another process, gives: 128
  // random bits from the system's generator, written as "8-4-4-4-12" upper-case hex digits.
  // Not guessable, so it can name a private temporary file.
  std::string globallyUniqueString() const;
  int processIdentifier() const;
};

}  // namespace platform
