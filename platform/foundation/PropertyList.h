// Property lists: a value type (dictionary with string keys, array, string, data, integer,
// real, boolean, date, and the archiver's UID) and its XML and binary forms.
//
// Dictionaries keep their keys in sorted order, so the same value always serializes to the
// same bytes. Integers are signed 64-bit, plus unsigned values above INT64_MAX. Dates are
// wall seconds since 1970 (the file formats count from 2001; the conversion is ours).
// Reading outside bytes is bounded: sizes are checked, a binary file's object graph is
// checked for references out of range and cycles before it is decoded, nesting is capped,
// and malformed input is refused with an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform {

// Seconds between 1970-01-01 and 2001-01-01, the file formats' epoch.
inline constexpr double kPlistEpochOffset1970 = 978307200.0;

class PropertyList {
 public:
  enum Type : int32_t {
    PlistNull = 0,  // no value; cannot be serialized
    PlistBoolean,
    PlistInteger,
    PlistReal,
    PlistString,
    PlistData,
    PlistDate,
    PlistArray,
    PlistDictionary,
    PlistUID,  // keyed-archive object reference
  };
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;

  PropertyList() = default;
  PropertyList(std::nullptr_t) {}
  PropertyList(bool b) : v_(b) {}
  PropertyList(int i) : v_(Integer{static_cast<int64_t>(i), false}) {}
  PropertyList(long i) : v_(Integer{static_cast<int64_t>(i), false}) {}
  PropertyList(long long i) : v_(Integer{static_cast<int64_t>(i), false}) {}
  PropertyList(unsigned int i) : v_(Integer{static_cast<int64_t>(i), false}) {}
  PropertyList(unsigned long i) : PropertyList(static_cast<unsigned long long>(i)) {}
  PropertyList(unsigned long long i)
      : v_(Integer{static_cast<int64_t>(i), i > static_cast<unsigned long long>(INT64_MAX)}) {}
  PropertyList(double d) : v_(d) {}
  PropertyList(const char* s) : v_(std::string(s)) {}
  PropertyList(std::string_view s) : v_(std::string(s)) {}
  PropertyList(std::string s) : v_(std::move(s)) {}
  PropertyList(Data d) : v_(std::move(d)) {}
  PropertyList(Array a) : v_(std::move(a)) {}
  PropertyList(Dictionary d) : v_(DictBox(std::move(d))) {}

  static PropertyList date(double secondsSince1970) { return PropertyList(Date{secondsSince1970}); }
  static PropertyList uid(uint64_t value) { return PropertyList(UID{value}); }
  static PropertyList array(std::initializer_list<PropertyList> items = {}) { return PropertyList(Array(items)); }
  static PropertyList dictionary(std::initializer_list<std::pair<const std::string, PropertyList>> items = {}) {
    return PropertyList(Dictionary(items));
  }

  Type type() const;
  bool isNull() const { return type() == PlistNull; }
  bool isBoolean() const { return type() == PlistBoolean; }
  bool isInteger() const { return type() == PlistInteger; }
  bool isReal() const { return type() == PlistReal; }
  bool isNumber() const { return isInteger() || isReal() || isBoolean(); }
  bool isString() const { return type() == PlistString; }
  bool isData() const { return type() == PlistData; }
  bool isDate() const { return type() == PlistDate; }
  bool isArray() const { return type() == PlistArray; }
  bool isDictionary() const { return type() == PlistDictionary; }
  bool isUID() const { return type() == PlistUID; }

  // Typed access: nothing (or null) when the value is of another type.
  std::optional<bool> asBoolean() const;
  std::optional<int64_t> asInteger() const;           // integers only (also large unsigned, wrapped)
  std::optional<uint64_t> asUnsignedInteger() const;  // non-negative integers only
  std::optional<double> asReal() const;               // reals and integers
  std::optional<double> asDate() const;               // seconds since 1970
  std::optional<uint64_t> asUID() const;
  const std::string* asString() const;
  const Data* asData() const;
  const Array* asArray() const;
  Array* asArray();
  const Dictionary* asDictionary() const;
  Dictionary* asDictionary();

  // Number conversions as the platform's number objects do them: booleans are 0/1,
  // integers and reals convert, anything else gives 0 / false / empty.
  bool boolValue() const;
  int64_t integerValue() const;
  double doubleValue() const;
  std::string stringValue() const;  // strings as they are, numbers as text, else ""
  // True for an integer that holds an unsigned value above INT64_MAX.
  bool isLargeUnsigned() const;

  // Dictionary access. find() gives null for a missing key or a non-dictionary.
  const PropertyList* find(std::string_view key) const;
  // Turns a null value into an empty dictionary first; asserts on other types.
  PropertyList& operator[](const std::string& key);
  // Array / dictionary element count, 0 for scalars.
  std::size_t count() const;

  bool operator==(const PropertyList& o) const;
  bool operator!=(const PropertyList& o) const { return !(*this == o); }

  // A readable text form, like the platform's descriptions of its collections.
  std::string description() const;

 private:
  struct Integer {
    int64_t value;
    bool largeUnsigned;  // value holds the bits of a uint64 above INT64_MAX
    bool operator==(const Integer&) const = default;
  };
  struct Date {
    double seconds;
    bool operator==(const Date&) const = default;
  };
  struct UID {
    uint64_t value;
    bool operator==(const UID&) const = default;
  };
  // Gives the recursive dictionary value semantics without relying on std::map accepting
  // an incomplete element type.
  class DictBox {
   public:
    explicit DictBox(Dictionary d);
    DictBox(const DictBox& o);
    DictBox(DictBox&&) noexcept = default;
    DictBox& operator=(const DictBox& o);
    DictBox& operator=(DictBox&&) noexcept = default;
    ~DictBox();
    Dictionary& get() { return *p_; }
    const Dictionary& get() const { return *p_; }

   private:
    std::unique_ptr<Dictionary> p_;
  };
  explicit PropertyList(Date d) : v_(d) {}
  explicit PropertyList(UID u) : v_(u) {}

  std::variant<std::monostate, bool, Integer, double, std::string, Data, Date, Array, DictBox, UID> v_;
};

enum PropertyListFormat : int32_t {
  PropertyListOpenStepFormat = 1,  // read only
  PropertyListXMLFormat_v1_0 = 100,
  PropertyListBinaryFormat_v1_0 = 200,
};

// Cocoa error codes of the serializer.
enum PropertyListError : int32_t {
  NSPropertyListReadCorruptError = 3840,
  NSPropertyListReadUnknownVersionError = 3841,
  NSPropertyListReadStreamError = 3842,
  NSPropertyListWriteStreamError = 3851,
  NSPropertyListWriteInvalidError = 3852,
};

class PropertyListSerialization {
 public:
  // Largest input accepted by the readers.
  static constexpr std::size_t kMaxInputSize = 64u * 1024u * 1024u;
  // Deepest nesting of containers accepted by readers and writers.
  static constexpr int kMaxDepth = 512;

  // Nothing with NSCocoaErrorDomain 3852 for a null value or nesting beyond the limit.
  static std::optional<Data> dataWithPropertyList(const PropertyList& plist, PropertyListFormat format,
                                                  ErrorOut error = nullptr);
  // Reads either form (told apart by the content); nothing with NSCocoaErrorDomain 3840 for
  // malformed input. The form found goes to *format when given.
  static std::optional<PropertyList> propertyListWithData(const Data& data, PropertyListFormat* format = nullptr,
                                                          ErrorOut error = nullptr);
  static bool propertyListIsValidForFormat(const PropertyList& plist, PropertyListFormat format);
};

}  // namespace platform
