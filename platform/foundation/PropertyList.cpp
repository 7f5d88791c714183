// Property-list values and their XML and binary forms, through libplist.
//
// libplist 2.2 knows only unsigned integers and dates as (seconds, microseconds) from 2001
// in 32-bit fields; the conversions here give signed integers and 1970-based dates. Before
// libplist sees outside bytes, they are checked: a binary file's trailer, offset table,
// every object's extent and every reference, cycles, and the size that shared references
// would expand to; an XML file's nesting depth.
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>

namespace platform {

// ---- value type ----

PropertyList::DictBox::DictBox(Dictionary d) : p_(std::make_unique<Dictionary>(std::move(d))) {}
// A deep copy: each box owns its own dictionary, so changing one property list does not change a
// copy of it.
PropertyList::DictBox::DictBox(const DictBox& o) : p_(std::make_unique<Dictionary>(*o.p_)) {}
PropertyList::DictBox& PropertyList::DictBox::operator=(const DictBox& o) {
  // The new dictionary is complete before the old one is released, so `o` may even be a box nested
  // inside this one.
  if (this != &o) p_ = std::make_unique<Dictionary>(*o.p_);
  return *this;
}
PropertyList::DictBox::~DictBox() = default;

// The case numbers are the positions of the alternatives in v_, so reordering those alternatives
// means changing this switch as well.
PropertyList::Type PropertyList::type() const {
  switch (v_.index()) {
    case 0: return PlistNull;
    case 1: return PlistBoolean;
    case 2: return PlistInteger;
    case 3: return PlistReal;
    case 4: return PlistString;
    case 5: return PlistData;
    case 6: return PlistDate;
    case 7: return PlistArray;
    case 8: return PlistDictionary;
    default: return PlistUID;
  }
}

std::optional<bool> PropertyList::asBoolean() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
// For a large unsigned integer this gives the stored bits read as signed, so 18446744073709551615
// comes back as -1; isLargeUnsigned() tells the two apart.
std::optional<int64_t> PropertyList::asInteger() const {
  if (auto* i = std::get_if<Integer>(&v_)) return i->value;
  return std::nullopt;
}
// A negative value is refused unless largeUnsigned says that its bits stand for an unsigned
// number: stored -1 gives 18446744073709551615 with the flag and nullopt without it.
std::optional<uint64_t> PropertyList::asUnsignedInteger() const {
  if (auto* i = std::get_if<Integer>(&v_)) {
    if (i->largeUnsigned || i->value >= 0) return static_cast<uint64_t>(i->value);
  }
  return std::nullopt;
}
// Integers are accepted too, so callers need not care how a number was written. Beyond 2^53 the
// conversion may round.
std::optional<double> PropertyList::asReal() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<Integer>(&v_)) {
    return i->largeUnsigned ? static_cast<double>(static_cast<uint64_t>(i->value)) : static_cast<double>(i->value);
  }
  return std::nullopt;
}
std::optional<double> PropertyList::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return d->seconds;
  return std::nullopt;
}
std::optional<uint64_t> PropertyList::asUID() const {
  if (auto* u = std::get_if<UID>(&v_)) return u->value;
  return std::nullopt;
}
const std::string* PropertyList::asString() const { return std::get_if<std::string>(&v_); }
const Data* PropertyList::asData() const { return std::get_if<Data>(&v_); }
const PropertyList::Array* PropertyList::asArray() const { return std::get_if<Array>(&v_); }
PropertyList::Array* PropertyList::asArray() { return std::get_if<Array>(&v_); }
// Dictionaries sit in a DictBox inside v_, so the pointer leads through the box into the owned
// dictionary; it must not outlive this value.
const PropertyList::Dictionary* PropertyList::asDictionary() const {
  auto* b = std::get_if<DictBox>(&v_);
  return b ? &b->get() : nullptr;
}
PropertyList::Dictionary* PropertyList::asDictionary() {
  auto* b = std::get_if<DictBox>(&v_);
  return b ? &b->get() : nullptr;
}

