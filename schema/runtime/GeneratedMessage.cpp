// The generic message engine: every operation of every generated message, driven by the
// message's field table.
#include "schema/runtime/GeneratedMessage.h"

#include <algorithm>
#include <string>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Format.h"

namespace zephra {

namespace {

using Access = MessageAccess;
using ExtensionList = std::vector<ExtendableMessage::Extension>;

bool testBit(const void* base, int bit) {
  return (static_cast<const std::uint32_t*>(base)[bit >> 5] >> (bit & 31)) & 1u;
}
void setBit(void* base, int bit) { static_cast<std::uint32_t*>(base)[bit >> 5] |= 1u << (bit & 31); }

template <class T>
T& slot(void* base, const FieldInfo& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + f.offset);
}
template <class T>
const T& slot(const void* base, const FieldInfo& f) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + f.offset);
}
void* rawSlot(void* base, const FieldInfo& f) { return static_cast<char*>(base) + f.offset; }
const void* rawSlot(const void* base, const FieldInfo& f) { return static_cast<const char*>(base) + f.offset; }

bool repeated(const FieldInfo& f) { return f.label == FieldLabel::Repeated; }

bool inExtensionRange(const MessageTable& t, std::int32_t number) {
  return number >= t.extensionStart && number < t.extensionEnd;
}

std::size_t hashBytes(const void* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

const FieldInfo* findField(const MessageTable& t, std::uint32_t tag) {
  if (tag < 128) {
    const int i = t.fastIndex[tag];
    return i < 0 ? nullptr : &t.fields[i];
  }
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    if (t.fields[i].tag == tag) return &t.fields[i];
  }
  return nullptr;
}

// ---- parsing --------------------------------------------------------------------------------

void mergeFromStreamImpl(GeneratedMessage& msg, CodedInputStream& in, const ExtensionRegistry& registry);
bool isInitializedImpl(const GeneratedMessage& m);

void readEmbedded(CodedInputStream& in, const ExtensionRegistry& registry, GeneratedMessage& target) {
  const std::size_t length = in.readLength();
  in.enterRecursion();
  const auto* old = in.pushLimit(length);
  mergeFromStreamImpl(target, in, registry);
  in.checkLastTagWas(0);
  in.popLimit(old);
  in.leaveRecursion();
}

void putExtension(GeneratedMessage& msg, const ExtensionField& field, std::shared_ptr<const GeneratedMessage> value) {
  ExtensionList& list = Access::extensions(msg);
  auto it = std::lower_bound(list.begin(), list.end(), field.fieldNumber(),
                             [](const ExtendableMessage::Extension& e, std::int32_t n) {
                               return e.field->fieldNumber() < n;
                             });
  if (it != list.end() && it->field->fieldNumber() == field.fieldNumber()) {
    it->field = &field;
    it->value = std::move(value);
  } else {
    list.insert(it, {&field, std::move(value)});
  }
}

const ExtendableMessage::Extension* findExtension(const GeneratedMessage& msg, std::int32_t number) {
  const ExtensionList& list = Access::extensions(msg);
  for (const auto& e : list) {
    if (e.field->fieldNumber() == number) return &e;
  }
  return nullptr;
}

template <class T>
void storeScalar(void* base, const FieldInfo& f, T v) {
  if (repeated(f)) {
    slot<std::vector<T>>(base, f).push_back(v);
  } else {
    slot<T>(base, f) = v;
    setBit(base, f.hasBit);
  }
}

