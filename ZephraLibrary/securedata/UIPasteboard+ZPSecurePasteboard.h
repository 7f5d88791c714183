// Routing of the host's copy and paste by the clipboard policy. While the library runs, the 29
// reading and writing operations of the platform pasteboard class are exchanged with the "sb_"
// replacements here, so the policy holds for every copy and paste the host makes:
//   - while the library is not ready, or the policy is unauthorized, nothing is written to the
//     general pasteboard (reads still see it);
//   - under the managed-apps-only policy, the general pasteboard's writes and reads go to the
//     secure copy item (ZPSecureCopyItem.h);
//   - in every other case, on the Find and named pasteboards, and for every call made through a
//     ZPUIPasteboardProxy, the platform's own operation runs.
// pasteboardTypes and pasteboardTypesForItemSet are never exchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace zephra {

// The policy queries of the replacements; they read the library's state on every call.
class ZPSecureCopyUtils {
 public:
  static ZPSecureCopyUtils& instance();

  // The core exists, is ready, and the pasteboard policy is authorized or whitelist.
  bool allowsPasteboard() const;
  // The core exists, is ready, and the pasteboard policy is whitelist.
  bool isPasteboardDataOnlyForZephraApps() const;
  // The calling thread's proxy flag.
  bool isSelectorInvokedByZPPasteboardProxy() const;
};

// The 29 exchanged selectors, in the order they are exchanged.
const std::vector<std::string>& ZPPasteboardExchangedSelectors();

// Exchanges the 29 operations with their replacements (a second call exchanges them back).
// Given a dictionary, sets its "UIPasteboard" entry to {X: "sb_" + X}. A missing operation is
// logged; the exchanges made before it stay, and no entry is set.
void UIPasteboardMethodSwizzleInit(platform::PropertyList::Dictionary* swizzledMethods);

}  // namespace zephra