bool PropertyList::isLargeUnsigned() const {
  auto* i = std::get_if<Integer>(&v_);
  return i != nullptr && i->largeUnsigned;
}

// The typed accessors return nullopt on a mismatch, so they are tried in turn; strings, dates and
// containers end as false.
bool PropertyList::boolValue() const {
  if (auto b = asBoolean()) return *b;
  if (auto i = asInteger()) return *i != 0;
  if (auto d = asReal()) return *d != 0.0;
  return false;
}
int64_t PropertyList::integerValue() const {
  if (auto b = asBoolean()) return *b ? 1 : 0;
  if (auto i = asInteger()) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // NaN and values outside the range are handled before the cast, which would be undefined for
    // them.
    if (std::isnan(*d)) return 0;
    // The literal is 2^63, one more than INT64_MAX, which a double cannot hold exactly; hence >=
    // and not >.
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    // Drops the fraction towards zero: -1.9 gives -1.
    return static_cast<int64_t>(*d);
  }
  return 0;
}
double PropertyList::doubleValue() const {
  if (auto b = asBoolean()) return *b ? 1.0 : 0.0;
  if (auto d = asReal()) return *d;
  return 0.0;
}

static std::string realText(double d) {
  std::ostringstream os;
  // 17 significant digits are enough to read the same double back, at the price of longer text:
  // 0.1 is written as 0.10000000000000001, while 2.0 is written as 2.
  os.precision(17);
  os << d;
  return os.str();
}

// Scalars only: dates, data, UIDs, containers and null give an empty string, which cannot be told
// from a real empty string here.
std::string PropertyList::stringValue() const {
  if (auto* s = asString()) return *s;
  if (auto b = asBoolean()) return *b ? "1" : "0";
  if (auto* i = std::get_if<Integer>(&v_)) {
    return i->largeUnsigned ? std::to_string(static_cast<uint64_t>(i->value)) : std::to_string(i->value);
  }
  if (auto* d = std::get_if<double>(&v_)) return realText(*d);
  return "";
}