void readField(GeneratedMessage& msg, void* base, const FieldInfo& f, CodedInputStream& in,
               const ExtensionRegistry& registry) {
  switch (f.type) {
    case FieldType::Int32:
      storeScalar<std::int32_t>(base, f, static_cast<std::int32_t>(in.readRawVarint64()));
      return;
    case FieldType::Int64:
      storeScalar<std::int64_t>(base, f, static_cast<std::int64_t>(in.readRawVarint64()));
      return;
    case FieldType::UInt64:
      storeScalar<std::uint64_t>(base, f, in.readRawVarint64());
      return;
    case FieldType::Bool:
      slot<bool>(base, f) = in.readRawVarint64() != 0;
      setBit(base, f.hasBit);
      return;
    case FieldType::Enum: {
      const auto v = static_cast<std::int32_t>(in.readRawVarint64());
      const auto offset = static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(f.enumMin);
      if (offset <= static_cast<std::uint32_t>(f.enumMax) - static_cast<std::uint32_t>(f.enumMin)) {
        storeScalar<std::int32_t>(base, f, v);
      } else {
        // Out of range: kept, sign-extended, so that it is written back.
        Access::unknown(msg).addVarint(f.number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
      }
      return;
    }
    case FieldType::String:
      if (repeated(f)) {
        auto& list = slot<std::vector<std::string>>(base, f);
        list.emplace_back();
        in.readString(list.back());
      } else {
        in.readString(slot<std::string>(base, f));
        setBit(base, f.hasBit);
      }
      return;
    case FieldType::Bytes:
      if (repeated(f)) {
        auto& list = slot<std::vector<platform::Data>>(base, f);
        list.emplace_back();
        in.readBytes(list.back());
      } else {
        in.readBytes(slot<platform::Data>(base, f));
        setBit(base, f.hasBit);
      }
      return;
    case FieldType::Message: {
      const MessageTable& sub = f.ops->table();
      std::shared_ptr<GeneratedMessage> target;
      if (!repeated(f) && testBit(base, f.hasBit)) {
        // A second occurrence merges into the first.
        const GeneratedMessage* current = f.ops->get(rawSlot(base, f));
        if (current != nullptr && current != sub.defaultInstance().get()) target = sub.copy(*current);
      }
      if (!target) target = sub.create();
      readEmbedded(in, registry, *target);
      if (repeated(f)) {
        f.ops->add(rawSlot(base, f), std::move(target));
      } else {
        f.ops->set(rawSlot(base, f), std::move(target));
        setBit(base, f.hasBit);
      }
      return;
    }
  }
}

void mergeFromStreamImpl(GeneratedMessage& msg, CodedInputStream& in, const ExtensionRegistry& registry) {
  const MessageTable& t = msg.table();
  void* base = Access::mutableFields(msg);
  for (;;) {
    const std::uint32_t tag = in.readTag();
    if (tag == 0) return;
    if (const FieldInfo* f = findField(t, tag)) {
      readField(msg, base, *f, in, registry);
      continue;
    }
    const WireType wt = tagWireType(tag);
    if (wt == WireTypeEndGroup) return;
    if (t.extendable && wt == WireTypeLengthDelimited) {
      const std::int32_t number = tagFieldNumber(tag);
      if (inExtensionRange(t, number)) {
        if (const ExtensionField* ext = registry.getExtension(t, number)) {
          auto value = ext->messageClass().create();
          readEmbedded(in, registry, *value);
          if (!isInitializedImpl(*value)) throwUninitializedMessage();
          putExtension(msg, *ext, std::move(value));
          continue;
        }
      }
    }
    Access::unknown(msg).mergeFieldFrom(tag, in);
  }
}

// ---- required-field test ------------------------------------------------------------------------

bool isInitializedImpl(const GeneratedMessage& m) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (f.label == FieldLabel::Required && !testBit(base, f.hasBit)) return false;
    if (f.type != FieldType::Message) continue;
    const void* s = rawSlot(base, f);
    if (repeated(f)) {
      const std::size_t n = f.ops->count(s);
      for (std::size_t k = 0; k < n; ++k) {
        if (!isInitializedImpl(*f.ops->at(s, k))) return false;
      }
    } else if (testBit(base, f.hasBit)) {
      const GeneratedMessage* v = f.ops->get(s);
      if (v != nullptr && !isInitializedImpl(*v)) return false;
    }
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      if (!isInitializedImpl(*e.value)) return false;
    }
  }
  return true;
}

// ---- size and writing -----------------------------------------------------------------------

std::size_t lengthDelimitedSize(std::size_t n) { return CodedOutputStream::varintSize32(static_cast<std::uint32_t>(n)) + n; }

