// Keyed archives on top of the binary property-list codec.
#include "platform/foundation/KeyedArchive.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/foundation/Exception.h"

namespace platform {
namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr int64_t kArchiveVersion = 100000;

Error corrupt() { return Error(NSCocoaErrorDomain, NSCoderReadCorruptError); }

// Decodes the object graph of one archive, with the bounds described in the header.
class GraphDecoder {
 public:
  explicit GraphDecoder(const PropertyList::Array& objects) : objects_(objects) {
    std::size_t references = objects.size();
    std::size_t bytes = 0;
    for (const PropertyList& o : objects) {
      bytes += payloadBytes(o);
      for (const char* key : {"NS.objects", "NS.keys", "NS.string", "NS.data"})
        if (const PropertyList* member = o.find(key)) {
          references += member->isArray() ? member->count() : 0;
          bytes += payloadBytes(*member);
        }
    }
    budget_ = references + KeyedUnarchiver::kMaxSharedExpansion;
    byteBudget_ = bytes + KeyedUnarchiver::kMaxSharedExpansionBytes;
  }

  std::optional<PropertyList> decode(const PropertyList& reference, int depth) {
    const std::optional<uint64_t> uid = reference.asUID();
    if (!uid || *uid >= objects_.size() || depth > KeyedUnarchiver::kMaxDepth) return std::nullopt;
    if (++decoded_ > budget_) return std::nullopt;
    if (!onPath_.insert(*uid).second) return std::nullopt;  // a cycle
    std::optional<PropertyList> result = decodeObject(*uid, objects_[*uid], depth);
    onPath_.erase(*uid);
    // A string or data object shared by many references is copied for each of them.
    if (result && (decodedBytes_ += payloadBytes(*result)) > byteBudget_) return std::nullopt;
    return result;
  }

  // The class name of an object that is a class instance.
  std::optional<std::string> className(const PropertyList& object) const {
    const PropertyList* cls = object.find("$class");
    if (cls == nullptr) return std::nullopt;
    const std::optional<uint64_t> uid = cls->asUID();
    if (!uid || *uid >= objects_.size()) return std::nullopt;
    const PropertyList* name = objects_[*uid].find("$classname");
    if (name == nullptr || !name->isString()) return std::nullopt;
    return *name->asString();
  }