// Null means either that this is no dictionary or that the key is missing. The pointer refers into
// the dictionary and is good only while that entry exists.
const PropertyList* PropertyList::find(std::string_view key) const {
  auto* d = asDictionary();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

PropertyList& PropertyList::operator[](const std::string& key) {
  // A null value turns into a dictionary on first use, so nested entries can be built without
  // creating each level; any other type throws below.
  if (isNull()) v_ = DictBox(Dictionary{});
  auto* d = asDictionary();
  if (d == nullptr) throw std::logic_error("PropertyList::operator[] on a value that is not a dictionary");
  // A missing key is inserted with a default-constructed value, so use find() for lookups that
  // must not change the dictionary.
  return (*d)[key];
}

std::size_t PropertyList::count() const {
  if (auto* a = asArray()) return a->size();
  if (auto* d = asDictionary()) return d->size();
  return 0;
}

bool PropertyList::operator==(const PropertyList& o) const {
  // Equal indexes are what allows the unchecked dereferences and std::get calls below. It also
  // makes integer 1 and real 1.0 unequal.
  if (v_.index() != o.v_.index()) return false;
  if (auto* d = asDictionary()) return *d == *o.asDictionary();
  if (auto* a = asArray()) return *a == *o.asArray();
  switch (type()) {
    case PlistNull: return true;
    case PlistBoolean: return *asBoolean() == *o.asBoolean();
    case PlistInteger: return std::get<Integer>(v_) == std::get<Integer>(o.v_);
    case PlistReal: return std::get<double>(v_) == std::get<double>(o.v_);
    case PlistString: return *asString() == *o.asString();
    case PlistData: return *asData() == *o.asData();
    case PlistDate: return *asDate() == *o.asDate();
    case PlistUID: return *asUID() == *o.asUID();
    default: return false;
  }
}

static void quoteInto(std::string& out, const std::string& s) {
  // An empty string must be quoted, or nothing at all would be printed for it.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/')) plain = false;
  }
  if (plain) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // Quotes and backslashes get a backslash in front, so the closing quote stays unambiguous; a
    // newline becomes the two characters \n.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

// Appends to `out` and calls itself for the children with a deeper indent. The caller has already
// written the padding of the first line, so only later lines and closing brackets are padded here.
static void describe(const PropertyList& p, std::string& out, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  const std::string inner(static_cast<std::size_t>(indent + 1) * 4, ' ');
  switch (p.type()) {
    case PropertyList::PlistNull: out += "(null)"; break;
    case PropertyList::PlistBoolean: out += *p.asBoolean() ? "1" : "0"; break;
    case PropertyList::PlistInteger:
    case PropertyList::PlistReal: out += p.stringValue(); break;
    case PropertyList::PlistString: quoteInto(out, *p.asString()); break;
    case PropertyList::PlistData: {
      static const char* hex = "0123456789abcdef";
      out += '<';
      const Data& d = *p.asData();
      for (std::size_t i = 0; i < d.size(); ++i) {
        // A space after every 4 bytes: five bytes 01 to 05 print as <01020304 05>.
        if (i > 0 && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      out += '>';
      break;
    }
    case PropertyList::PlistDate: {
      double t = *p.asDate();
      // floor and not a plain cast, so that times before 1970 go to the earlier second: -0.5
      // becomes -1 and prints as 23:59:59 of the day before.
      std::time_t secs = static_cast<std::time_t>(std::floor(t));
      std::tm tm{};
      gmtime_r(&secs, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      break;
    }
    case PropertyList::PlistUID: out += "<CFKeyedArchiverUID>{value = " + std::to_string(*p.asUID()) + "}"; break;
    case PropertyList::PlistArray: {
      out += "(\n";
      const auto& a = *p.asArray();
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += inner;
        describe(a[i], out, indent + 1);
        // Array items are separated by commas, with none after the last; dictionary entries each
        // end in a semicolon instead.
        if (i + 1 < a.size()) out += ',';
        out += '\n';
      }
      out += pad + ")";
      break;
    }
    case PropertyList::PlistDictionary: {
      out += "{\n";
      for (const auto& [k, v] : *p.asDictionary()) {
        out += inner;
        quoteInto(out, k);
        out += " = ";
        describe(v, out, indent + 1);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
  }
}

std::string PropertyList::description() const {
  std::string out;
  describe(*this, out, 0);
  return out;
}

// ---- serialization ----

namespace {

// The user sees one fixed sentence; `why` goes into the debug entry only, where a developer can
// find the exact reason.
Error readError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
               {{NSLocalizedDescriptionKey, "The data couldn\xe2\x80\x99t be read because it isn\xe2\x80\x99t in the correct format."},
                {"NSDebugDescription", why}});
}
Error writeError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               {{NSLocalizedDescriptionKey, "The data couldn\xe2\x80\x99t be written because it isn\xe2\x80\x99t in the correct format."},
                {"NSDebugDescription", why}});
}

// Frees a libplist tree from its root. A child that has been put into a container belongs to that
// container and must not be given a PlistPtr of its own.
struct PlistFree {
  void operator()(plist_t p) const {
    if (p != nullptr) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // n is the number of continuation bytes the lead byte announces; 0 marks a byte that cannot
    // start a character.
    std::size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) return false;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for n = 1, 2 or 3. For E2 82 AC
    // that is 2, and the loop then builds 0x82 and 0x20AC.
    uint32_t cp = c & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses characters written with more bytes than needed (C0 80 would decode to 0), values
    // above the Unicode range, and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Dates: libplist keeps (seconds, microseconds) since 2001 in int32 fields.
constexpr double kMinDate2001 = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kMaxDate2001 = static_cast<double>(std::numeric_limits<int32_t>::max());

// Builds a libplist tree that the caller must free. On failure it returns null with the reason in
// `why`, and the deepest failure passes up unchanged through all levels.
plist_t toNode(const PropertyList& p, PropertyListFormat format, int depth, std::string& why) {
  if (depth > PropertyListSerialization::kMaxDepth) {
    why = "nesting too deep";
    return nullptr;
  }
  switch (p.type()) {
    case PropertyList::PlistNull: why = "null value"; return nullptr;
    case PropertyList::PlistBoolean: return plist_new_bool(*p.asBoolean() ? 1 : 0);
    // libplist's integer nodes are unsigned, so a negative number goes in as its bit pattern: -1
    // becomes 18446744073709551615, and fromNode casts it back to -1.
    case PropertyList::PlistInteger: return plist_new_uint(static_cast<uint64_t>(*p.asInteger()));
    case PropertyList::PlistReal: return plist_new_real(*p.asReal());
    case PropertyList::PlistString: {
      const std::string& s = *p.asString();
      // The node is made from a C string, so a NUL inside would silently cut the text.
      if (s.find('\0') != std::string::npos || !validUtf8(s)) {
        why = "string with a NUL character or not UTF-8";
        return nullptr;
      }
      return plist_new_string(s.c_str());
    }
    case PropertyList::PlistData: {
      const Data& d = *p.asData();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case PropertyList::PlistDate: {
      double t = *p.asDate() - kPlistEpochOffset1970;
      // The upper limit itself is excluded because the rounding below may add one second, which
      // must still fit in an int32.
      if (!std::isfinite(t) || t < kMinDate2001 || t >= kMaxDate2001) {
        why = "date out of range";
        return nullptr;
      }
      // floor keeps the microseconds from being negative: -1.5 splits into -2 seconds and 500000
      // microseconds.
      double secs = std::floor(t);
      auto usec = static_cast<int64_t>(std::llround((t - secs) * 1e6));
      // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which is carried
      // into the seconds.
      if (usec >= 1000000) {
        secs += 1;
        usec -= 1000000;
      }
      // The XML form has whole seconds only; the binary form keeps the fraction.
      if (format == PropertyListXMLFormat_v1_0) usec = 0;
      return plist_new_date(static_cast<int32_t>(secs), static_cast<int32_t>(usec));
    }
    case PropertyList::PlistUID: return plist_new_uid(*p.asUID());
    case PropertyList::PlistArray: {
      // Owns the half-built array, so an early return on a bad item frees it together with the
      // children added so far.
      PlistPtr node(plist_new_array());
      for (const auto& item : *p.asArray()) {
        plist_t child = toNode(item, format, depth + 1, why);
        if (child == nullptr) return nullptr;
        // The array takes ownership of the child, so it is not freed separately.
        plist_array_append_item(node.get(), child);
      }
      return node.release();
    }
    case PropertyList::PlistDictionary: {
      PlistPtr node(plist_new_dict());
      for (const auto& [k, v] : *p.asDictionary()) {
        if (k.find('\0') != std::string::npos || !validUtf8(k)) {
          why = "key with a NUL character or not UTF-8";
          return nullptr;
        }
        plist_t child = toNode(v, format, depth + 1, why);
        if (child == nullptr) return nullptr;
        plist_dict_set_item(node.get(), k.c_str(), child);
      }
      return node.release();
    }
  }
  why = "unknown value";
  return nullptr;
}

// Copies a decoded tree into our own values and leaves the nodes to the caller. One child that
// cannot be converted makes the whole result nullopt, so no partial list gets out.
std::optional<PropertyList> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > PropertyListSerialization::kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PropertyList(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // 8-byte integers are signed in both file forms.
      return PropertyList(static_cast<long long>(static_cast<int64_t>(v)));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PropertyList(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t len = 0;
      const char* s = plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, &len) : nullptr;
      if (s != nullptr) return PropertyList(std::string(s, len));
      char* k = nullptr;
      // Unlike the string pointer above, this gives an allocated copy that has to be freed; if k
      // stays null the result is an empty string.
      plist_get_key_val(node, &k);
      std::string out = k ? k : "";
      free(k);
      return PropertyList(out);
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* d = plist_get_data_ptr(node, &len);
      if (d == nullptr) return PropertyList(Data{});
      return PropertyList(Data(reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d) + len));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist truncates toward zero and keeps the microseconds unsigned.
      double t = sec < 0 ? static_cast<double>(sec) - usec / 1e6 : static_cast<double>(sec) + usec / 1e6;
      return PropertyList::date(t + kPlistEpochOffset1970);
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return PropertyList::uid(v);
    }
    case PLIST_ARRAY: {
      PropertyList::Array out;
      uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return PropertyList(std::move(out));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary out;
      plist_dict_iter it = nullptr;
      // The iterator is allocated by libplist and must be freed on each way out of the loop,
      // including the failure of a nested value.
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return PropertyList(std::move(out));
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // A null value marks the end of the dictionary.
        if (val == nullptr) {
          free(key);
          break;
        }
        auto item = fromNode(val, depth + 1);
        std::string k = key ? key : "";
        free(key);
        if (!item) {
          free(it);
          return std::nullopt;
        }
        // If the same key comes up twice, the later value wins.
        out.insert_or_assign(std::move(k), std::move(*item));
      }
      free(it);
      // The XML form writes an archiver UID as a one-entry dictionary {"CF$UID": n}.
      if (out.size() == 1 && out.begin()->first == "CF$UID" && out.begin()->second.isInteger() &&
          *out.begin()->second.asInteger() >= 0) {
        return PropertyList::uid(static_cast<uint64_t>(*out.begin()->second.asInteger()));
      }
      // A "CF$UID" entry that is negative or stands beside other keys also ends here and stays an
      // ordinary dictionary.
      return PropertyList(std::move(out));
    }
    default: return std::nullopt;
  }
}