std::size_t computeSize(const GeneratedMessage& m) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  std::size_t size = 0;
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    const std::size_t tagSize = CodedOutputStream::varintSize32(f.tag);
    if (repeated(f)) {
      switch (f.type) {
        case FieldType::Int32:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) {
            size += tagSize + CodedOutputStream::varintSize64(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
          }
          break;
        case FieldType::Enum:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) {
            size += tagSize + CodedOutputStream::varintSize32(static_cast<std::uint32_t>(v));
          }
          break;
        case FieldType::Int64:
          for (std::int64_t v : slot<std::vector<std::int64_t>>(base, f)) {
            size += tagSize + CodedOutputStream::varintSize64(static_cast<std::uint64_t>(v));
          }
          break;
        case FieldType::UInt64:
          for (std::uint64_t v : slot<std::vector<std::uint64_t>>(base, f)) {
            size += tagSize + CodedOutputStream::varintSize64(v);
          }
          break;
        case FieldType::String:
          for (const auto& v : slot<std::vector<std::string>>(base, f)) size += tagSize + lengthDelimitedSize(v.size());
          break;
        case FieldType::Bytes:
          for (const auto& v : slot<std::vector<platform::Data>>(base, f)) size += tagSize + lengthDelimitedSize(v.size());
          break;
        case FieldType::Message: {
          const void* s = rawSlot(base, f);
          const std::size_t n = f.ops->count(s);
          for (std::size_t k = 0; k < n; ++k) {
            size += tagSize + lengthDelimitedSize(static_cast<std::size_t>(f.ops->at(s, k)->serializedSize()));
          }
          break;
        }
        case FieldType::Bool:
          break;
      }
      continue;
    }
    if (!testBit(base, f.hasBit)) continue;
    size += tagSize;
    switch (f.type) {
      case FieldType::Int32:
        size += CodedOutputStream::varintSize64(static_cast<std::uint64_t>(static_cast<std::int64_t>(slot<std::int32_t>(base, f))));
        break;
      case FieldType::Enum:
        size += CodedOutputStream::varintSize32(static_cast<std::uint32_t>(slot<std::int32_t>(base, f)));
        break;
      case FieldType::Int64:
        size += CodedOutputStream::varintSize64(static_cast<std::uint64_t>(slot<std::int64_t>(base, f)));
        break;
      case FieldType::UInt64:
        size += CodedOutputStream::varintSize64(slot<std::uint64_t>(base, f));
        break;
      case FieldType::Bool:
        size += 1;
        break;
      case FieldType::String:
        size += lengthDelimitedSize(slot<std::string>(base, f).size());
        break;
      case FieldType::Bytes:
        size += lengthDelimitedSize(slot<platform::Data>(base, f).size());
        break;
      case FieldType::Message: {
        const GeneratedMessage* v = f.ops->get(rawSlot(base, f));
        size += lengthDelimitedSize(v ? static_cast<std::size_t>(v->serializedSize()) : 0);
        break;
      }
    }
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      const std::int32_t number = e.field->fieldNumber();
      if (!inExtensionRange(t, number)) continue;
      size += CodedOutputStream::tagSize(number) + lengthDelimitedSize(static_cast<std::size_t>(e.value->serializedSize()));
    }
  }
  return size + m.unknownFields().serializedSize();
}

