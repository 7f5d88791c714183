// Pasteboards and the device's pasteboard server.
#include "platform/uikit/UIPasteboard.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/device/Device.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"

namespace platform {

// Keeps the pasteboards of the current device and carries out what apps do with them. A public
// item method calls through the runtime class by selector, which reaches the function that
// install() registered, and that one reads or writes the board under the board's lock. The
// server's map holds the lasting references to boards, while a pasteboard object has only a weak
// one, so removing a name empties and invalidates the objects still held. The server's lock covers
// names and the board's lock covers contents; the code here never holds both at once.
struct UIPasteboard::Board {
  mutable std::mutex mutex;
  UIPasteboardItems items;
  // Rises by one for each write, not for each item: adding three items in one call moves it by
  // one.
  int64_t changeCount = 0;
};

namespace {

// The pasteboards of one device. The general and Find pasteboards exist from the start. The
// server owns the boards; pasteboard objects only point at them, so removal is final.
struct PasteboardServer {
  // The object is kept beside its board so that asking for a name again returns the same object.
  // The board reference is the one that keeps the contents alive.
  struct Entry {
    std::shared_ptr<UIPasteboard> pasteboard;
    std::shared_ptr<UIPasteboard::Board> board;
  };
  // Guards the map and the counter. add() does not take it, so callers other than the constructor
  // must hold it already.
  std::mutex mutex;
  std::unordered_map<std::string, Entry> boards;
  uint64_t uniqueCounter = 0;

