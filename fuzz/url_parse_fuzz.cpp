// Fuzzes URL parsing and query items with arbitrary text: the URL reader, its accessors, the
// components reader and its query items must never crash, and a URL that parses must parse
// again from its own text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = platform::URL::URLWithString(text)) {
    (void)url->host();
    (void)url->user();
    (void)url->password();
    (void)url->path();
    (void)url->query();
    (void)url->fragment();
    (void)url->resourceSpecifier();
    (void)url->pathComponents();
    (void)url->lastPathComponent();
    (void)url->pathExtension();
    (void)url->URLByDeletingLastPathComponent();
    (void)url->URLByAppendingPathComponent("x y");
    if (!platform::URL::URLWithString(url->absoluteString())) __builtin_trap();
    if (auto c = platform::URLComponents::componentsWithURL(*url)) (void)c->queryItems();
  }
  static const auto base = platform::URL::URLWithString("https://example.com/a/b?c=d");
  if (base) (void)platform::URL::URLWithStringRelativeToURL(text, *base);
  if (auto c = platform::URLComponents::componentsWithString(text)) {
    (void)c->queryItems();
    (void)c->host();
    (void)c->path();
  }
  return 0;
}