void writeImpl(const GeneratedMessage& m, CodedOutputStream& out) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (repeated(f)) {
      switch (f.type) {
        case FieldType::Int32:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint64(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
          }
          break;
        case FieldType::Enum:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint32(static_cast<std::uint32_t>(v));
          }
          break;
        case FieldType::Int64:
          for (std::int64_t v : slot<std::vector<std::int64_t>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint64(static_cast<std::uint64_t>(v));
          }
          break;
        case FieldType::UInt64:
          for (std::uint64_t v : slot<std::vector<std::uint64_t>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint64(v);
          }
          break;
        case FieldType::String:
          for (const auto& v : slot<std::vector<std::string>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint32(static_cast<std::uint32_t>(v.size()));
            out.writeRawBytes(v.data(), v.size());
          }
          break;
        case FieldType::Bytes:
          for (const auto& v : slot<std::vector<platform::Data>>(base, f)) {
            out.writeRawVarint32(f.tag);
            out.writeRawVarint32(static_cast<std::uint32_t>(v.size()));
            out.writeRawBytes(v.data(), v.size());
          }
          break;
        case FieldType::Message: {
          const void* s = rawSlot(base, f);
          const std::size_t n = f.ops->count(s);
          for (std::size_t k = 0; k < n; ++k) {
            const GeneratedMessage* v = f.ops->at(s, k);
            out.writeRawVarint32(f.tag);
            out.writeRawVarint32(static_cast<std::uint32_t>(v->serializedSize()));
            writeImpl(*v, out);
          }
          break;
        }
        case FieldType::Bool:
          break;
      }
      continue;
    }
    if (!testBit(base, f.hasBit)) continue;
    out.writeRawVarint32(f.tag);
    switch (f.type) {
      case FieldType::Int32:
        out.writeRawVarint64(static_cast<std::uint64_t>(static_cast<std::int64_t>(slot<std::int32_t>(base, f))));
        break;
      case FieldType::Enum:
        out.writeRawVarint32(static_cast<std::uint32_t>(slot<std::int32_t>(base, f)));
        break;
      case FieldType::Int64:
        out.writeRawVarint64(static_cast<std::uint64_t>(slot<std::int64_t>(base, f)));
        break;
      case FieldType::UInt64:
        out.writeRawVarint64(slot<std::uint64_t>(base, f));
        break;
      case FieldType::Bool:
        out.writeRawVarint32(slot<bool>(base, f) ? 1 : 0);
        break;
      case FieldType::String: {
        const auto& v = slot<std::string>(base, f);
        out.writeRawVarint32(static_cast<std::uint32_t>(v.size()));
        out.writeRawBytes(v.data(), v.size());
        break;
      }
      case FieldType::Bytes: {
        const auto& v = slot<platform::Data>(base, f);
        out.writeRawVarint32(static_cast<std::uint32_t>(v.size()));
        out.writeRawBytes(v.data(), v.size());
        break;
      }
      case FieldType::Message: {
        const GeneratedMessage* v = f.ops->get(rawSlot(base, f));
        if (v == nullptr) {
          out.writeRawVarint32(0);
        } else {
          out.writeRawVarint32(static_cast<std::uint32_t>(v->serializedSize()));
          writeImpl(*v, out);
        }
        break;
      }
    }
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      const std::int32_t number = e.field->fieldNumber();
      if (!inExtensionRange(t, number)) continue;
      out.writeTag(number, WireTypeLengthDelimited);
      out.writeRawVarint32(static_cast<std::uint32_t>(e.value->serializedSize()));
      writeImpl(*e.value, out);
    }
  }
  m.unknownFields().writeTo(out);
}

// ---- merging ----------------------------------------------------------------------------------

void mergeImpl(GeneratedMessage& target, const GeneratedMessage& other);

void mergeMessageFieldImpl(GeneratedMessage& target, const FieldInfo& f, std::shared_ptr<const GeneratedMessage> value) {
  void* base = Access::mutableFields(target);
  void* s = rawSlot(base, f);
  const MessageTable& sub = f.ops->table();
  const GeneratedMessage* current = testBit(base, f.hasBit) ? f.ops->get(s) : nullptr;
  if (current != nullptr && current != sub.defaultInstance().get()) {
    auto merged = sub.copy(*current);
    mergeImpl(*merged, *value);
    f.ops->set(s, std::move(merged));
  } else {
    f.ops->set(s, std::move(value));
  }
  setBit(base, f.hasBit);
}

template <class T>
void appendList(void* base, const void* obase, const FieldInfo& f) {
  auto& dst = slot<std::vector<T>>(base, f);
  const auto& src = slot<std::vector<T>>(obase, f);
  dst.insert(dst.end(), src.begin(), src.end());
}

void mergeImpl(GeneratedMessage& target, const GeneratedMessage& other) {
  const MessageTable& t = target.table();
  if (&t != &other.table()) {
    throwIllegalArgument(t.extendable ? "Cannot merge extensions from a different type"
                                      : "Cannot merge from a different type");
  }
  if (&other == t.defaultInstance().get()) return;
  void* base = Access::mutableFields(target);
  const void* obase = Access::fields(other);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (repeated(f)) {
      switch (f.type) {
        case FieldType::Int32:
        case FieldType::Enum:
          appendList<std::int32_t>(base, obase, f);
          break;
        case FieldType::Int64:
          appendList<std::int64_t>(base, obase, f);
          break;
        case FieldType::UInt64:
          appendList<std::uint64_t>(base, obase, f);
          break;
        case FieldType::String:
          appendList<std::string>(base, obase, f);
          break;
        case FieldType::Bytes:
          appendList<platform::Data>(base, obase, f);
          break;
        case FieldType::Message:
          f.ops->append(rawSlot(base, f), rawSlot(obase, f));
          break;
        case FieldType::Bool:
          break;
      }
      continue;
    }
    if (!testBit(obase, f.hasBit)) continue;
    switch (f.type) {
      case FieldType::Int32:
      case FieldType::Enum:
        slot<std::int32_t>(base, f) = slot<std::int32_t>(obase, f);
        break;
      case FieldType::Int64:
        slot<std::int64_t>(base, f) = slot<std::int64_t>(obase, f);
        break;
      case FieldType::UInt64:
        slot<std::uint64_t>(base, f) = slot<std::uint64_t>(obase, f);
        break;
      case FieldType::Bool:
        slot<bool>(base, f) = slot<bool>(obase, f);
        break;
      case FieldType::String:
        slot<std::string>(base, f) = slot<std::string>(obase, f);
        break;
      case FieldType::Bytes:
        slot<platform::Data>(base, f) = slot<platform::Data>(obase, f);
        break;
      case FieldType::Message:
        mergeMessageFieldImpl(target, f, f.ops->share(rawSlot(obase, f)));
        continue;
    }
    setBit(base, f.hasBit);
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(other)) putExtension(target, *e.field, e.value);
  }
  Access::unknown(target).mergeFrom(other.unknownFields());
}

