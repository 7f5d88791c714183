// Pasteboards: the general, Find and named pasteboards of the device, shared by every app on
// it through one pasteboard server per device.
//
// A pasteboard holds a list of items; an item maps type identifiers ("public.utf8-plain-text",
// "com.example.private") to values. A value is a property-list value (strings and data among
// them), a URL, an image or a colour. Every change raises the pasteboard's change count. The
// colour readers also take a colour that another app left as its keyed archive (data).
//
// The 29 reading and writing operations below are dispatched through the runtime class
// "UIPasteboard" (platform/runtime/Runtime.h): the member functions call the class's table, so
// an exchange of two of its operations takes effect for every caller. The table's entries take
// the pasteboard as their first argument; their C++ signatures are in UIPasteboard::Sig.
// pasteboardTypes and pasteboardTypesForItemSet are plain members and never exchanged.
//
// A pasteboard that was removed from the server stays a valid object: its reads give nothing
// and its writes do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace platform {

namespace runtime {
class Class;
}

class UIImage;
class UIColor;

// Item indexes of a pasteboard. Where an operation takes an optional set, none means all items.
using IndexSet = std::set<std::size_t>;
// The indexes of a set that are below `count`, in ascending order; every index below it for none.
std::vector<std::size_t> indexesOfItemSet(const std::optional<IndexSet>& itemSet, std::size_t count);

inline constexpr const char* UIPasteboardNameGeneral = "com.apple.UIKit.pboard.general";
inline constexpr const char* UIPasteboardNameFind = "com.apple.UIKit.pboard.find";

// Type identifiers the typed operations write, and the lists of types they read, in order.
inline constexpr const char* UIPasteboardTypeUTF8PlainText = "public.utf8-plain-text";
inline constexpr const char* UIPasteboardTypePlainText = "public.plain-text";
inline constexpr const char* UIPasteboardTypeText = "public.text";
inline constexpr const char* UIPasteboardTypeURL = "public.url";
inline constexpr const char* UIPasteboardTypePNG = "public.png";
inline constexpr const char* UIPasteboardTypeJPEG = "public.jpeg";
inline constexpr const char* UIPasteboardTypeColor = "com.apple.uikit.color";
const std::vector<std::string>& UIPasteboardTypeListString();
const std::vector<std::string>& UIPasteboardTypeListURL();
const std::vector<std::string>& UIPasteboardTypeListImage();
const std::vector<std::string>& UIPasteboardTypeListColor();

// One value of an item.
class UIPasteboardValue {
 public:
  UIPasteboardValue() = default;  // no value
  UIPasteboardValue(PropertyList value);
  UIPasteboardValue(const char* s) : UIPasteboardValue(PropertyList(std::string(s))) {}
  UIPasteboardValue(std::string s) : UIPasteboardValue(PropertyList(std::move(s))) {}
  UIPasteboardValue(Data d) : UIPasteboardValue(PropertyList(std::move(d))) {}
  UIPasteboardValue(URL url) : v_(std::move(url)) {}
  UIPasteboardValue(std::shared_ptr<UIImage> image);
  UIPasteboardValue(std::shared_ptr<UIColor> color);

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isPropertyList() const { return std::holds_alternative<PropertyList>(v_); }
  bool isString() const { return asString() != nullptr; }
  bool isData() const { return asData() != nullptr; }
  bool isURL() const { return std::holds_alternative<URL>(v_); }
  bool isImage() const { return std::holds_alternative<std::shared_ptr<UIImage>>(v_); }
  bool isColor() const { return std::holds_alternative<std::shared_ptr<UIColor>>(v_); }

  const PropertyList* propertyList() const { return std::get_if<PropertyList>(&v_); }
  const std::string* asString() const;
  const Data* asData() const;
  const URL* asURL() const { return std::get_if<URL>(&v_); }
  std::shared_ptr<UIImage> asImage() const;
  std::shared_ptr<UIColor> asColor() const;

  // The kind and a short form of the value; data shows only its length.
  std::string description() const;
  bool operator==(const UIPasteboardValue& o) const;

 private:
  std::variant<std::monostate, PropertyList, URL, std::shared_ptr<UIImage>, std::shared_ptr<UIColor>> v_;
};

// One item: type identifier -> value.
using UIPasteboardItem = std::map<std::string, UIPasteboardValue>;
using UIPasteboardItems = std::vector<UIPasteboardItem>;

class UIPasteboard : public std::enable_shared_from_this<UIPasteboard> {
 public:
  // The C++ signatures of the exchangeable operations, keyed by their selectors' names.
  struct Sig {
    using addItems = void(UIPasteboard&, const std::optional<UIPasteboardItems>&);
    using color = std::shared_ptr<UIColor>(UIPasteboard&);
    using colors = std::optional<std::vector<std::shared_ptr<UIColor>>>(UIPasteboard&);
    using containsPasteboardTypes = bool(UIPasteboard&, const std::vector<std::string>&);
    using containsPasteboardTypesInItemSet = bool(UIPasteboard&, const std::vector<std::string>&,
                                                  const std::optional<IndexSet>&);
    using dataForPasteboardType = std::optional<Data>(UIPasteboard&, const std::string&);
    using dataForPasteboardTypeInItemSet = std::optional<std::vector<Data>>(UIPasteboard&, const std::string&,
                                                                            const std::optional<IndexSet>&);
    using image = std::shared_ptr<UIImage>(UIPasteboard&);
    using images = std::optional<std::vector<std::shared_ptr<UIImage>>>(UIPasteboard&);
    using itemSetWithPasteboardTypes = std::optional<IndexSet>(UIPasteboard&, const std::vector<std::string>&);
    using items = UIPasteboardItems(UIPasteboard&);
    using numberOfItems = int64_t(UIPasteboard&);
    using setValue1 = void(UIPasteboard&, const std::optional<UIPasteboardValue>&);
    using setValues = void(UIPasteboard&, const std::optional<std::vector<UIPasteboardValue>>&);
    using setColor = setValue1;
    using setColors = setValues;
    using setDataForPasteboardType = void(UIPasteboard&, const std::optional<Data>&, const std::string&);
    using setImage = setValue1;
    using setImages = setValues;
    using setItems = void(UIPasteboard&, const std::optional<UIPasteboardItems>&);
    using setString = setValue1;
    using setStrings = setValues;
    using setURL = setValue1;
    using setURLs = setValues;
    using setValueForPasteboardType = void(UIPasteboard&, const std::optional<UIPasteboardValue>&,
                                           const std::string&);
    using string = std::optional<std::string>(UIPasteboard&);
    using strings = std::optional<std::vector<std::string>>(UIPasteboard&);
    using URL = std::optional<platform::URL>(UIPasteboard&);
    using URLs = std::optional<std::vector<platform::URL>>(UIPasteboard&);
    using valueForPasteboardType = std::optional<UIPasteboardValue>(UIPasteboard&, const std::string&);
    using valuesForPasteboardTypeInItemSet = std::optional<std::vector<UIPasteboardValue>>(
        UIPasteboard&, const std::string&, const std::optional<IndexSet>&);
  };

