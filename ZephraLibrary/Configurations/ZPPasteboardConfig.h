// The clipboard policy, type 101: may the host copy and paste, and the keys that secure copy
// and paste between managed apps use.
#pragma once

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"
#include "platform/foundation/PropertyList.h"

namespace zephra {

class ZPPasteboardConfig : public ZPPolicyConfig<PBZPClipboardPolicy> {
 public:
  static std::shared_ptr<const PBZPClipboardPolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPClipboardPolicy> clipboardPolicy() const { return policy(); }
  ZPPasteboardPolicy pasteboardPolicy() const;
  // Bundle identifier -> that app's 32-byte pasteboard key; null when the policy carries no
  // keys or they do not read. Read from pasteboard-operation threads too.
  std::shared_ptr<const platform::PropertyList::Dictionary> securePasteboardKeysDict() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
  void willKeep(const std::shared_ptr<const PBZPConfiguration>& pb,
                const std::shared_ptr<const PBZPClipboardPolicy>& policy) override;
  void didKeepLocked() override { keys_ = std::move(pendingKeys_); }

 private:
  std::shared_ptr<const platform::PropertyList::Dictionary> pendingKeys_;
  std::shared_ptr<const platform::PropertyList::Dictionary> keys_;
};

}  // namespace zephra