// ---- equality, hash, description ----------------------------------------------------------------

bool equalImpl(const GeneratedMessage& a, const GeneratedMessage& b);

bool equalMessages(const GeneratedMessage* a, const GeneratedMessage* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return equalImpl(*a, *b);
}

bool equalImpl(const GeneratedMessage& a, const GeneratedMessage& b) {
  if (&a == &b) return true;
  const MessageTable& t = a.table();
  if (&t != &b.table()) return false;
  const void* x = Access::fields(a);
  const void* y = Access::fields(b);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (repeated(f)) {
      bool same = true;
      switch (f.type) {
        case FieldType::Int32:
        case FieldType::Enum:
          same = slot<std::vector<std::int32_t>>(x, f) == slot<std::vector<std::int32_t>>(y, f);
          break;
        case FieldType::Int64:
          same = slot<std::vector<std::int64_t>>(x, f) == slot<std::vector<std::int64_t>>(y, f);
          break;
        case FieldType::UInt64:
          same = slot<std::vector<std::uint64_t>>(x, f) == slot<std::vector<std::uint64_t>>(y, f);
          break;
        case FieldType::String:
          same = slot<std::vector<std::string>>(x, f) == slot<std::vector<std::string>>(y, f);
          break;
        case FieldType::Bytes:
          same = slot<std::vector<platform::Data>>(x, f) == slot<std::vector<platform::Data>>(y, f);
          break;
        case FieldType::Message: {
          const void* sx = rawSlot(x, f);
          const void* sy = rawSlot(y, f);
          const std::size_t n = f.ops->count(sx);
          same = n == f.ops->count(sy);
          for (std::size_t k = 0; same && k < n; ++k) same = equalMessages(f.ops->at(sx, k), f.ops->at(sy, k));
          break;
        }
        case FieldType::Bool:
          break;
      }
      if (!same) return false;
      continue;
    }
    const bool hx = testBit(x, f.hasBit);
    if (hx != testBit(y, f.hasBit)) return false;
    if (!hx) continue;
    bool same = true;
    switch (f.type) {
      case FieldType::Int32:
      case FieldType::Enum:
        same = slot<std::int32_t>(x, f) == slot<std::int32_t>(y, f);
        break;
      case FieldType::Int64:
        same = slot<std::int64_t>(x, f) == slot<std::int64_t>(y, f);
        break;
      case FieldType::UInt64:
        same = slot<std::uint64_t>(x, f) == slot<std::uint64_t>(y, f);
        break;
      case FieldType::Bool:
        same = slot<bool>(x, f) == slot<bool>(y, f);
        break;
      case FieldType::String:
        same = slot<std::string>(x, f) == slot<std::string>(y, f);
        break;
      case FieldType::Bytes:
        same = slot<platform::Data>(x, f) == slot<platform::Data>(y, f);
        break;
      case FieldType::Message:
        same = equalMessages(f.ops->get(rawSlot(x, f)), f.ops->get(rawSlot(y, f)));
        break;
    }
    if (!same) return false;
  }
  if (t.extendable) {
    std::vector<const ExtendableMessage::Extension*> ea, eb;
    for (const auto& e : Access::extensions(a)) {
      if (inExtensionRange(t, e.field->fieldNumber())) ea.push_back(&e);
    }
    for (const auto& e : Access::extensions(b)) {
      if (inExtensionRange(t, e.field->fieldNumber())) eb.push_back(&e);
    }
    if (ea.size() != eb.size()) return false;
    for (std::size_t k = 0; k < ea.size(); ++k) {
      if (ea[k]->field->fieldNumber() != eb[k]->field->fieldNumber()) return false;
      if (!equalMessages(ea[k]->value.get(), eb[k]->value.get())) return false;
    }
  }
  return a.unknownFields() == b.unknownFields();
}

