// Keyed archives: object graphs stored as binary property lists in the standard keyed-archive
// layout ("$archiver", "$objects", "$top", "$version"), objects referenced by UID, each
// container with a "$class" entry naming its class.
//
// The value kinds are those of property lists: strings, numbers (integers, reals, booleans),
// data, dates, arrays and dictionaries (string keys). Strings, numbers and data are stored
// inline in "$objects"; dates, arrays and dictionaries as objects of the classes "NSDate",
// "NSArray" and "NSDictionary". A reader knows a class by its "$classname" or, failing that, by
// the first of its "$classes" that it knows, so mutable forms and subclasses read as well.
//
// Instances of other classes (a URL, an image, a colour) travel in an ArchivedGraph: each is its
// class chain and the values it encoded under its own keys, and the graph's values name them by
// UID. The graph readers and writers keep such instances; the plain property-list readers refuse
// an archive that holds one. NSURL's own coding is here too ("NS.base", "NS.relative").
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
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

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

// An instance of a class that is none of the property-list kinds, as an archive holds it: its
// class chain, the class itself first ("NSURL", "NSObject"), and the values it encoded, each
// under its key. Numbers and booleans among the values are stored inside the instance's own
// object, as the coder's scalar encoders store them; a null value is "$null"; a UID names
// another instance of the same graph.
struct ArchivedInstance {
  std::vector<std::string> classes;
  PropertyList::Dictionary values;

  // The class itself; empty when the chain is.
  std::string className() const { return classes.empty() ? std::string() : classes.front(); }
  bool isKindOfClass(std::string_view name) const;
  const PropertyList* find(std::string_view key) const;
  bool operator==(const ArchivedInstance&) const = default;
};

// An object graph that may hold instances: wherever a UID stands in `root` or in an instance's
// values, it names instances[uid].
struct ArchivedGraph {
  PropertyList root;
  std::vector<ArchivedInstance> instances;

  // Adds an instance; the UID value that names it.
  PropertyList add(ArchivedInstance instance);
  // The instance that a value names; null for any other value.
  const ArchivedInstance* instanceFor(const PropertyList& value) const;
};

// NSURL's coding: "NS.relative" holds the text and "NS.base" the base URL or $null.
inline constexpr const char* kNSURLClassName = "NSURL";
ArchivedInstance archivedInstanceOfURL(const URL& url);
// Nothing for an instance of another class, a missing or bad text, or a base that is none.
std::optional<URL> URLWithArchivedInstance(const ArchivedGraph& graph, const ArchivedInstance& instance);

class KeyedArchiver {
 public:
  KeyedArchiver();

  // The archive of one object under "root".
  static Data archivedDataWithRootObject(const PropertyList& object);
  static Data archivedDataWithRootObject(const ArchivedGraph& graph);

  // Encodes a value (not null) for a top-level key; a later value for the same key wins.
  void encodeObjectForKey(const PropertyList& object, const std::string& key);
  // The same for a graph's root, with the graph's instances.
  void encodeObjectForKey(const ArchivedGraph& graph, const std::string& key);
  // Ends encoding; encodedData() then holds the archive. Further encoding is ignored.
  void finishEncoding();
  // Empty until finishEncoding().
  const Data& encodedData() const { return encoded_; }

 private:
  PropertyList encode(const PropertyList& value, const ArchivedGraph* graph);
  PropertyList encodeInstance(const ArchivedGraph& graph, uint64_t instance);
  PropertyList classReference(const std::vector<std::string>& chain);

  PropertyList::Array objects_;
  PropertyList::Dictionary top_;
  std::vector<std::pair<std::string, uint64_t>> classes_;
  std::map<std::string, uint64_t, std::less<>> strings_;
  // Objects already written for the instances of the graph being encoded.
  std::map<uint64_t, uint64_t> instanceObjects_;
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
  // The value for "root" with the instances it holds; errors as unarchiveTopLevelObjectWithData.
  static std::optional<ArchivedGraph> unarchiveTopLevelGraphWithData(const Data& data, ErrorOut error = nullptr);

  bool containsValueForKey(const std::string& key) const;
  // Nothing when the key is absent; with an error (4864) when its object cannot be decoded.
  std::optional<PropertyList> decodeObjectForKey(const std::string& key, ErrorOut error = nullptr) const;
  std::optional<ArchivedGraph> decodeGraphForKey(const std::string& key, ErrorOut error = nullptr) const;
  // The class name of the object stored for a top-level key, when it is a class instance.
  std::optional<std::string> classNameForKey(const std::string& key) const;

 private:
  KeyedUnarchiver() = default;
  // The unarchiver of an archive that has a root; nothing with the error otherwise.
  static std::optional<KeyedUnarchiver> rootUnarchiver(const Data& data, ErrorOut error);
  // Decodes a top-level key; objects of other classes go to `instances`, or are refused without.
  std::optional<PropertyList> decodeReference(const std::string& key, std::vector<ArchivedInstance>* instances,
                                              ErrorOut error) const;
  PropertyList::Array objects_;
  PropertyList::Dictionary top_;
};

}  // namespace platform
