// Keyed archives on top of the binary property-list codec.
#include "platform/foundation/KeyedArchive.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/foundation/Exception.h"

namespace platform {
namespace {

// Stores property-list values and graphs of class instances as one flat object table in a binary
// property list, and reads them back. The archiver puts values in the table and refers to them by
// uid, which is an index into it; finishEncoding then serializes the table and the top-level keys
// and closes the archiver. The unarchiver checks the outer shape, and each decode call makes a
// GraphDecoder that follows uids from a top-level key and rebuilds the tree within bounds on
// depth, visits and copied bytes. In an ArchivedGraph a uid means something else: an index into
// the graph's instances.
constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr int64_t kArchiveVersion = 100000;

Error corrupt() { return Error(NSCocoaErrorDomain, NSCoderReadCorruptError); }

// The classes whose instances decode to property-list values.
constexpr std::string_view kKnownClasses[] = {"NSDate",  "NSArray",  "NSMutableArray",  "NSDictionary", "NSMutableDictionary",
                                              "NSString", "NSMutableString", "NSData", "NSMutableData", "NSNull"};

// Decodes the object graph of one archive, with the bounds described in the header. With a
// table for instances, objects of other classes become instances in it; without one they are
// refused.
class GraphDecoder {
 public:
  // Sizes both budgets from the table, so a large archive may do more work than a small one. A
  // reference is counted for each table entry and for each item of an array held by a dictionary
  // entry, as NS.objects is. Three entries, one with two items in NS.objects, give 5 references,
  // and the allowance for shared objects is added on top.
  GraphDecoder(const PropertyList::Array& objects, std::vector<ArchivedInstance>* instances = nullptr)
      : objects_(objects), instances_(instances) {
    std::size_t references = objects.size();
    std::size_t bytes = 0;
    for (const PropertyList& o : objects) {
      bytes += payloadBytes(o);
      if (const PropertyList::Dictionary* members = o.asDictionary())
        for (const auto& [key, member] : *members) {
          references += member.isArray() ? member.count() : 0;
          bytes += payloadBytes(member);
        }
    }
    budget_ = references + KeyedUnarchiver::kMaxSharedExpansion;
    byteBudget_ = bytes + KeyedUnarchiver::kMaxSharedExpansionBytes;
  }

  // Follows one reference and returns the value behind it. An empty result means the archive is
  // refused; an archived null comes back as a null PropertyList, so callers must not treat the two
  // alike.
  std::optional<PropertyList> decode(const PropertyList& reference, int depth) {
    const std::optional<uint64_t> uid = reference.asUID();
    if (!uid || *uid >= objects_.size() || depth > KeyedUnarchiver::kMaxDepth) return std::nullopt;
    // This counts visits, not distinct objects. Arrays that each name the next one twice contain
    // no cycle, yet they double the visits at each level, about a billion after 30 levels.
    if (++decoded_ > budget_) return std::nullopt;
    if (!onPath_.insert(*uid).second) return std::nullopt;  // a cycle
    std::optional<PropertyList> result = decodeObject(*uid, objects_[*uid], depth);
    // Only the uids between the root and the current object stay in the set. An object named by
    // two siblings is therefore decoded twice and accepted, while one that contains itself is
    // refused.
    onPath_.erase(*uid);
    // A string or data object shared by many references is copied for each of them.
    if (result && (decodedBytes_ += payloadBytes(*result)) > byteBudget_) return std::nullopt;
    return result;
  }

  // The class name of an object that is a class instance.
  std::optional<std::string> className(const PropertyList& object) const {
    const PropertyList* cls = classOf(object);
    const PropertyList* name = cls != nullptr ? cls->find("$classname") : nullptr;
    if (name == nullptr || !name->isString()) return std::nullopt;
    return *name->asString();
  }

 private:
  // "$class" must be a uid into the same table; a missing one, another type or an index past the
  // end gives null. The result points into objects_.
  const PropertyList* classOf(const PropertyList& object) const {
    const PropertyList* cls = object.find("$class");
    const std::optional<uint64_t> uid = cls != nullptr ? cls->asUID() : std::nullopt;
    if (!uid || *uid >= objects_.size()) return nullptr;
    return &objects_[*uid];
  }