std::size_t hashImpl(const GeneratedMessage& m);

std::size_t hashString(const std::string& s) { return hashBytes(s.data(), s.size()); }
std::size_t hashData(const platform::Data& d) { return hashBytes(d.data(), d.size()); }
std::size_t hashSigned(std::int64_t v) { return static_cast<std::size_t>(v); }

std::size_t hashImpl(const GeneratedMessage& m) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  std::size_t h = 7;
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (repeated(f)) {
      switch (f.type) {
        case FieldType::Int32:
        case FieldType::Enum:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) h = h * 31 + hashSigned(v);
          break;
        case FieldType::Int64:
          for (std::int64_t v : slot<std::vector<std::int64_t>>(base, f)) h = h * 31 + hashSigned(v);
          break;
        case FieldType::UInt64:
          for (std::uint64_t v : slot<std::vector<std::uint64_t>>(base, f)) h = h * 31 + static_cast<std::size_t>(v);
          break;
        case FieldType::String:
          for (const auto& v : slot<std::vector<std::string>>(base, f)) h = h * 31 + hashString(v);
          break;
        case FieldType::Bytes:
          for (const auto& v : slot<std::vector<platform::Data>>(base, f)) h = h * 31 + hashData(v);
          break;
        case FieldType::Message: {
          const void* s = rawSlot(base, f);
          const std::size_t n = f.ops->count(s);
          for (std::size_t k = 0; k < n; ++k) h = h * 31 + hashImpl(*f.ops->at(s, k));
          break;
        }
        case FieldType::Bool:
          break;
      }
      continue;
    }
    if (!testBit(base, f.hasBit)) continue;
    std::size_t v = 0;
    switch (f.type) {
      case FieldType::Int32:
      case FieldType::Enum:
        v = hashSigned(slot<std::int32_t>(base, f));
        break;
      case FieldType::Int64:
        v = hashSigned(slot<std::int64_t>(base, f));
        break;
      case FieldType::UInt64:
        v = static_cast<std::size_t>(slot<std::uint64_t>(base, f));
        break;
      case FieldType::Bool:
        v = slot<bool>(base, f) ? 1 : 0;
        break;
      case FieldType::String:
        v = hashString(slot<std::string>(base, f));
        break;
      case FieldType::Bytes:
        v = hashData(slot<platform::Data>(base, f));
        break;
      case FieldType::Message: {
        const GeneratedMessage* sub = f.ops->get(rawSlot(base, f));
        v = sub ? hashImpl(*sub) : 0;
        break;
      }
    }
    h = h * 31 + v;
  }
  if (t.extendable) {
    std::size_t e = 0;
    for (const auto& x : Access::extensions(m)) {
      if (inExtensionRange(t, x.field->fieldNumber())) e = e * 31 + hashImpl(*x.value);
    }
    h = h * 31 + e;
  }
  return h * 31 + m.unknownFields().hash();
}

void describeImpl(const GeneratedMessage& m, std::string& out, const std::string& indent);