// Checks a binary property list's structure, so that the decoder only ever sees input whose
// offsets, lengths and references are in range, whose object graph has no cycles, and whose
// expansion (a shared object is decoded once per reference) stays bounded.
class BinaryValidator {
 public:
  // Keeps the pointer without copying, so the bytes must stay in place until validate() has
  // returned.
  BinaryValidator(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  bool validate(std::string& why) {
    // 8 bytes of header, 32 of trailer and at least one between them; everything below relies on
    // the trailer being there.
    if (n_ < 8 + 32 + 1 || std::memcmp(p_, "bplist0", 7) != 0) return fail(why, "not a binary property list");
    const uint8_t* t = p_ + n_ - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = be(t + 8, 8);
    uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    // Must come before the division by offsetSize_ below, and it keeps every number read with
    // these sizes within 64 bits.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail(why, "bad trailer sizes");
    if (numObjects_ == 0 || top >= numObjects_) return fail(why, "bad object count");
    if (tableOffset_ < 9 || tableOffset_ > n_ - 32) return fail(why, "bad offset table position");
    // Divides instead of multiplying, so a huge object count cannot overflow. With n_ = 50, a
    // table at 12 and 1-byte offsets, at most 6 objects fit. This also bounds the vectors sized
    // from the count.
    if (numObjects_ > (n_ - 32 - tableOffset_) / offsetSize_) return fail(why, "offset table out of range");
    offsets_.resize(numObjects_);
    for (uint64_t i = 0; i < numObjects_; ++i) {
      uint64_t off = be(p_ + tableOffset_ + i * offsetSize_, offsetSize_);
      // Once this holds for every object, visit() can read any object's marker byte without a
      // further check.
      if (off < 8 || off >= tableOffset_) return fail(why, "object offset out of range");
      offsets_[i] = off;
    }
    state_.assign(numObjects_, 0);
    weight_.assign(numObjects_, 0);
    return visit(top, 0, why);
  }

 private:
  // 4,194,304 nodes and 268,435,456 bytes, counted as if each shared object were written out at
  // every reference.
  static constexpr uint64_t kMaxExpandedNodes = 1u << 22;
  static constexpr uint64_t kMaxExpandedBytes = 256u * 1024u * 1024u;

  static bool fail(std::string& why, const char* w) {
    why = w;
    return false;
  }
  // Reads a big-endian number: bytes 01 02 give 258. It checks no bounds, so callers must make
  // sure first that the len bytes lie inside the input.
  uint64_t be(const uint8_t* q, unsigned len) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < len; ++i) v = (v << 8) | q[i];
    return v;
  }
  // Reads the length that follows a marker whose low nibble is 0xF.
  bool length(uint64_t& pos, uint64_t& len, std::string& why) const {
    if (pos >= tableOffset_) return fail(why, "length out of range");
    uint8_t m = p_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail(why, "bad length marker");
    // The low nibble is a power of two: marker 0x11 means 2 bytes, so 11 01 00 gives a length of
    // 256 and moves pos on by 3.
    unsigned bytes = 1u << (m & 0x0F);
    if (pos + 1 + bytes > tableOffset_) return fail(why, "length out of range");
    len = be(p_ + pos + 1, bytes);
    pos += 1 + bytes;
    return true;
  }

  // Depth-first walk over the references. state_ is 0 for unseen, 1 while an object is on the
  // current path and 2 when it is finished.
  bool visit(uint64_t obj, int depth, std::string& why) {
    if (depth > PropertyListSerialization::kMaxDepth) return fail(why, "nesting too deep");
    // A finished object is not walked again; its parents use its stored totals, so shared objects
    // do not multiply the work here.
    if (state_[obj] == 2) return true;
    // Meeting an object still on the current path means that it contains itself, which a decoder
    // could follow without end.
    if (state_[obj] == 1) return fail(why, "object graph has a cycle");
    state_[obj] = 1;
    uint64_t pos = offsets_[obj];
    uint8_t m = p_[pos];
    uint8_t hi = m >> 4, lo = m & 0x0F;
    uint64_t end = tableOffset_;
    uint64_t bytes = 0;  // payload size counted towards expansion
    std::vector<uint64_t> refs;
    bool dict = false;
    switch (hi) {
      case 0x0:
        if (m != 0x00 && m != 0x08 && m != 0x09 && m != 0x0F) return fail(why, "bad simple marker");
        break;
      case 0x1:
        if (lo > 4 || pos + 1 + (1u << lo) > end) return fail(why, "bad integer");
        break;
      case 0x2:
        if ((lo != 2 && lo != 3) || pos + 1 + (1u << lo) > end) return fail(why, "bad real");
        break;
      case 0x3:
        if (m != 0x33 || pos + 9 > end) return fail(why, "bad date");
        break;
      case 0x4:
      case 0x5:
      case 0x6: {
        uint64_t len = lo;
        uint64_t start = pos + 1;
        if (lo == 0x0F && !length(start, len, why)) return false;
        // For a huge length this product wraps, but the next line refuses such a length before
        // `size` is used.
        uint64_t size = hi == 0x6 ? len * 2 : len;
        if (hi == 0x6 && len > (UINT64_MAX / 2)) return fail(why, "bad string length");
        // start is compared first so that the subtraction cannot wrap, and size is held against
        // the room left instead of being added to start.
        if (start > end || size > end - start) return fail(why, "data or string out of range");
        // The decoder treats strings as NUL-terminated in places; a NUL inside one would
        // cut it (or, in a key, stop the process on an assertion).
        if (hi == 0x5 && std::memchr(p_ + start, 0, size) != nullptr) return fail(why, "NUL in string");
        if (hi == 0x6) {
          for (uint64_t k = 0; k < len; ++k) {
            // These strings use 2 bytes per character unit, so only a pair of zeros is a NUL; the
            // letter A is 00 41 and passes.
            if (p_[start + 2 * k] == 0 && p_[start + 2 * k + 1] == 0) return fail(why, "NUL in string");
          }
        }
        bytes = size;
        break;
      }
      case 0x8:
        // The payload is one byte longer than the low nibble says, so marker 0x80 is followed by 1
        // byte.
        if (pos + 1 + lo + 1 > end) return fail(why, "bad uid");
        break;
      case 0xA:
      case 0xD: {
        uint64_t len = lo;
        uint64_t start = pos + 1;
        if (lo == 0x0F && !length(start, len, why)) return false;
        dict = hi == 0xD;
        uint64_t count = dict ? len * 2 : len;
        // The plain length is tested first: once it fits in the file, doubling it for a dictionary
        // cannot wrap. The same test limits how much the reserve below can ask for.
        if (len > (end - start) / refSize_ || (dict && count > (end - start) / refSize_)) {
          return fail(why, "container out of range");
        }
        refs.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          uint64_t r = be(p_ + start + i * refSize_, refSize_);
          if (r >= numObjects_) return fail(why, "reference out of range");
          refs.push_back(r);
        }
        break;
      }
      default: return fail(why, "unsupported object type");
    }
    uint64_t nodes = 1;
    uint64_t size = bytes;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      uint64_t r = refs[i];
      // A dictionary stores all its key references before its value references: with two entries
      // the order is key, key, value, value, so i = 0 and 1 are keys.
      if (dict && i < refs.size() / 2) {
        uint8_t km = p_[offsets_[r]] >> 4;
        if (km != 0x5 && km != 0x6) return fail(why, "dictionary key is not a string");
      }
      if (!visit(r, depth + 1, why)) return false;
      nodes += weight_[r];
      size += bytesOf_[r];
      // Tested after every child, which also keeps the sums from overflowing. 22 levels of arrays
      // that each refer twice to the next one are a tiny file but expand to 8,388,607 nodes, and
      // are stopped here.
      if (nodes > kMaxExpandedNodes || size > kMaxExpandedBytes) return fail(why, "too large when expanded");
    }
    weight_[obj] = nodes;
    // Sized when the first object finishes. Children finish before their parent reads their
    // totals, so the entry exists by then.
    if (bytesOf_.size() < numObjects_) bytesOf_.resize(numObjects_, 0);
    bytesOf_[obj] = size;
    // Set last, because state 2 promises that both totals are stored.
    state_[obj] = 2;
    return true;
  }

  const uint8_t* p_;
  std::size_t n_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  uint64_t numObjects_ = 0, tableOffset_ = 0;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> state_;
  std::vector<uint64_t> weight_;
  std::vector<uint64_t> bytesOf_;
};

