// The unfiltered pasteboard proxy: the alternative lookup through the exchange record and the
// thread's proxy flag.
#include "ZPUIPasteboardProxy.h"

#include "ZPMethodSwizzleUtil.h"

namespace zephra {
namespace {

// Kept per thread, so a forward running on one thread does not make calls on another thread look
// like the proxy's.
thread_local bool tInvokedByZPUIPasteboardProxy = false;

}  // namespace

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForPasteboard(
    const std::shared_ptr<platform::UIPasteboard>& pb) {
  // A null pb is wrapped too, so callers get a proxy whose operations answer empty values, not a
  // null pointer.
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

bool ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread() { return tInvokedByZPUIPasteboardProxy; }

std::string ZPUIPasteboardProxy::alternativeSelector(const platform::runtime::Class& cls, std::string_view selector) {
  // forward() checks the returned name with respondsToSelector before invoking it.
  return ZPMethodSwizzleUtil::getAlternativeMethodMethod(cls, selector);
}

// The old value must be saved before the body raises the flag; saved afterwards, it would be true
// and the flag would stay raised on this thread.
ZPUIPasteboardProxy::ProxyFlagScope::ProxyFlagScope() : previous(tInvokedByZPUIPasteboardProxy) {
  tInvokedByZPUIPasteboardProxy = true;
}

// Restores instead of clearing: a nested scope saved true and puts true back, then the outermost
// puts back false.
ZPUIPasteboardProxy::ProxyFlagScope::~ProxyFlagScope() { tInvokedByZPUIPasteboardProxy = previous; }

}  // namespace zephra