void describeLine(std::string& out, const std::string& indent, const char* name, const std::string& value) {
  out += indent;
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

void describeMessage(std::string& out, const std::string& indent, const char* name, const GeneratedMessage& v) {
  out += indent;
  out += name;
  out += " {\n";
  describeImpl(v, out, indent + "  ");
  out += indent;
  out += "}\n";
}

void describeImpl(const GeneratedMessage& m, std::string& out, const std::string& indent) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    if (!f.described) continue;
    if (repeated(f)) {
      switch (f.type) {
        case FieldType::Int32:
        case FieldType::Enum:
          for (std::int32_t v : slot<std::vector<std::int32_t>>(base, f)) describeLine(out, indent, f.name, std::to_string(v));
          break;
        case FieldType::Int64:
          for (std::int64_t v : slot<std::vector<std::int64_t>>(base, f)) describeLine(out, indent, f.name, std::to_string(v));
          break;
        case FieldType::UInt64:
          for (std::uint64_t v : slot<std::vector<std::uint64_t>>(base, f)) describeLine(out, indent, f.name, std::to_string(v));
          break;
        case FieldType::String:
          for (const auto& v : slot<std::vector<std::string>>(base, f)) describeLine(out, indent, f.name, v);
          break;
        case FieldType::Bytes:
          for (const auto& v : slot<std::vector<platform::Data>>(base, f)) {
            describeLine(out, indent, f.name, platform::dataDescription(v));
          }
          break;
        case FieldType::Message: {
          const void* s = rawSlot(base, f);
          const std::size_t n = f.ops->count(s);
          for (std::size_t k = 0; k < n; ++k) describeMessage(out, indent, f.name, *f.ops->at(s, k));
          break;
        }
        case FieldType::Bool:
          break;
      }
      continue;
    }
    if (!testBit(base, f.hasBit)) continue;
    switch (f.type) {
      case FieldType::Int32:
      case FieldType::Enum:
        describeLine(out, indent, f.name, std::to_string(slot<std::int32_t>(base, f)));
        break;
      case FieldType::Int64:
        describeLine(out, indent, f.name, std::to_string(slot<std::int64_t>(base, f)));
        break;
      case FieldType::UInt64:
        describeLine(out, indent, f.name, std::to_string(slot<std::uint64_t>(base, f)));
        break;
      case FieldType::Bool:
        describeLine(out, indent, f.name, slot<bool>(base, f) ? "1" : "0");
        break;
      case FieldType::String:
        describeLine(out, indent, f.name, slot<std::string>(base, f));
        break;
      case FieldType::Bytes:
        describeLine(out, indent, f.name, platform::dataDescription(slot<platform::Data>(base, f)));
        break;
      case FieldType::Message: {
        const GeneratedMessage* v = f.ops->get(rawSlot(base, f));
        describeMessage(out, indent, f.name, v ? *v : *f.ops->table().defaultInstance());
        break;
      }
    }
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      if (inExtensionRange(t, e.field->fieldNumber())) describeImpl(*e.value, out, indent);
    }
  }
  m.unknownFields().writeDescriptionTo(out, indent);
}

void checkExtendedClass(const MessageTable& t, const ExtensionField& field) {
  if (&field.extendedClass() != &t) throwIllegalArgument("Trying to use an extension for another type");
}

std::shared_ptr<const GeneratedMessage> extensionValue(const GeneratedMessage& m, const ExtensionField& field) {
  checkExtendedClass(m.table(), field);
  const auto* e = findExtension(m, field.fieldNumber());
  // A value stored under this number by a field of another carried type is not this field's.
  if (e == nullptr || &e->value->table() != &field.messageClass()) return field.defaultValue();
  return e->value;
}

}  // namespace

// ---- GeneratedMessage -------------------------------------------------------------------------

bool GeneratedMessage::isInitialized() const { return isInitializedImpl(*this); }

std::int32_t GeneratedMessage::serializedSize() const {
  std::int32_t size = memoizedSize_.load(std::memory_order_relaxed);
  if (size >= 0) return size;
  // Two threads may both compute it; they store the same value.
  size = static_cast<std::int32_t>(computeSize(*this));
  memoizedSize_.store(size, std::memory_order_relaxed);
  return size;
}

void GeneratedMessage::writeToCodedOutputStream(CodedOutputStream& out) const {
  (void)serializedSize();
  writeImpl(*this, out);
}

platform::Data GeneratedMessage::data() const {
  platform::Data d;
  d.reserve(static_cast<std::size_t>(serializedSize()));
  {
    CodedOutputStream out(d);
    writeImpl(*this, out);
  }
  return d;
}

void GeneratedMessage::writeDescriptionTo(std::string& out, const std::string& indent) const {
  describeImpl(*this, out, indent);
}

std::string GeneratedMessage::description() const {
  std::string out;
  describeImpl(*this, out, "");
  return out;
}

bool GeneratedMessage::isEqual(const GeneratedMessage& other) const { return equalImpl(*this, other); }

std::size_t GeneratedMessage::hash() const { return hashImpl(*this); }

bool ExtendableMessage::hasExtension(const ExtensionField& field) const {
  return findExtension(*this, field.fieldNumber()) != nullptr;
}

std::shared_ptr<const GeneratedMessage> ExtendableMessage::getExtension(const ExtensionField& field) const {
  return extensionValue(*this, field);
}