  // The class and its superclasses, the class first.
  std::optional<std::vector<std::string>> classChain(const PropertyList& object) const {
    std::optional<std::string> name = className(object);
    if (!name) return std::nullopt;
    std::vector<std::string> chain{*name};
    // classOf cannot return null here, since className has just read a name through it. The first
    // name is not repeated: class A with the list A, B, NSObject gives A, B, NSObject. Without a
    // list the name stands alone.
    if (const PropertyList* classes = classOf(object)->find("$classes"); classes != nullptr && classes->isArray()) {
      for (const PropertyList& c : *classes->asArray())
        if (c.isString() && *c.asString() != *name) chain.push_back(*c.asString());
    }
    return chain;
  }

  // The chain runs from the class upwards, so the nearest known ancestor wins and a subclass of
  // NSDictionary decodes as a dictionary. The returned view refers to the static table, so it may
  // outlive the chain.
  static std::string_view knownKind(const std::vector<std::string>& chain) {
    for (const std::string& name : chain)
      for (std::string_view known : kKnownClasses)
        if (name == known) return known;
    return {};
  }

  std::optional<PropertyList> decodeObject(uint64_t index, const PropertyList& object, int depth) {
    switch (object.type()) {
      case PropertyList::PlistString:
        // The text "$null" means null at index 0 only. Anywhere else it is an ordinary string,
        // which lets an archived string with that text come back unchanged.
        if (index == 0 && *object.asString() == "$null") return PropertyList();
        return object;
      case PropertyList::PlistInteger:
      case PropertyList::PlistReal:
      case PropertyList::PlistBoolean:
      case PropertyList::PlistData:
        return object;
      case PropertyList::PlistDictionary:
        break;
      // Bare arrays, dates and uids are not accepted as table entries; the first two have to come
      // wrapped in a class object.
      default:
        return std::nullopt;
    }
    const std::optional<std::vector<std::string>> chain = classChain(object);
    if (!chain) return std::nullopt;
    const std::string_view cls = knownKind(*chain);

    if (cls == "NSDate") {
      const PropertyList* time = object.find("NS.time");
      if (time == nullptr || !(time->isReal() || time->isInteger())) return std::nullopt;
      // NS.time counts from the property-list epoch and the decoded date from 1970, so the offset
      // is added here and subtracted when encoding.
      return PropertyList::date(time->doubleValue() + kPlistEpochOffset1970);
    }
    if (cls == "NSArray" || cls == "NSMutableArray") {
      const PropertyList* items = object.find("NS.objects");
      if (items == nullptr || !items->isArray()) return std::nullopt;
      PropertyList::Array out;
      // The cap limits only what is reserved up front; a longer array still grows as its items
      // decode.
      out.reserve(std::min<std::size_t>(items->count(), 4096));
      for (const PropertyList& item : *items->asArray()) {
        std::optional<PropertyList> v = decode(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return PropertyList(std::move(out));
    }
    if (cls == "NSDictionary" || cls == "NSMutableDictionary") {
      const PropertyList* keys = object.find("NS.keys");
      const PropertyList* values = object.find("NS.objects");
      // Keys and values are parallel arrays matched by position, so unequal lengths would leave an
      // entry without its partner.
      if (keys == nullptr || values == nullptr || !keys->isArray() || !values->isArray() ||
          keys->count() != values->count())
        return std::nullopt;
      PropertyList::Dictionary out;
      for (std::size_t i = 0; i < keys->count(); ++i) {
        std::optional<PropertyList> k = decode((*keys->asArray())[i], depth + 1);
        // The resulting dictionary is keyed by strings, so a key that decodes to anything else
        // refuses the whole object.
        if (!k || !k->isString()) return std::nullopt;
        std::optional<PropertyList> v = decode((*values->asArray())[i], depth + 1);
        if (!v) return std::nullopt;
        // When a key occurs twice, the later value replaces the earlier one.
        out.insert_or_assign(*k->asString(), std::move(*v));
      }
      return PropertyList(std::move(out));
    }
    if (cls == "NSString" || cls == "NSMutableString") {
      const PropertyList* s = object.find("NS.string");
      if (s == nullptr || !s->isString()) return std::nullopt;
      return *s;
    }
    if (cls == "NSData" || cls == "NSMutableData") {
      const PropertyList* d = object.find("NS.data");
      if (d == nullptr || !d->isData()) return std::nullopt;
      return *d;
    }
    if (cls == "NSNull") return PropertyList();
    // Without an instance table there is nowhere to put an object of another class, so it fails
    // the whole decode, even when nested deep inside a container.
    if (instances_ == nullptr) return std::nullopt;
    return decodeInstance(object, *chain, depth);
  }

  // An instance of a class of its own: every value but "$class", references decoded.
  std::optional<PropertyList> decodeInstance(const PropertyList& object, std::vector<std::string> chain, int depth) {
    ArchivedInstance instance{std::move(chain), {}};
    for (const auto& [key, value] : *object.asDictionary()) {
      // The class is already held in the chain, so its reference is not decoded as a value.
      if (key == "$class") continue;
      std::optional<PropertyList> v = decodeValue(value, depth + 1);
      if (!v) return std::nullopt;
      instance.values.emplace(key, std::move(*v));
    }
    // The instance is added after its members are decoded, so nested instances get lower numbers
    // than the one holding them. The uid returned is a position in this table and no longer one in
    // the archive. An instance reached through two references is decoded twice and gets two
    // entries.
    instances_->push_back(std::move(instance));
    return PropertyList::uid(instances_->size() - 1);
  }

  // A value inside an instance's object: a reference, an array of them, or a scalar in place.
  std::optional<PropertyList> decodeValue(const PropertyList& value, int depth) {
    // References are charged to the budgets inside decode; scalars stored in place have to be
    // charged here.
    if (value.isUID()) return decode(value, depth);
    if (!value.isArray()) {
      // An instance shared by many references copies its values for each of them.
      if ((decodedBytes_ += payloadBytes(value)) > byteBudget_) return std::nullopt;
      return value;
    }
    // Arrays nested directly in one another do not pass through decode, so the depth has to be
    // checked here as well.
    if (depth > KeyedUnarchiver::kMaxDepth) return std::nullopt;
    PropertyList::Array out;
    for (const PropertyList& item : *value.asArray()) {
      std::optional<PropertyList> v = decodeValue(item, depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return PropertyList(std::move(out));
  }

  // The bytes a string or data value holds (containers are counted through their members).
  static std::size_t payloadBytes(const PropertyList& value) {
    if (value.isString()) return value.asString()->size();
    if (value.isData()) return value.asData()->size();
    return 0;
  }

  // Borrowed, not copied: the table must outlive the decoder and stay unchanged while it runs.
  const PropertyList::Array& objects_;
  // Null when only property-list values are wanted.
  std::vector<ArchivedInstance>* instances_;
  std::set<uint64_t> onPath_;
  // These counters only grow, so the budgets cover everything one decoder does, not each branch of
  // the tree separately.
  std::size_t decoded_ = 0;
  std::size_t budget_ = 0;
  std::size_t decodedBytes_ = 0;
  std::size_t byteBudget_ = 0;
};

}  // namespace

// ---- instances ----

bool ArchivedInstance::isKindOfClass(std::string_view name) const {
  // The chain includes superclasses, so the name of an ancestor matches too.
  return std::find(classes.begin(), classes.end(), name) != classes.end();
}

const PropertyList* ArchivedInstance::find(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// The returned uid serves as the graph's root or as a value inside another instance. It is a
// position, so removing or reordering instances would make existing uids name the wrong ones.
PropertyList ArchivedGraph::add(ArchivedInstance instance) {
  instances.push_back(std::move(instance));
  return PropertyList::uid(instances.size() - 1);
}

// Gives null for a value that is not a uid or that lies past the end. The pointer leads into the
// vector, so it must not be kept across add, which may move the instances.
const ArchivedInstance* ArchivedGraph::instanceFor(const PropertyList& value) const {
  const std::optional<uint64_t> uid = value.asUID();
  return uid && *uid < instances.size() ? &instances[*uid] : nullptr;
}

// The address is stored whole with a null base, so reading it back does not depend on a second
// instance.
ArchivedInstance archivedInstanceOfURL(const URL& url) {
  return ArchivedInstance{{kNSURLClassName, "NSObject"},
                          {{"NS.base", PropertyList()}, {"NS.relative", url.absoluteString()}}};
}

namespace {

// A chain of bases is short in practice; the bound keeps a hand-made cycle from recursing.
constexpr int kMaxURLBaseDepth = 16;

// Resolves the base first, by recursion, and then the relative part against it. One unreadable
// link in the chain fails the whole URL. The first call has depth 0, so depth 16 is still accepted
// and 17 is refused.
std::optional<URL> urlOf(const ArchivedGraph& graph, const ArchivedInstance& instance, int depth) {
  if (depth > kMaxURLBaseDepth || !instance.isKindOfClass(kNSURLClassName)) return std::nullopt;
  const PropertyList* relative = instance.find("NS.relative");
  if (relative == nullptr || !relative->isString()) return std::nullopt;
  const PropertyList* base = instance.find("NS.base");
  // With a missing or null base the text has to stand as a URL of its own.
  if (base == nullptr || base->isNull()) return URL::URLWithString(*relative->asString());
  const ArchivedInstance* baseInstance = graph.instanceFor(*base);
  if (baseInstance == nullptr) return std::nullopt;
  std::optional<URL> baseURL = urlOf(graph, *baseInstance, depth + 1);
  if (!baseURL) return std::nullopt;
  return URL::URLWithStringRelativeToURL(*relative->asString(), *baseURL);
}

}  // namespace

std::optional<URL> URLWithArchivedInstance(const ArchivedGraph& graph, const ArchivedInstance& instance) {
  return urlOf(graph, instance, 0);
}

// ---- archiver ----

KeyedArchiver::KeyedArchiver() { objects_.push_back(PropertyList("$null")); }

Data KeyedArchiver::archivedDataWithRootObject(const PropertyList& object) {
  KeyedArchiver archiver;
  // The root goes under the fixed key that the top-level unarchive functions look up.
  // finishEncoding must follow before the data is fetched, because it builds the bytes.
  archiver.encodeObjectForKey(object, NSKeyedArchiveRootObjectKey);
  archiver.finishEncoding();
  return archiver.encodedData();
}

Data KeyedArchiver::archivedDataWithRootObject(const ArchivedGraph& graph) {
  KeyedArchiver archiver;
  archiver.encodeObjectForKey(graph, NSKeyedArchiveRootObjectKey);
  archiver.finishEncoding();
  return archiver.encodedData();
}

void KeyedArchiver::encodeObjectForKey(const PropertyList& object, const std::string& key) {
  // Once the bytes are built, further values are silently ignored.
  if (finished_) return;
  // Encoding under a key used before redirects the key, but the objects written for the old value
  // stay in the table. Passing no graph makes a uid inside the value count as a plain number.
  top_.insert_or_assign(key, encode(object, nullptr));
}

void KeyedArchiver::encodeObjectForKey(const ArchivedGraph& graph, const std::string& key) {
  if (finished_) return;
  // Without this, instance 0 of a second graph would resolve to instance 0 of the first. Strings
  // and class objects do not depend on a graph and stay shared.
  instanceObjects_.clear();  // instance numbers belong to one graph
  top_.insert_or_assign(key, encode(graph.root, &graph));
}

// Class objects are shared by the first name alone: a later chain with the same name but other
// superclasses gets the object written first. NSObject closes the list if it is not there yet, so
// {"NSDate"} is written as NSDate, NSObject, and an empty chain becomes NSObject itself.
PropertyList KeyedArchiver::classReference(const std::vector<std::string>& chain) {
  const std::string name = chain.empty() ? std::string("NSObject") : chain.front();
  for (const auto& [n, index] : classes_)
    if (n == name) return PropertyList::uid(index);
  PropertyList::Array classes;
  for (const std::string& c : chain) classes.emplace_back(c);
  if (chain.empty() || chain.back() != "NSObject") classes.emplace_back("NSObject");
  const uint64_t index = objects_.size();
  objects_.push_back(PropertyList::dictionary({{"$classname", name}, {"$classes", PropertyList(std::move(classes))}}));
  classes_.emplace_back(name, index);
  return PropertyList::uid(index);
}

// The caller must have checked that the number lies inside graph.instances. A second reference to
// an instance gets the uid of the first, so it is written once.
PropertyList KeyedArchiver::encodeInstance(const ArchivedGraph& graph, uint64_t instance) {
  if (auto it = instanceObjects_.find(instance); it != instanceObjects_.end()) return PropertyList::uid(it->second);
  const uint64_t index = objects_.size();
  objects_.emplace_back();  // reserved first, so an instance that refers back to itself ends
  instanceObjects_.emplace(instance, index);
  const ArchivedInstance& source = graph.instances[instance];
  PropertyList::Dictionary d;
  // Numbers stay in place and other values become references. decodeValue accepts both forms.
  for (const auto& [key, value] : source.values) d.insert_or_assign(key, value.isNumber() ? value : encode(value, &graph));
  // Set after the values, so a value that happens to use the key "$class" cannot replace the real
  // class.
  d.insert_or_assign("$class", classReference(source.classes));
  // Stored through the index because encoding the members may have grown objects_ and moved its
  // entries, which would break a reference taken earlier.
  objects_[index] = PropertyList(std::move(d));
  return PropertyList::uid(index);
}

PropertyList KeyedArchiver::encode(const PropertyList& value, const ArchivedGraph* graph) {
  switch (value.type()) {
    case PropertyList::PlistNull:
      // The constructor puts "$null" at index 0, so nulls share that entry and add none.
      return PropertyList::uid(0);
    case PropertyList::PlistString:
    case PropertyList::PlistInteger:
    case PropertyList::PlistReal:
    case PropertyList::PlistBoolean:
    case PropertyList::PlistData: {
      // Equal strings share one object, as the platform's archiver shares equal strings.
      if (value.isString()) {
        // The size is the index the string will get, which holds only because the push below
        // follows with nothing added in between.
        auto [it, added] = strings_.try_emplace(*value.asString(), objects_.size());
        if (!added) return PropertyList::uid(it->second);
      }
      objects_.push_back(value);
      return PropertyList::uid(objects_.size() - 1);
    }
    case PropertyList::PlistUID:
      // With a graph a uid names an instance. Without one its number is stored as a plain integer
      // and decodes as an integer, not as a uid.
      if (graph != nullptr) {
        if (*value.asUID() < graph->instances.size()) return encodeInstance(*graph, *value.asUID());
        return PropertyList::uid(0);  // names no instance
      }
      objects_.push_back(PropertyList(static_cast<unsigned long long>(*value.asUID())));
      return PropertyList::uid(objects_.size() - 1);
    case PropertyList::PlistDate: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();
      PropertyList::Dictionary d{{"NS.time", PropertyList(*value.asDate() - kPlistEpochOffset1970)},
                                 {"$class", classReference({"NSDate"})}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
    case PropertyList::PlistArray: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();  // the container comes before its members
      PropertyList::Array refs;
      // In a new archiver the array {"a", "a"} takes index 1 and "a" index 2; both references are
      // 2, and the class object follows at 3.
      for (const PropertyList& item : *value.asArray()) refs.push_back(encode(item, graph));
      PropertyList::Dictionary d{{"NS.objects", PropertyList(std::move(refs))},
                                 {"$class", classReference({"NSArray"})}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
    case PropertyList::PlistDictionary: {
      const uint64_t index = objects_.size();
      objects_.emplace_back();
      PropertyList::Array keys, values;
      for (const auto& [k, v] : *value.asDictionary()) {
        // Keys go through the same string sharing as values, so a key equal to some string value
        // adds no second entry.
        keys.push_back(encode(PropertyList(k), graph));
        values.push_back(encode(v, graph));
      }
      PropertyList::Dictionary d{{"NS.keys", PropertyList(std::move(keys))},
                                 {"NS.objects", PropertyList(std::move(values))},
                                 {"$class", classReference({"NSDictionary"})}};
      objects_[index] = PropertyList(std::move(d));
      return PropertyList::uid(index);
    }
  }
  return PropertyList::uid(0);
}

void KeyedArchiver::finishEncoding() {
  // A second call changes nothing, so the bytes stay as first built.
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
  // A failed serialization raises no error here; it shows only as empty data.
  encoded_ = bytes ? std::move(*bytes) : Data();
}

// ---- unarchiver ----

std::optional<KeyedUnarchiver> KeyedUnarchiver::unarchiverForReadingFromData(const Data& data,
                                                                             ErrorOut error) {
  std::optional<PropertyList> plist = PropertyListSerialization::propertyListWithData(data);
  const PropertyList* archiver = plist ? plist->find("$archiver") : nullptr;
  const PropertyList* objects = plist ? plist->find("$objects") : nullptr;
  const PropertyList* top = plist ? plist->find("$top") : nullptr;
  // Only the outer shape is checked here. The entries of the table are checked when a decode
  // reaches them, so a damaged object does no harm until its key is asked for.
  if (archiver == nullptr || !archiver->isString() || *archiver->asString() != kArchiverName ||
      objects == nullptr || !objects->isArray() || top == nullptr || !top->isDictionary()) {
    setError(error, corrupt());
    return std::nullopt;
  }
  KeyedUnarchiver u;
  // Table and top-level keys are copied out, as the parsed property list ends with this function.
  u.objects_ = *objects->asArray();
  u.top_ = *top->asDictionary();
  return u;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  return top_.find(key) != top_.end();
}

std::optional<PropertyList> KeyedUnarchiver::decodeReference(const std::string& key,
                                                             std::vector<ArchivedInstance>* instances,
                                                             ErrorOut error) const {
  auto it = top_.find(key);
  // A missing key returns nothing and leaves the error untouched, while a damaged value sets it.
  // This is how a caller tells the two apart.
  if (it == top_.end()) return std::nullopt;
  // A new decoder for each call means that one decode does not use up the budgets of the next.
  GraphDecoder decoder(objects_, instances);
  std::optional<PropertyList> value = decoder.decode(it->second, 0);
  if (!value) setError(error, corrupt());
  return value;
}

// Passing no instance table limits the result to property-list values; an object of another class
// is reported as corrupt.
std::optional<PropertyList> KeyedUnarchiver::decodeObjectForKey(const std::string& key, ErrorOut error) const {
  return decodeReference(key, nullptr, error);
}

std::optional<ArchivedGraph> KeyedUnarchiver::decodeGraphForKey(const std::string& key, ErrorOut error) const {
  ArchivedGraph graph;
  // Instances may already have been added when a decode fails, but they go away with the local
  // graph, so callers do not see a partial one.
  std::optional<PropertyList> root = decodeReference(key, &graph.instances, error);
  if (!root) return std::nullopt;
  graph.root = std::move(*root);
  return graph;
}

// Looks up the class without decoding the object, so it also works for objects that
// decodeObjectForKey refuses.
std::optional<std::string> KeyedUnarchiver::classNameForKey(const std::string& key) const {
  auto it = top_.find(key);
  if (it == top_.end()) return std::nullopt;
  const std::optional<uint64_t> uid = it->second.asUID();
  if (!uid || *uid >= objects_.size()) return std::nullopt;
  return GraphDecoder(objects_).className(objects_[*uid]);
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::rootUnarchiver(const Data& data, ErrorOut error) {
  std::optional<KeyedUnarchiver> u = unarchiverForReadingFromData(data, error);
  // Decoding stays silent about a missing key, so the missing root is turned into its own error
  // here, apart from a corrupt archive.
  if (u && !u->containsValueForKey(NSKeyedArchiveRootObjectKey)) {
    setError(error, Error(NSCocoaErrorDomain, NSCoderValueNotFoundError));
    return std::nullopt;
  }
  return u;
}

std::optional<PropertyList> KeyedUnarchiver::unarchiveTopLevelObjectWithData(const Data& data, ErrorOut error) {
  std::optional<KeyedUnarchiver> u = rootUnarchiver(data, error);
  return u ? u->decodeObjectForKey(NSKeyedArchiveRootObjectKey, error) : std::nullopt;
}

std::optional<ArchivedGraph> KeyedUnarchiver::unarchiveTopLevelGraphWithData(const Data& data, ErrorOut error) {
  std::optional<KeyedUnarchiver> u = rootUnarchiver(data, error);
  return u ? u->decodeGraphForKey(NSKeyedArchiveRootObjectKey, error) : std::nullopt;
}

// Reports damage by exception, with one name for unreadable data and another for a root that
// cannot be decoded. A readable archive without a root is no exception and gives an empty result.
std::optional<PropertyList> KeyedUnarchiver::unarchiveObjectWithData(const Data& data) {
  std::optional<KeyedUnarchiver> u = unarchiverForReadingFromData(data);
  if (!u) throw Exception(NSInvalidArgumentException, "incomprehensible archive");
  if (!u->containsValueForKey(NSKeyedArchiveRootObjectKey)) return std::nullopt;
  std::optional<PropertyList> value = u->decodeObjectForKey(NSKeyedArchiveRootObjectKey);
  if (!value) throw Exception(NSInvalidUnarchiveOperationException, "cannot decode object");
  return value;
}

}  // namespace platform
