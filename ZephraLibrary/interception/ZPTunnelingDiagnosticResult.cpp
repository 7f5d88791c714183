// Diagnostic result records.
#include "interception/ZPTunnelingDiagnosticResult.h"

namespace zephra {

// Builds immutable result records: the factory hands its arguments to the constructor through
// make_shared, and callers get a pointer to const that threads can share.
std::shared_ptr<const ZPTunnelingDiagnosticResult>
ZPTunnelingDiagnosticResult::resultWithCodeSuccessfulTimestampResultDescription(uint64_t code, bool successful,
                                                                               double timestamp,
                                                                               std::string resultDescription) {
  return std::make_shared<const ZPTunnelingDiagnosticResult>(code, successful, timestamp,
                                                             std::move(resultDescription));
}

// The text comes by value and is moved into a const member, so a caller passing a temporary pays
// for no copy.
ZPTunnelingDiagnosticResult::ZPTunnelingDiagnosticResult(uint64_t code, bool successful, double timestamp,
                                                         std::string resultDescription)
    : resultCode_(code), successful_(successful), timestamp_(timestamp),
      resultDescription_(std::move(resultDescription)) {}

}  // namespace zephra