// ---- builders --------------------------------------------------------------------------------

void* GeneratedMessageBuilder::mutableFields() { return Access::mutableFields(mutableResult()); }

const void* GeneratedMessageBuilder::fields() const { return Access::fields(*result_); }

void GeneratedMessageBuilder::clearResult() {
  result_ = result_->table().create();
  handedOver_ = false;
}

void GeneratedMessageBuilder::copyResultFrom(const GeneratedMessageBuilder& other) {
  result_ = other.result_->table().copy(*other.result_);
  handedOver_ = false;
}

std::shared_ptr<const GeneratedMessage> GeneratedMessageBuilder::buildChecked() {
  if (!isInitializedImpl(*result_)) throwUninitializedMessage();
  return buildUnchecked();
}

std::shared_ptr<const GeneratedMessage> GeneratedMessageBuilder::buildUnchecked() {
  handedOver_ = true;
  return result_;
}

void GeneratedMessageBuilder::mergeFromMessage(const GeneratedMessage& other) { mergeImpl(mutableResult(), other); }

void GeneratedMessageBuilder::mergeFromStream(CodedInputStream& in, const ExtensionRegistry& registry) {
  // Work on a copy so that a failed parse leaves the builder as it was.
  auto work = result_->table().copy(*result_);
  mergeFromStreamImpl(*work, in, registry);
  result_ = std::move(work);
  handedOver_ = false;
}

void GeneratedMessageBuilder::mergeFromBytes(const platform::Data& data, const ExtensionRegistry& registry) {
  CodedInputStream in(data);
  mergeFromWholeInput(in, registry);
}

void GeneratedMessageBuilder::mergeFromWholeInput(CodedInputStream& in, const ExtensionRegistry& registry) {
  auto work = result_->table().copy(*result_);
  mergeFromStreamImpl(*work, in, registry);
  in.checkLastTagWas(0);
  result_ = std::move(work);
  handedOver_ = false;
}

void GeneratedMessageBuilder::mergeUnknown(const UnknownFieldSet& fields) {
  Access::unknown(mutableResult()).mergeFrom(fields);
}

void GeneratedMessageBuilder::mergeMessageField(std::size_t fieldIndex, std::shared_ptr<const GeneratedMessage> value) {
  GeneratedMessage& m = mutableResult();
  mergeMessageFieldImpl(m, m.table().fields[fieldIndex], std::move(value));
}

bool ExtendableMessageBuilder::hasExtension(const ExtensionField& field) const {
  return findExtension(result(), field.fieldNumber()) != nullptr;
}

std::shared_ptr<const GeneratedMessage> ExtendableMessageBuilder::getExtension(const ExtensionField& field) const {
  return extensionValue(result(), field);
}

void ExtendableMessageBuilder::setExtensionValue(const ExtensionField& field,
                                                 std::shared_ptr<const GeneratedMessage> value) {
  checkExtendedClass(result().table(), field);
  if (!value) value = field.defaultValue();
  if (&value->table() != &field.messageClass()) {
    throwIllegalArgument("Extension value is not of the extension's message type");
  }
  putExtension(mutableResult(), field, std::move(value));
}

void ExtendableMessageBuilder::clearExtensionValue(const ExtensionField& field) {
  checkExtendedClass(result().table(), field);
  auto& list = Access::extensions(mutableResult());
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ExtendableMessage::Extension& e) {
                              return e.field->fieldNumber() == field.fieldNumber();
                            }),
             list.end());
}

// ---- whole inputs -----------------------------------------------------------------------------

std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, CodedInputStream& in,
                                                     const ExtensionRegistry& registry) {
  auto m = table.create();
  mergeFromStreamImpl(*m, in, registry);
  in.checkLastTagWas(0);
  if (!isInitializedImpl(*m)) throwUninitializedMessage();
  return m;
}

std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, const platform::Data& data,
                                                     const ExtensionRegistry& registry) {
  CodedInputStream in(data);
  return parseMessage(table, in, registry);
}

void throwNullElement() {
  throw platform::Exception("NSInvalidArgumentException", "object cannot be nil");
}

void throwIndexOutOfRange(std::size_t index, std::size_t count) {
  throw platform::Exception("NSRangeException",
                            platform::format("index %zu beyond bounds [0 .. %zu)", index, count));
}

}  // namespace zephra