 private:
  std::optional<PropertyList> decodeObject(uint64_t index, const PropertyList& object, int depth) {
    switch (object.type()) {
      case PropertyList::PlistString:
        if (index == 0 && *object.asString() == "$null") return PropertyList();
        return object;
      case PropertyList::PlistInteger:
      case PropertyList::PlistReal:
      case PropertyList::PlistBoolean:
      case PropertyList::PlistData:
        return object;
      case PropertyList::PlistDictionary:
        break;
      default:
        return std::nullopt;
    }
    const std::optional<std::string> cls = className(object);
    if (!cls) return std::nullopt;

    if (*cls == "NSDate") {
      const PropertyList* time = object.find("NS.time");
      if (time == nullptr || !(time->isReal() || time->isInteger())) return std::nullopt;
      return PropertyList::date(time->doubleValue() + kPlistEpochOffset1970);
    }
    if (*cls == "NSArray" || *cls == "NSMutableArray") {
      const PropertyList* items = object.find("NS.objects");
      if (items == nullptr || !items->isArray()) return std::nullopt;
      PropertyList::Array out;
      out.reserve(std::min<std::size_t>(items->count(), 4096));
      for (const PropertyList& item : *items->asArray()) {
        std::optional<PropertyList> v = decode(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return PropertyList(std::move(out));
    }
    if (*cls == "NSDictionary" || *cls == "NSMutableDictionary") {
      const PropertyList* keys = object.find("NS.keys");
      const PropertyList* values = object.find("NS.objects");
      if (keys == nullptr || values == nullptr || !keys->isArray() || !values->isArray() ||
          keys->count() != values->count())
        return std::nullopt;
      PropertyList::Dictionary out;
      for (std::size_t i = 0; i < keys->count(); ++i) {
        std::optional<PropertyList> k = decode((*keys->asArray())[i], depth + 1);
        if (!k || !k->isString()) return std::nullopt;
        std::optional<PropertyList> v = decode((*values->asArray())[i], depth + 1);
        if (!v) return std::nullopt;
        out.insert_or_assign(*k->asString(), std::move(*v));
      }
      return PropertyList(std::move(out));
    }
    if (*cls == "NSString" || *cls == "NSMutableString") {
      const PropertyList* s = object.find("NS.string");
      if (s == nullptr || !s->isString()) return std::nullopt;
      return *s;
    }
    if (*cls == "NSData" || *cls == "NSMutableData") {
      const PropertyList* d = object.find("NS.data");
      if (d == nullptr || !d->isData()) return std::nullopt;
      return *d;
    }
    if (*cls == "NSNull") return PropertyList();
    return std::nullopt;
  }

  // The bytes a string or data value holds (containers are counted through their members).
  static std::size_t payloadBytes(const PropertyList& value) {
    if (value.isString()) return value.asString()->size();
    if (value.isData()) return value.asData()->size();
    return 0;
  }

  const PropertyList::Array& objects_;
  std::set<uint64_t> onPath_;
  std::size_t decoded_ = 0;
  std::size_t budget_ = 0;
  std::size_t decodedBytes_ = 0;
  std::size_t byteBudget_ = 0;
};

}  // namespace

// ---- archiver ----

KeyedArchiver::KeyedArchiver() { objects_.push_back(PropertyList("$null")); }

Data KeyedArchiver::archivedDataWithRootObject(const PropertyList& object) {
  KeyedArchiver archiver;
  archiver.encodeObjectForKey(object, NSKeyedArchiveRootObjectKey);
  archiver.finishEncoding();
  return archiver.encodedData();
}

void KeyedArchiver::encodeObjectForKey(const PropertyList& object, const std::string& key) {
  if (finished_) return;
  top_.insert_or_assign(key, encode(object));
}

PropertyList KeyedArchiver::classReference(const char* name) {
  for (const auto& [n, index] : classes_)
    if (n == name) return PropertyList::uid(index);
  const uint64_t index = objects_.size();
  objects_.push_back(PropertyList::dictionary(
      {{"$classname", name}, {"$classes", PropertyList::array({name, "NSObject"})}}));
  classes_.emplace_back(name, index);
  return PropertyList::uid(index);
}

PropertyList KeyedArchiver::encode(const PropertyList& value) {
  switch (value.type()) {
    case PropertyList::PlistNull:
      return PropertyList::uid(0);
    case PropertyList::PlistString:
    case PropertyList::PlistInteger:
    case PropertyList::PlistReal:
    case PropertyList::PlistBoolean:
    case PropertyList::PlistData: {
      // Equal strings share one object, as the platform's archiver shares equal strings.
      if (value.isString()) {
        auto [it, added] = strings_.try_emplace(*value.asString(), objects_.size());
        if (!added) return PropertyList::uid(it->second);
      }
      objects_.push_back(value);
      return PropertyList::uid(objects_.size() - 1);
    }
    case PropertyList::PlistUID:
      objects_.push_back(PropertyList(static_cast<unsigned long long>(*value.asUID())));
      return PropertyList::uid(objects_.size() - 1);
    case PropertyList::PlistDate: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();
      PropertyList::Dictionary d{{"NS.time", PropertyList(*value.asDate() - kPlistEpochOffset1970)},
                                 {"$class", classReference("NSDate")}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
    case PropertyList::PlistArray: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();  // the container comes before its members
      PropertyList::Array refs;
      for (const PropertyList& item : *value.asArray()) refs.push_back(encode(item));
      PropertyList::Dictionary d{{"NS.objects", PropertyList(std::move(refs))},
                                 {"$class", classReference("NSArray")}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
    case PropertyList::PlistDictionary: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();
      PropertyList::Array keys, values;
      for (const auto& [k, v] : *value.asDictionary()) {
        keys.push_back(encode(PropertyList(k)));
        values.push_back(encode(v));
      }
      PropertyList::Dictionary d{{"NS.keys", PropertyList(std::move(keys))},
                                 {"NS.objects", PropertyList(std::move(values))},
                                 {"$class", classReference("NSDictionary")}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
  }
  return PropertyList::uid(0);
}

void KeyedArchiver::finishEncoding() {
  if (finished_) return;
  finished_ = true;
  PropertyList archive = PropertyList::dictionary({
      {"$archiver", kArchiverName},
      {"$version", PropertyList(static_cast<long long>(kArchiveVersion))},
  });
  (*archive.asDictionary())["$top"] = PropertyList(top_);
  (*archive.asDictionary())["$objects"] = PropertyList(objects_);
  std::optional<Data> bytes =
      PropertyListSerialization::dataWithPropertyList(archive, PropertyListBinaryFormat_v1_0);
  encoded_ = bytes ? std::move(*bytes) : Data();
}

// ---- unarchiver ----

std::optional<KeyedUnarchiver> KeyedUnarchiver::unarchiverForReadingFromData(const Data& data,
                                                                             ErrorOut error) {
  std::optional<PropertyList> plist = PropertyListSerialization::propertyListWithData(data);
  const PropertyList* archiver = plist ? plist->find("$archiver") : nullptr;
  const PropertyList* objects = plist ? plist->find("$objects") : nullptr;
  const PropertyList* top = plist ? plist->find("$top") : nullptr;
  if (archiver == nullptr || !archiver->isString() || *archiver->asString() != kArchiverName ||
      objects == nullptr || !objects->isArray() || top == nullptr || !top->isDictionary()) {
    setError(error, corrupt());
    return std::nullopt;
  }
  KeyedUnarchiver u;
  u.objects_ = *objects->asArray();
  u.top_ = *top->asDictionary();
  return u;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  return top_.find(key) != top_.end();
}

std::optional<PropertyList> KeyedUnarchiver::decodeObjectForKey(const std::string& key,
                                                                ErrorOut error) const {
  auto it = top_.find(key);
  if (it == top_.end()) return std::nullopt;
  GraphDecoder decoder(objects_);
  std::optional<PropertyList> value = decoder.decode(it->second, 0);
  if (!value) setError(error, corrupt());
  return value;
}

std::optional<std::string> KeyedUnarchiver::classNameForKey(const std::string& key) const {
  auto it = top_.find(key);
  if (it == top_.end()) return std::nullopt;
  const std::optional<uint64_t> uid = it->second.asUID();
  if (!uid || *uid >= objects_.size()) return std::nullopt;
  return GraphDecoder(objects_).className(objects_[*uid]);
}

std::optional<PropertyList> KeyedUnarchiver::unarchiveTopLevelObjectWithData(const Data& data,
                                                                             ErrorOut error) {
  std::optional<KeyedUnarchiver> u = unarchiverForReadingFromData(data, error);
  if (!u) return std::nullopt;
  if (!u->containsValueForKey(NSKeyedArchiveRootObjectKey)) {
    setError(error, Error(NSCocoaErrorDomain, NSCoderValueNotFoundError));
    return std::nullopt;
  }
  return u->decodeObjectForKey(NSKeyedArchiveRootObjectKey, error);
}

std::optional<PropertyList> KeyedUnarchiver::unarchiveObjectWithData(const Data& data) {
  std::optional<KeyedUnarchiver> u = unarchiverForReadingFromData(data);
  if (!u) throw Exception(NSInvalidArgumentException, "incomprehensible archive");
  if (!u->containsValueForKey(NSKeyedArchiveRootObjectKey)) return std::nullopt;
  std::optional<PropertyList> value = u->decodeObjectForKey(NSKeyedArchiveRootObjectKey);
  if (!value) throw Exception(NSInvalidUnarchiveOperationException, "cannot decode object");
  return value;
}

}  // namespace platform