// The XML decoder descends once per nested container; cap that before it runs.
bool xmlNestingOk(const std::string& text, std::string& why) {
  int depth = 0;
  for (std::size_t i = 0; (i = text.find('<', i)) != std::string::npos; ++i) {
    std::size_t close = text.find('>', i);
    // A tag that does not close is left for the decoder to judge; only depth is measured here.
    if (close == std::string::npos) break;
    bool selfClosing = close > i && text[close - 1] == '/';
    auto tag = [&](const char* name) {
      std::size_t len = std::strlen(name);
      // The name must be followed by '>', '/' or white space, so <dictionary> does not count as
      // <dict>.
      return text.compare(i + 1, len, name) == 0 && i + 1 + len < text.size() &&
             (text[i + 1 + len] == '>' || text[i + 1 + len] == '/' || std::isspace(static_cast<unsigned char>(text[i + 1 + len])));
    };
    // An element such as <array/> holds nothing and has no closing tag, so counting it would leave
    // the depth too high for good.
    if ((tag("array") || tag("dict")) && !selfClosing) {
      if (++depth > PropertyListSerialization::kMaxDepth) {
        why = "nesting too deep";
        return false;
      }
    } else if (tag("/array") || tag("/dict")) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const PropertyList& plist, PropertyListFormat format,
                                                                    ErrorOut error) {
  if (format != PropertyListXMLFormat_v1_0 && format != PropertyListBinaryFormat_v1_0) {
    setError(error, writeError("unsupported format"));
    return std::nullopt;
  }
  std::string why;
  // The whole tree is checked and built before anything is written, so an invalid value deep
  // inside yields an error and no partial output.
  PlistPtr root(toNode(plist, format, 0, why));
  if (!root) {
    setError(error, writeError("property list invalid for format: " + why));
    return std::nullopt;
  }
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PropertyListXMLFormat_v1_0) {
    plist_to_xml(root.get(), &out, &len);
  } else {
    plist_to_bin(root.get(), &out, &len);
  }
  if (out == nullptr) {
    setError(error, Error(NSCocoaErrorDomain, NSPropertyListWriteStreamError));
    return std::nullopt;
  }
  // Copied first because the buffer belongs to libplist and has to go back through the matching
  // free function below.
  Data result(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  if (format == PropertyListXMLFormat_v1_0) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return result;
}

std::optional<PropertyList> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
                                                                            ErrorOut error) {
  if (data.empty()) {
    setError(error, readError("empty data"));
    return std::nullopt;
  }
  if (data.size() > kMaxInputSize) {
    setError(error, readError("data too large"));
    return std::nullopt;
  }
  plist_t raw = nullptr;
  PropertyListFormat found;
  // Only the first six characters choose the branch; the validator then asks for "bplist0", so
  // other binary versions are refused there and not tried as XML.
  if (data.size() >= 8 && std::memcmp(data.data(), "bplist", 6) == 0) {
    std::string why;
    BinaryValidator v(data.data(), data.size());
    // This must stay ahead of plist_from_bin, which gets the bytes only after their offsets,
    // lengths and references have been checked.
    if (!v.validate(why)) {
      setError(error, readError(why));
      return std::nullopt;
    }
    plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &raw);
    found = PropertyListBinaryFormat_v1_0;
  } else {
    // The XML decoder is given a NUL-terminated copy with its exact length.
    std::string text(data.begin(), data.end());
    // The text is handed over as a C string, so a NUL would hide whatever follows it.
    if (text.find('\0') != std::string::npos) {
      setError(error, readError("NUL byte in text"));
      return std::nullopt;
    }
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // White space may come first but nothing else may, so text that begins with a byte-order mark
    // is refused as well.
    if (first == std::string::npos || text[first] != '<') {
      setError(error, readError("not a property list"));
      return std::nullopt;
    }
    // The decoder takes a document whose closing tags were cut off as complete; a property
    // list that opens a plist element must also close it, or it was truncated.
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    constexpr std::string_view kClose = "</plist>";
    // `last` is a real position because the text is known to hold a '<'. The length test keeps the
    // subtraction from wrapping for text shorter than the closing tag's 8 characters.
    if (text.find("<plist") != std::string::npos &&
        (last + 1 < kClose.size() || text.compare(last + 1 - kClose.size(), kClose.size(), kClose) != 0)) {
      setError(error, readError("truncated property list"));
      return std::nullopt;
    }
    std::string why;
    if (!xmlNestingOk(text, why)) {
      setError(error, readError(why));
      return std::nullopt;
    }
    plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &raw);
    found = PropertyListXMLFormat_v1_0;
  }
  // Takes over the tree from either decoder, so it is freed on each return below; a decoder that
  // failed leaves raw null.
  PlistPtr root(raw);
  if (!root) {
    setError(error, readError("malformed property list"));
    return std::nullopt;
  }
  auto value = fromNode(root.get(), 0);
  if (!value) {
    setError(error, readError("unsupported value"));
    return std::nullopt;
  }
  // Written only on success, so after a failure the caller's variable keeps its old value.
  if (format != nullptr) *format = found;
  return value;
}

bool PropertyListSerialization::propertyListIsValidForFormat(const PropertyList& plist, PropertyListFormat format) {
  std::string why;
  // Validity is tested by building the same tree that writing would use and throwing it away, so
  // the two cannot disagree about values; the cost grows with the size of the list.
  PlistPtr root(toNode(plist, format, 0, why));
  return root != nullptr;
}

}  // namespace platform
