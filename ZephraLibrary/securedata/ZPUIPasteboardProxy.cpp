// The unfiltered pasteboard proxy.
#include "ZPUIPasteboardProxy.h"

namespace zephra {

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForPasteboard(
    const std::shared_ptr<platform::UIPasteboard>& pb) {
  return std::make_shared<ZPUIPasteboardProxy>(pb);
}

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForGeneralPasteboard() {
  return proxyForPasteboard(platform::UIPasteboard::generalPasteboard());
}

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForFindPasteboard() {
  return proxyForPasteboard(platform::UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false));
}

ZPUIPasteboardProxy::ZPUIPasteboardProxy(std::shared_ptr<platform::UIPasteboard> pasteboard)
    : pasteboard_(std::move(pasteboard)) {}

}  // namespace zephra