  PasteboardServer() {
    for (const char* name : {UIPasteboardNameGeneral, UIPasteboardNameFind}) add(name);
  }
  // Replaces an entry that already has this name, which would invalidate the old object, so
  // callers look the name up first.
  std::shared_ptr<UIPasteboard> add(const std::string& name) {
    auto board = std::make_shared<UIPasteboard::Board>();
    auto pb = std::make_shared<UIPasteboard>(name, board);
    boards[name] = Entry{pb, board};
    return pb;
  }
};

// Looked up on each call and not cached, so the pasteboards follow whichever device is current.
PasteboardServer& server() { return device::Device::current().service<PasteboardServer>(); }

// Looks only at which types are present, not at their values. An empty type list matches nothing.
bool itemHasAny(const UIPasteboardItem& item, const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (item.count(t) != 0) return true;
  }
  return false;
}

// Only data and strings convert, a string to its bytes; images and colours give nothing.
std::optional<Data> asDataValue(const UIPasteboardValue& v) {
  if (const Data* d = v.asData()) return *d;
  if (const std::string* s = v.asString()) return dataFromString(*s);
  return std::nullopt;
}

std::optional<std::string> asStringValue(const UIPasteboardValue& v) {
  if (const std::string* s = v.asString()) return *s;
  if (const Data* d = v.asData()) return stringFromData(*d);
  return std::nullopt;
}

// Falls back on text, so a URL stored as a string or as data is parsed here.
std::optional<URL> asURLValue(const UIPasteboardValue& v) {
  if (const URL* u = v.asURL()) return *u;
  if (auto s = asStringValue(v)) return URL::URLWithString(*s);
  return std::nullopt;
}

// Success always carries a real colour: data that does not unarchive gives an empty optional, not
// a null pointer inside a full one.
std::optional<std::shared_ptr<UIColor>> asColorValue(const UIPasteboardValue& v) {
  if (auto c = v.asColor()) return c;
  if (const Data* d = v.asData()) {
    if (auto c = UIColor::colorWithArchivedData(*d)) return c;
  }
  return std::nullopt;
}

// The first value of `item` under one of `types`, in the list's order.
const UIPasteboardValue* firstOfTypes(const UIPasteboardItem& item, const std::vector<std::string>& types) {
  // The order of `types` decides which value wins, whatever order the item keeps. The pointer
  // leads into the item, so it may be used only while the board's lock is held.
  for (const auto& t : types) {
    auto it = item.find(t);
    if (it != item.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// The platform's own operations: what the runtime table holds before any exchange.
struct UIPasteboardOwn {
  using Items = UIPasteboardItems;

  // Runs `fn` on the board's items under its lock; nothing when the board is gone.
  template <class R, class F>
  static std::optional<R> read(const UIPasteboard& pb, F&& fn) {
    // The strong reference keeps the board alive if another thread removes it during the read. It
    // is declared before the lock so that the mutex is released before the board can be destroyed.
    auto board = pb.board_.lock();
    if (!board) return std::nullopt;
    std::scoped_lock lock(board->mutex);
    // Runs with the lock held, so `fn` must not call back into this pasteboard: the mutex is not
    // recursive and the thread would block on itself. Results must be copies, because the items
    // may change once the lock is gone.
    return fn(board->items);
  }
  template <class F>
  static void write(const UIPasteboard& pb, F&& fn) {
    auto board = pb.board_.lock();
    // Writing to a removed pasteboard does nothing and reports nothing.
    if (!board) return;
    std::scoped_lock lock(board->mutex);
    // `fn` returns whether the write counts as a change. The count moves under the same lock as
    // the items, so no reader sees one without the other.
    if (fn(board->items)) ++board->changeCount;
  }
  // Drops whatever was on the board. Setting the same contents again still counts as a change.
  static void replace(const UIPasteboard& pb, Items items) {
    write(pb, [&](Items& all) {
      all = std::move(items);
      return true;
    });
  }

  // Shared by the setters of one value, with three outcomes: a null value clears the board, a
  // value of the wrong kind leaves board and change count as they were, and an accepted value
  // becomes the only item, holding the one type.
  template <class Pred>
  static void setOne(UIPasteboard& pb, const std::optional<UIPasteboardValue>& v, Pred accepts, const char* type) {
    if (!v || v->isNull()) {
      replace(pb, {});
      return;
    }
    if (!accepts(*v)) return;
    replace(pb, {UIPasteboardItem{{type, *v}}});
  }
  // Shared by the setters of a list. Each accepted value becomes an item of its own and the others
  // are dropped, so a string, a URL and a string passed to setStrings: leave two items. A null
  // list clears the board, and so does a list with nothing acceptable in it.
  template <class Pred>
  static void setMany(UIPasteboard& pb, const std::optional<std::vector<UIPasteboardValue>>& vs, Pred accepts,
                      const char* type) {
    if (!vs) {
      replace(pb, {});
      return;
    }
    Items items;
    for (const auto& v : *vs) {
      if (accepts(v)) items.push_back(UIPasteboardItem{{type, v}});
    }
    replace(pb, std::move(items));
  }

  // Looks at the first item only, and there at the first of `types` that is present. If that value
  // does not convert the answer is nothing; later types and later items are not tried.
  template <class T, class Conv>
  static std::optional<T> firstConverted(UIPasteboard& pb, const std::vector<std::string>& types, Conv conv) {
    auto r = read<std::optional<T>>(pb, [&](const Items& all) -> std::optional<T> {
      if (all.empty()) return std::nullopt;
      if (const UIPasteboardValue* v = firstOfTypes(all.front(), types)) return conv(*v);
      return std::nullopt;
    });
    // The outer optional is empty when the board is gone, the inner one when nothing was found;
    // callers see both as nothing.
    return r ? *r : std::nullopt;
  }
  // Takes at most one value from each item and skips items that have none or whose value does not
  // convert, so positions in the result need not match item positions. With no values at all it
  // gives nothing, not an empty list.
  template <class T, class Conv>
  static std::optional<std::vector<T>> allConverted(UIPasteboard& pb, const std::vector<std::string>& types,
                                                    Conv conv) {
    auto r = read<std::optional<std::vector<T>>>(pb, [&](const Items& all) -> std::optional<std::vector<T>> {
      std::vector<T> out;
      for (const auto& item : all) {
        if (const UIPasteboardValue* v = firstOfTypes(item, types)) {
          if (auto c = conv(*v)) out.push_back(*c);
        }
      }
      if (out.empty()) return std::nullopt;
      return out;
    });
    return r ? *r : std::nullopt;
  }

  // Registers the implementations. Each selector, with its signature, must match what the public
  // method passes to runtime::invoke further down, and what exchangeableSelectors() lists.
  static void install(runtime::Class& c) {
    using S = UIPasteboard::Sig;
    c.addMethod<S::addItems>("addItems:", [](UIPasteboard& pb, const std::optional<Items>& add) {
      // A null list changes nothing, whereas an empty one adds no items but still moves the change
      // count.
      if (!add) return;
      write(pb, [&](Items& all) {
        all.insert(all.end(), add->begin(), add->end());
        return true;
      });
    });
    c.addMethod<S::color>("color", [](UIPasteboard& pb) -> std::shared_ptr<UIColor> {
      auto v = firstConverted<std::shared_ptr<UIColor>>(pb, UIPasteboardTypeListColor(), asColorValue);
      // A missing colour and a removed board both come out as a null pointer.
      return v ? *v : nullptr;
    });
    c.addMethod<S::colors>("colors", [](UIPasteboard& pb) {
      return allConverted<std::shared_ptr<UIColor>>(pb, UIPasteboardTypeListColor(), asColorValue);
    });
    c.addMethod<S::containsPasteboardTypes>("containsPasteboardTypes:",
                                            [](UIPasteboard& pb, const std::vector<std::string>& types) {
                                              auto r = read<bool>(pb, [&](const Items& all) {
                                                // Only the first item is asked; the form with an
                                                // item set can look at the others.
                                                return !all.empty() && itemHasAny(all.front(), types);
                                              });
                                              return r.value_or(false);
                                            });
    c.addMethod<S::containsPasteboardTypesInItemSet>(
        "containsPasteboardTypes:inItemSet:",
        [](UIPasteboard& pb, const std::vector<std::string>& types, const std::optional<IndexSet>& set) {
          auto r = read<bool>(pb, [&](const Items& all) {
            // One matching item is enough. A null set means every item, so it can succeed where
            // the form without a set fails.
            for (std::size_t i : indexesOfItemSet(set, all.size())) {
              if (itemHasAny(all[i], types)) return true;
            }
            return false;
          });
          return r.value_or(false);
        });
    c.addMethod<S::dataForPasteboardType>("dataForPasteboardType:", [](UIPasteboard& pb, const std::string& type) {
      // A list of one type reuses the first-item lookup, so a string stored under that type comes
      // back as bytes.
      return firstConverted<Data>(pb, {type}, asDataValue);
    });
    c.addMethod<S::dataForPasteboardTypeInItemSet>(
        "dataForPasteboardType:inItemSet:",
        [](UIPasteboard& pb, const std::string& type, const std::optional<IndexSet>& set) {
          // Gives nothing only when the board is gone. When no selected item has the type the list
          // is empty, unlike the results of allConverted.
          return read<std::vector<Data>>(pb, [&](const Items& all) {
            std::vector<Data> out;
            for (std::size_t i : indexesOfItemSet(set, all.size())) {
              auto it = all[i].find(type);
              if (it == all[i].end()) continue;
              if (auto d = asDataValue(it->second)) out.push_back(std::move(*d));
            }
            return out;
          });
        });
    c.addMethod<S::image>("image", [](UIPasteboard& pb) -> std::shared_ptr<UIImage> {
      auto v = firstConverted<std::shared_ptr<UIImage>>(
          pb, UIPasteboardTypeListImage(), [](const UIPasteboardValue& v) -> std::optional<std::shared_ptr<UIImage>> {
            // Takes image objects only. Bytes stored under an image type are not decoded here, so
            // they give a null image.
            if (auto i = v.asImage()) return i;
            return std::nullopt;
          });
      return v ? *v : nullptr;
    });
    c.addMethod<S::images>("images", [](UIPasteboard& pb) {
      return allConverted<std::shared_ptr<UIImage>>(
          pb, UIPasteboardTypeListImage(), [](const UIPasteboardValue& v) -> std::optional<std::shared_ptr<UIImage>> {
            if (auto i = v.asImage()) return i;
            return std::nullopt;
          });
    });
    c.addMethod<S::itemSetWithPasteboardTypes>(
        "itemSetWithPasteboardTypes:", [](UIPasteboard& pb, const std::vector<std::string>& types) {
          // A removed board gives nothing, a board without matches an empty set.
          return read<IndexSet>(pb, [&](const Items& all) {
            IndexSet out;
            for (std::size_t i = 0; i < all.size(); ++i) {
              if (itemHasAny(all[i], types)) out.insert(i);
            }
            return out;
          });
        });
    c.addMethod<S::items>("items", [](UIPasteboard& pb) {
      // Copies the whole list under the lock, so callers may keep it and change it without
      // touching the board.
      return read<Items>(pb, [](const Items& all) { return all; }).value_or(Items{});
    });
    c.addMethod<S::numberOfItems>("numberOfItems", [](UIPasteboard& pb) {
      return read<int64_t>(pb, [](const Items& all) { return static_cast<int64_t>(all.size()); }).value_or(0);
    });
    // Each test serves the single and the plural setter of its kind. The registered functions
    // capture them by value because they outlive this call.
    auto isColor = [](const UIPasteboardValue& v) { return v.isColor(); };
    auto isImage = [](const UIPasteboardValue& v) { return v.isImage(); };
    auto isString = [](const UIPasteboardValue& v) { return v.isString(); };
    auto isURL = [](const UIPasteboardValue& v) { return v.isURL(); };
    c.addMethod<S::setColor>("setColor:", [isColor](UIPasteboard& pb, const std::optional<UIPasteboardValue>& v) {
      setOne(pb, v, isColor, UIPasteboardTypeColor);
    });
    c.addMethod<S::setColors>("setColors:",
                              [isColor](UIPasteboard& pb, const std::optional<std::vector<UIPasteboardValue>>& v) {
                                setMany(pb, v, isColor, UIPasteboardTypeColor);
                              });
    c.addMethod<S::setDataForPasteboardType>(
        "setData:forPasteboardType:", [](UIPasteboard& pb, const std::optional<Data>& data, const std::string& type) {
          // Null data is ignored and does not clear the board, unlike a null passed to setString:
          // or setImage:.
          if (!data) return;
          replace(pb, {UIPasteboardItem{{type, UIPasteboardValue(*data)}}});
        });
    c.addMethod<S::setImage>("setImage:", [isImage](UIPasteboard& pb, const std::optional<UIPasteboardValue>& v) {
      // The image object itself is stored under the PNG type, whatever format it was decoded from;
      // nothing is encoded at this point.
      setOne(pb, v, isImage, UIPasteboardTypePNG);
    });
    c.addMethod<S::setImages>("setImages:",
                              [isImage](UIPasteboard& pb, const std::optional<std::vector<UIPasteboardValue>>& v) {
                                setMany(pb, v, isImage, UIPasteboardTypePNG);
                              });
    c.addMethod<S::setItems>("setItems:", [](UIPasteboard& pb, const std::optional<Items>& items) {
      // A null list counts as an empty one, so both clear the board and move the change count.
      replace(pb, items.value_or(Items{}));
    });
    c.addMethod<S::setString>("setString:", [isString](UIPasteboard& pb, const std::optional<UIPasteboardValue>& v) {
      setOne(pb, v, isString, UIPasteboardTypeUTF8PlainText);
    });
    c.addMethod<S::setStrings>("setStrings:",
                               [isString](UIPasteboard& pb, const std::optional<std::vector<UIPasteboardValue>>& v) {
                                 setMany(pb, v, isString, UIPasteboardTypeUTF8PlainText);
                               });
    c.addMethod<S::setURL>("setURL:", [isURL](UIPasteboard& pb, const std::optional<UIPasteboardValue>& v) {
      setOne(pb, v, isURL, UIPasteboardTypeURL);
    });
    c.addMethod<S::setURLs>("setURLs:",
                            [isURL](UIPasteboard& pb, const std::optional<std::vector<UIPasteboardValue>>& v) {
                              setMany(pb, v, isURL, UIPasteboardTypeURL);
                            });
    c.addMethod<S::setValueForPasteboardType>(
        "setValue:forPasteboardType:",
        [](UIPasteboard& pb, const std::optional<UIPasteboardValue>& v, const std::string& type) {
          // Null is ignored here too. There is no test of kind, since the caller names the type
          // and any value may go under it.
          if (!v || v->isNull()) return;
          replace(pb, {UIPasteboardItem{{type, *v}}});
        });
    c.addMethod<S::string>("string", [](UIPasteboard& pb) {
      // Works on data as well as strings, because asStringValue turns stored bytes into text.
      return firstConverted<std::string>(pb, UIPasteboardTypeListString(), asStringValue);
    });
    c.addMethod<S::strings>("strings", [](UIPasteboard& pb) {
      return allConverted<std::string>(pb, UIPasteboardTypeListString(), asStringValue);
    });
    c.addMethod<S::URL>("URL", [](UIPasteboard& pb) {
      return firstConverted<platform::URL>(pb, UIPasteboardTypeListURL(), asURLValue);
    });
    c.addMethod<S::URLs>("URLs", [](UIPasteboard& pb) {
      return allConverted<platform::URL>(pb, UIPasteboardTypeListURL(), asURLValue);
    });
    c.addMethod<S::valueForPasteboardType>("valueForPasteboardType:", [](UIPasteboard& pb, const std::string& type) {
      // The conversion passes the value through unchanged, so any kind can come back.
      return firstConverted<UIPasteboardValue>(
          pb, {type}, [](const UIPasteboardValue& v) -> std::optional<UIPasteboardValue> { return v; });
    });
    c.addMethod<S::valuesForPasteboardTypeInItemSet>(
        "valuesForPasteboardType:inItemSet:",
        [](UIPasteboard& pb, const std::string& type, const std::optional<IndexSet>& set) {
          return read<std::vector<UIPasteboardValue>>(pb, [&](const Items& all) {
            std::vector<UIPasteboardValue> out;
            for (std::size_t i : indexesOfItemSet(set, all.size())) {
              auto it = all[i].find(type);
              // Values are copied as they are, and items without the type leave no gap in the
              // list.
              if (it != all[i].end()) out.push_back(it->second);
            }
            return out;
          });
        });
  }
};

// Order matters: the first type present in an item supplies its string. The UTF-8 type stands
// first and is also the one setString: and setStrings: write.
const std::vector<std::string>& UIPasteboardTypeListString() {
  static const std::vector<std::string> v{UIPasteboardTypeUTF8PlainText, UIPasteboardTypePlainText,
                                          UIPasteboardTypeText, "public.utf16-plain-text"};
  return v;
}
const std::vector<std::string>& UIPasteboardTypeListURL() {
  static const std::vector<std::string> v{UIPasteboardTypeURL};
  return v;
}
// The PNG type leads the list, matching what the image setters store, so an image that was set is
// found at the first lookup.
const std::vector<std::string>& UIPasteboardTypeListImage() {
  static const std::vector<std::string> v{UIPasteboardTypePNG, UIPasteboardTypeJPEG, "public.tiff", "public.image"};
  return v;
}
const std::vector<std::string>& UIPasteboardTypeListColor() {
  static const std::vector<std::string> v{UIPasteboardTypeColor};
  return v;
}

// Makes the indexes safe to use on a list of `count` items. With three items, a null set gives 0,
// 1 and 2, the set {1, 5} gives only 1, and an empty set gives none.
std::vector<std::size_t> indexesOfItemSet(const std::optional<IndexSet>& itemSet, std::size_t count) {
  std::vector<std::size_t> out;
  if (!itemSet) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(i);
  } else {
    for (std::size_t i : *itemSet) {
      if (i < count) out.push_back(i);
    }
  }
  return out;
}

// ---- UIPasteboardValue ----

UIPasteboardValue::UIPasteboardValue(PropertyList value) {
  // A null property list leaves the value null, so there is only one form of null to test for.
  if (!value.isNull()) v_ = std::move(value);
}
UIPasteboardValue::UIPasteboardValue(std::shared_ptr<UIImage> image) {
  if (image) v_ = std::move(image);
}
UIPasteboardValue::UIPasteboardValue(std::shared_ptr<UIColor> color) {
  // A null pointer must not be stored as a colour: description() and operator== dereference
  // asColor() without a check.
  if (color) v_ = std::move(color);
}

// The pointer leads into this value and is good only as long as the value lives unchanged. A value
// of another kind gives null.
const std::string* UIPasteboardValue::asString() const {
  const PropertyList* p = propertyList();
  return p != nullptr ? p->asString() : nullptr;
}
const Data* UIPasteboardValue::asData() const {
  const PropertyList* p = propertyList();
  return p != nullptr ? p->asData() : nullptr;
}
std::shared_ptr<UIImage> UIPasteboardValue::asImage() const {
  const auto* p = std::get_if<std::shared_ptr<UIImage>>(&v_);
  return p != nullptr ? *p : nullptr;
}
std::shared_ptr<UIColor> UIPasteboardValue::asColor() const {
  const auto* p = std::get_if<std::shared_ptr<UIColor>>(&v_);
  return p != nullptr ? *p : nullptr;
}

std::string UIPasteboardValue::description() const {
  if (isNull()) return "(null)";
  // Data is tested before other property lists so that its size is printed, not its contents.
  if (const Data* d = asData()) return format("<data, %lu bytes>", static_cast<unsigned long>(d->size()));
  if (const PropertyList* p = propertyList()) return p->description();
  if (const URL* u = asURL()) return u->absoluteString();
  if (isImage()) return "<image>";
  // A colour is the one kind left at this point, and its pointer is never null because the
  // constructor does not store null.
  return asColor()->description();
}

bool UIPasteboardValue::operator==(const UIPasteboardValue& o) const {
  // Colours are values; the other kinds compare as the variant does.
  if (isColor() && o.isColor()) return *asColor() == *o.asColor();
  // Images compare by pointer here, so two separately decoded copies of one picture are not equal.
  return v_ == o.v_;
}

// ---- UIPasteboard ----

UIPasteboard::UIPasteboard(std::string name, std::shared_ptr<Board> board)
    : name_(std::move(name)), board_(std::move(board)) {}

// Names the methods whose calls go through the runtime table. changeCount(), isValid() and the
// pasteboardTypes methods read the board directly, so they are absent.
const std::vector<std::string>& UIPasteboard::exchangeableSelectors() {
  static const std::vector<std::string> v{"addItems:",
                                          "color",
                                          "colors",
                                          "containsPasteboardTypes:",
                                          "containsPasteboardTypes:inItemSet:",
                                          "dataForPasteboardType:",
                                          "dataForPasteboardType:inItemSet:",
                                          "image",
                                          "images",
                                          "itemSetWithPasteboardTypes:",
                                          "items",
                                          "numberOfItems",
                                          "setColor:",
                                          "setColors:",
                                          "setData:forPasteboardType:",
                                          "setImage:",
                                          "setImages:",
                                          "setItems:",
                                          "setString:",
                                          "setStrings:",
                                          "setURL:",
                                          "setURLs:",
                                          "setValue:forPasteboardType:",
                                          "string",
                                          "strings",
                                          "URL",
                                          "URLs",
                                          "valueForPasteboardType:",
                                          "valuesForPasteboardType:inItemSet:"};
  return v;
}

// The class is defined and filled once, on first use. Each public item method comes through here,
// so no call can meet a table that is still empty.
const std::shared_ptr<runtime::Class>& UIPasteboard::runtimeClass() {
  static const auto cls = [] {
    auto c = runtime::Class::define("UIPasteboard");
    UIPasteboardOwn::install(*c);
    return c;
  }();
  return cls;
}

std::shared_ptr<UIPasteboard> UIPasteboard::generalPasteboard() {
  // The server creates this board at the start, but removing it by name is possible; passing true
  // then makes a new, empty one.
  return pasteboardWithNameCreate(UIPasteboardNameGeneral, true);
}

std::shared_ptr<UIPasteboard> UIPasteboard::pasteboardWithNameCreate(const std::string& name, bool create) {
  if (name.empty()) return nullptr;
  auto& s = server();
  std::scoped_lock lock(s.mutex);
  // Lookup and creation happen under one lock, so two threads asking for the same new name get the
  // same object. An existing pasteboard is returned whatever `create` says.
  auto it = s.boards.find(name);
  if (it != s.boards.end()) return it->second.pasteboard;
  if (!create) return nullptr;
  return s.add(name);
}

std::shared_ptr<UIPasteboard> UIPasteboard::pasteboardWithUniqueName() {
  uint64_t n = 0;
  {
    // The lock ends with this block because pasteboardWithNameCreate takes the same mutex, which
    // is not recursive; holding it across that call would deadlock. The first number handed out is
    // 1.
    auto& s = server();
    std::scoped_lock lock(s.mutex);
    n = ++s.uniqueCounter;
  }
  return pasteboardWithNameCreate(format("com.apple.UIKit.pboard.unique.%llu", static_cast<unsigned long long>(n)),
                                  true);
}

void UIPasteboard::removePasteboardWithName(const std::string& name) {
  auto& s = server();
  // Declared outside the locked block so that the entry, with its board and items, is destroyed
  // only after the server's lock is released. A read or write already under way holds its own
  // reference and finishes first.
  PasteboardServer::Entry removed;
  {
    std::scoped_lock lock(s.mutex);
    auto it = s.boards.find(name);
    if (it == s.boards.end()) return;
    removed = std::move(it->second);
    s.boards.erase(it);
  }
  // Objects that callers still hold keep working as removed pasteboards: the board dies here.
}

bool UIPasteboard::isValid() const { return !board_.expired(); }

// Takes the lock itself because the read helper passes on only the items. A removed pasteboard
// reports 0, the same as one that was never written.
int64_t UIPasteboard::changeCount() const {
  auto board = board_.lock();
  if (!board) return 0;
  std::scoped_lock lock(board->mutex);
  return board->changeCount;
}

std::vector<std::string> UIPasteboard::pasteboardTypes() const {
  auto r = UIPasteboardOwn::read<std::vector<std::string>>(*this, [](const UIPasteboardItems& all) {
    std::vector<std::string> out;
    // Only the first item's types are listed. An empty board and a removed one both give an empty
    // list.
    if (!all.empty()) {
      for (const auto& [type, value] : all.front()) out.push_back(type);
    }
    return out;
  });
  return r.value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::vector<std::string>>> UIPasteboard::pasteboardTypesForItemSet(
    const std::optional<IndexSet>& itemSet) const {
  return UIPasteboardOwn::read<std::vector<std::vector<std::string>>>(*this, [&](const UIPasteboardItems& all) {
    std::vector<std::vector<std::string>> out;
    // Each selected item adds one list, even an empty one, so the results line up with the indexes
    // in range. A removed board gives nothing at all.
    for (std::size_t i : indexesOfItemSet(itemSet, all.size())) {
      std::vector<std::string> types;
      for (const auto& [type, value] : all[i]) types.push_back(type);
      out.push_back(std::move(types));
    }
    return out;
  });
}

// Calls by selector and not directly, so an implementation exchanged in the runtime table is the
// one that runs. __VA_OPT__ leaves out the comma for methods without arguments.
#define ZP_PB_CALL(SIG, SEL, ...) runtime::invoke<Sig::SIG>(*runtimeClass(), SEL, *this __VA_OPT__(, ) __VA_ARGS__)

void UIPasteboard::addItems(const std::optional<UIPasteboardItems>& items) { ZP_PB_CALL(addItems, "addItems:", items); }
std::shared_ptr<UIColor> UIPasteboard::color() { return ZP_PB_CALL(color, "color"); }
std::optional<std::vector<std::shared_ptr<UIColor>>> UIPasteboard::colors() { return ZP_PB_CALL(colors, "colors"); }
bool UIPasteboard::containsPasteboardTypes(const std::vector<std::string>& types) {
  return ZP_PB_CALL(containsPasteboardTypes, "containsPasteboardTypes:", types);
}
bool UIPasteboard::containsPasteboardTypesInItemSet(const std::vector<std::string>& types,
                                                    const std::optional<IndexSet>& itemSet) {
  return ZP_PB_CALL(containsPasteboardTypesInItemSet, "containsPasteboardTypes:inItemSet:", types, itemSet);
}
std::optional<Data> UIPasteboard::dataForPasteboardType(const std::string& type) {
  return ZP_PB_CALL(dataForPasteboardType, "dataForPasteboardType:", type);
}
std::optional<std::vector<Data>> UIPasteboard::dataForPasteboardTypeInItemSet(const std::string& type,
                                                                              const std::optional<IndexSet>& itemSet) {
  return ZP_PB_CALL(dataForPasteboardTypeInItemSet, "dataForPasteboardType:inItemSet:", type, itemSet);
}
std::shared_ptr<UIImage> UIPasteboard::image() { return ZP_PB_CALL(image, "image"); }
std::optional<std::vector<std::shared_ptr<UIImage>>> UIPasteboard::images() { return ZP_PB_CALL(images, "images"); }
std::optional<IndexSet> UIPasteboard::itemSetWithPasteboardTypes(const std::vector<std::string>& types) {
  return ZP_PB_CALL(itemSetWithPasteboardTypes, "itemSetWithPasteboardTypes:", types);
}
UIPasteboardItems UIPasteboard::items() { return ZP_PB_CALL(items, "items"); }
int64_t UIPasteboard::numberOfItems() { return ZP_PB_CALL(numberOfItems, "numberOfItems"); }
// Takes a general value, not a UIColor, so a value of another kind can arrive; the installed
// setter then ignores it.
void UIPasteboard::setColor(const std::optional<UIPasteboardValue>& color) { ZP_PB_CALL(setColor, "setColor:", color); }
void UIPasteboard::setColors(const std::optional<std::vector<UIPasteboardValue>>& colors) {
  ZP_PB_CALL(setColors, "setColors:", colors);
}
void UIPasteboard::setDataForPasteboardType(const std::optional<Data>& data, const std::string& type) {
  ZP_PB_CALL(setDataForPasteboardType, "setData:forPasteboardType:", data, type);
}
void UIPasteboard::setImage(const std::optional<UIPasteboardValue>& image) { ZP_PB_CALL(setImage, "setImage:", image); }
void UIPasteboard::setImages(const std::optional<std::vector<UIPasteboardValue>>& images) {
  ZP_PB_CALL(setImages, "setImages:", images);
}
void UIPasteboard::setItems(const std::optional<UIPasteboardItems>& items) { ZP_PB_CALL(setItems, "setItems:", items); }
void UIPasteboard::setString(const std::optional<UIPasteboardValue>& string) {
  ZP_PB_CALL(setString, "setString:", string);
}
void UIPasteboard::setStrings(const std::optional<std::vector<UIPasteboardValue>>& strings) {
  ZP_PB_CALL(setStrings, "setStrings:", strings);
}
void UIPasteboard::setURL(const std::optional<UIPasteboardValue>& url) { ZP_PB_CALL(setURL, "setURL:", url); }
void UIPasteboard::setURLs(const std::optional<std::vector<UIPasteboardValue>>& urls) {
  ZP_PB_CALL(setURLs, "setURLs:", urls);
}
void UIPasteboard::setValueForPasteboardType(const std::optional<UIPasteboardValue>& value, const std::string& type) {
  ZP_PB_CALL(setValueForPasteboardType, "setValue:forPasteboardType:", value, type);
}
std::optional<std::string> UIPasteboard::string() { return ZP_PB_CALL(string, "string"); }
std::optional<std::vector<std::string>> UIPasteboard::strings() { return ZP_PB_CALL(strings, "strings"); }
std::optional<platform::URL> UIPasteboard::URL() { return ZP_PB_CALL(URL, "URL"); }
std::optional<std::vector<platform::URL>> UIPasteboard::URLs() { return ZP_PB_CALL(URLs, "URLs"); }
std::optional<UIPasteboardValue> UIPasteboard::valueForPasteboardType(const std::string& type) {
  return ZP_PB_CALL(valueForPasteboardType, "valueForPasteboardType:", type);
}
// With the platform's own implementation, nothing means the pasteboard was removed, and an empty
// list means no selected item has the type.
std::optional<std::vector<UIPasteboardValue>> UIPasteboard::valuesForPasteboardTypeInItemSet(
    const std::string& type, const std::optional<IndexSet>& itemSet) {
  return ZP_PB_CALL(valuesForPasteboardTypeInItemSet, "valuesForPasteboardType:inItemSet:", type, itemSet);
}

#undef ZP_PB_CALL

}  // namespace platform