  // The selectors of the 29 exchangeable operations, in alphabetical order.
  static const std::vector<std::string>& exchangeableSelectors();

  // The runtime class "UIPasteboard" with the platform's own 29 operations.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // The device's general pasteboard (made again if it was removed).
  static std::shared_ptr<UIPasteboard> generalPasteboard();
  // The pasteboard of that name; with `create` false, null when it does not exist. The same
  // object is returned for a name until the pasteboard is removed.
  static std::shared_ptr<UIPasteboard> pasteboardWithNameCreate(const std::string& name, bool create);
  static std::shared_ptr<UIPasteboard> pasteboardWithUniqueName();
  // Removing a pasteboard that does not exist does nothing.
  static void removePasteboardWithName(const std::string& name);

  const std::string& name() const { return name_; }
  bool isGeneral() const { return name_ == UIPasteboardNameGeneral; }
  // False once the pasteboard was removed from the server.
  bool isValid() const;
  int64_t changeCount() const;

  // The types of the first item; of each item of the set (none: all; out-of-range indexes are
  // skipped). Never exchanged.
  std::vector<std::string> pasteboardTypes() const;
  std::optional<std::vector<std::vector<std::string>>> pasteboardTypesForItemSet(
      const std::optional<IndexSet>& itemSet) const;

  // ---- The exchangeable operations (see the file comment). ----
  // Appends items; none does nothing.
  void addItems(const std::optional<UIPasteboardItems>& items);
  std::shared_ptr<UIColor> color();
  std::optional<std::vector<std::shared_ptr<UIColor>>> colors();
  // Whether the first item has one of the types.
  bool containsPasteboardTypes(const std::vector<std::string>& types);
  bool containsPasteboardTypesInItemSet(const std::vector<std::string>& types, const std::optional<IndexSet>& itemSet);
  // The first item's value of the type as data (a string value gives its UTF-8 bytes).
  std::optional<Data> dataForPasteboardType(const std::string& type);
  // For each item of the set (none: all) that has the type, in index order, its value as data.
  // An empty list when no item has it; none when the pasteboard was removed.
  std::optional<std::vector<Data>> dataForPasteboardTypeInItemSet(const std::string& type,
                                                                  const std::optional<IndexSet>& itemSet);
  std::shared_ptr<UIImage> image();
  std::optional<std::vector<std::shared_ptr<UIImage>>> images();
  // The indexes of the items that have one of the types (possibly empty).
  std::optional<IndexSet> itemSetWithPasteboardTypes(const std::vector<std::string>& types);
  UIPasteboardItems items();
  int64_t numberOfItems();
  // The typed writers replace the whole content. A value of the wrong kind writes nothing;
  // none clears the pasteboard. The list writers take the elements of their kind, in order.
  void setColor(const std::optional<UIPasteboardValue>& color);
  void setColors(const std::optional<std::vector<UIPasteboardValue>>& colors);
  // Replaces the content with one item {type: data}; none writes nothing.
  void setDataForPasteboardType(const std::optional<Data>& data, const std::string& type);
  void setImage(const std::optional<UIPasteboardValue>& image);
  void setImages(const std::optional<std::vector<UIPasteboardValue>>& images);
  // Replaces every item; none clears the pasteboard.
  void setItems(const std::optional<UIPasteboardItems>& items);
  void setString(const std::optional<UIPasteboardValue>& string);
  void setStrings(const std::optional<std::vector<UIPasteboardValue>>& strings);
  void setURL(const std::optional<UIPasteboardValue>& url);
  void setURLs(const std::optional<std::vector<UIPasteboardValue>>& urls);
  // Replaces the content with one item {type: value}; none writes nothing.
  void setValueForPasteboardType(const std::optional<UIPasteboardValue>& value, const std::string& type);
  std::optional<std::string> string();
  std::optional<std::vector<std::string>> strings();
  std::optional<platform::URL> URL();
  std::optional<std::vector<platform::URL>> URLs();
  std::optional<UIPasteboardValue> valueForPasteboardType(const std::string& type);
  std::optional<std::vector<UIPasteboardValue>> valuesForPasteboardTypeInItemSet(
      const std::string& type, const std::optional<IndexSet>& itemSet);

  struct Board;
  UIPasteboard(std::string name, std::shared_ptr<Board> board);

 private:
  friend struct UIPasteboardOwn;
  std::string name_;
  std::weak_ptr<Board> board_;
};

}  // namespace platform
