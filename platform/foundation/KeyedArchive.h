// Keyed archives: object graphs stored as binary property lists in the standard keyed-archive
// layout ("$archiver", "$objects", "$top", "$version"), objects referenced by UID, each
// container with a "$class" entry naming its class.
//
// The value kinds are those of property lists: strings, numbers (integers, reals, booleans),
// data, dates, arrays and dictionaries (string keys). Strings, numbers and data are stored
// inline in "$objects"; dates, arrays and dictionaries as objects of the classes "NSDate",
// "NSArray" and "NSDictionary" (the mutable class names are read as well).
//
// Decoding outside bytes is bounded: the property list reader's limits apply, every UID must
// name an object, cycles are refused, nesting is capped and the number of decoded values is
// limited to the archive's references plus a fixed allowance, and the bytes of decoded strings
// and data to the archive's own plus a fixed allowance, so that a small archive that shares one
// container or one long string many times cannot expand without bound. Anything malformed is
// refused with an error, never a crash.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

inline constexpr const char* NSKeyedArchiveRootObjectKey = "root";
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSInvalidUnarchiveOperationException =
    "NSInvalidUnarchiveOperationException";

// Cocoa error codes of the archivers.
enum KeyedArchiveError : int32_t {
  NSCoderReadCorruptError = 4864,
  NSCoderValueNotFoundError = 4865,
  NSCoderInvalidValueError = 4866,
};

class KeyedArchiver {
 public:
  KeyedArchiver();

  // The archive of one object under "root".
  static Data archivedDataWithRootObject(const PropertyList& object);

  // Encodes a value (not null) for a top-level key; a later value for the same key wins.
  void encodeObjectForKey(const PropertyList& object, const std::string& key);
  // Ends encoding; encodedData() then holds the archive. Further encoding is ignored.
  void finishEncoding();
  // Empty until finishEncoding().
  const Data& encodedData() const { return encoded_; }

 private:
  PropertyList encode(const PropertyList& value);
  PropertyList classReference(const char* name);

  PropertyList::Array objects_;
  PropertyList::Dictionary top_;
  std::vector<std::pair<std::string, uint64_t>> classes_;
  std::map<std::string, uint64_t, std::less<>> strings_;
  bool finished_ = false;
  Data encoded_;
};

class KeyedUnarchiver {
 public:
  static constexpr int kMaxDepth = 256;
  // Decoded values allowed beyond the archive's own references (which an archive without
  // shared containers never exceeds).
  static constexpr std::size_t kMaxSharedExpansion = 1u << 18;
  // Bytes of strings and data allowed beyond those the archive holds, for shared strings.
  static constexpr std::size_t kMaxSharedExpansionBytes = 64u << 20;

  // Nothing with NSCocoaErrorDomain 4864 when the bytes are not a keyed archive.
  static std::optional<KeyedUnarchiver> unarchiverForReadingFromData(const Data& data,
                                                                     ErrorOut error = nullptr);

  // The value for "root": nothing with an error when the data is no archive or the root
  // cannot be decoded (4864), or there is no root (4865).
  static std::optional<PropertyList> unarchiveTopLevelObjectWithData(const Data& data,
                                                                     ErrorOut error = nullptr);
  // The value for "root"; raises NSInvalidArgumentException ("incomprehensible archive") for
  // data that is not a keyed archive and NSInvalidUnarchiveOperationException for an archive
  // whose objects cannot be decoded. Nothing when the archive has no root.
  static std::optional<PropertyList> unarchiveObjectWithData(const Data& data);

  bool containsValueForKey(const std::string& key) const;
  // Nothing when the key is absent; with an error (4864) when its object cannot be decoded.
  std::optional<PropertyList> decodeObjectForKey(const std::string& key, ErrorOut error = nullptr) const;
  // The class name of the object stored for a top-level key, when it is a class instance.
  std::optional<std::string> classNameForKey(const std::string& key) const;

 private:
  KeyedUnarchiver() = default;
  PropertyList::Array objects_;
  PropertyList::Dictionary top_;
};

}  // namespace platform
