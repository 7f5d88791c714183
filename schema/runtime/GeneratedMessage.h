// The base of every generated message and builder, and the field tables that drive the one
// generic engine: parsing, writing, sizing, merging, the required-field test, equality, hash
// and description all work from a message's table, so generated classes only add typed
// accessors over their field storage.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/foundation/Data.h"
#include "schema/runtime/CodedInputStream.h"
#include "schema/runtime/CodedOutputStream.h"
#include "schema/runtime/ExtensionRegistry.h"
#include "schema/runtime/UnknownFieldSet.h"
#include "schema/runtime/WireFormat.h"

namespace zephra {

class GeneratedMessage;
struct MessageTable;

// Where the elements of a repeated message field being parsed are made: they are allocated
// together, a block for the elements that follow one another in the input (at most
// kElementBlockLargest), and each element's pointer shares its block's ownership, so a long
// list costs one allocation per block rather than one per element. An element kept alone keeps
// its block alive.
inline constexpr std::size_t kElementBlockLargest = 256;
struct ElementCursor {
  std::shared_ptr<void> block;
  const void* slot = nullptr;  // the list the block's elements go to
  std::size_t room = 0;        // elements the block can still take
  std::size_t wanted = 1;      // the capacity of the next block
  bool needsBlock(const void* s) const { return slot != s || room == 0; }
};

// How the engine reaches a message-typed field whose storage holds typed shared pointers.
struct MessageFieldOps {
  const MessageTable& (*table)();
  const GeneratedMessage* (*get)(const void* slot);
  std::shared_ptr<const GeneratedMessage> (*share)(const void* slot);
  void (*set)(void* slot, std::shared_ptr<const GeneratedMessage>&& value);
  std::size_t (*count)(const void* slot);
  const GeneratedMessage* (*at)(const void* slot, std::size_t index);
  // The elements [from, from + n), into `out`: one call for a run of elements.
  void (*gather)(const void* slot, std::size_t from, std::size_t n, const GeneratedMessage** out);
  // Appends a new, empty element made in the cursor's block, and returns it to be parsed into.
  GeneratedMessage* (*addNew)(void* slot, ElementCursor& cursor);
  void (*append)(void* slot, const void* otherSlot);
};

namespace detail {
template <class M>
struct ElementBlock {
  explicit ElementBlock(std::size_t capacity) { items.reserve(capacity); }
  std::vector<M> items;  // never grows past its first capacity, so elements stay put
};

template <class M>
struct MessageSlotOps {
  using Ptr = std::shared_ptr<const M>;
  static const MessageTable& table() { return M::classTable(); }
  static const GeneratedMessage* get(const void* s) { return static_cast<const Ptr*>(s)->get(); }
  static std::shared_ptr<const GeneratedMessage> share(const void* s) { return *static_cast<const Ptr*>(s); }
  static void set(void* s, std::shared_ptr<const GeneratedMessage>&& v) {
    *static_cast<Ptr*>(s) = std::static_pointer_cast<const M>(std::move(v));
  }
  static std::size_t count(const void* s) { return static_cast<const std::vector<Ptr>*>(s)->size(); }
  static const GeneratedMessage* at(const void* s, std::size_t i) {
    return (*static_cast<const std::vector<Ptr>*>(s))[i].get();
  }
  static void gather(const void* s, std::size_t from, std::size_t n, const GeneratedMessage** out) {
    const Ptr* elements = static_cast<const std::vector<Ptr>*>(s)->data() + from;
    for (std::size_t i = 0; i < n; ++i) out[i] = elements[i].get();
  }
  static GeneratedMessage* addNew(void* s, ElementCursor& c) {
    using Block = ElementBlock<M>;
    if (c.needsBlock(s)) {
      c.block = std::make_shared<Block>(std::max<std::size_t>(c.wanted, 1));
      c.slot = s;
      c.room = std::max<std::size_t>(c.wanted, 1);
    }
    --c.room;
    M& element = static_cast<Block*>(c.block.get())->items.emplace_back();
    static_cast<std::vector<Ptr>*>(s)->push_back(Ptr(c.block, &element));
    return &element;
  }
  static void append(void* s, const void* o) {
    auto& dst = *static_cast<std::vector<Ptr>*>(s);
    const auto& src = *static_cast<const std::vector<Ptr>*>(o);
    dst.insert(dst.end(), src.begin(), src.end());
  }
};
}  // namespace detail

template <class M>
inline constexpr MessageFieldOps kMessageFieldOps = {
    &detail::MessageSlotOps<M>::table, &detail::MessageSlotOps<M>::get, &detail::MessageSlotOps<M>::share, &detail::MessageSlotOps<M>::set,
    &detail::MessageSlotOps<M>::count, &detail::MessageSlotOps<M>::at, &detail::MessageSlotOps<M>::gather,
    &detail::MessageSlotOps<M>::addNew,
    &detail::MessageSlotOps<M>::append,
};

// One declared field. Storage lives in the message's Fields struct at `offset`; singular
// fields have a has-bit (the has-words are the struct's first member).
//   Int32 and Enum: int32_t        Int64: int64_t        UInt64: uint64_t    Bool: bool
//   String: std::string            Bytes: platform::Data Message: shared_ptr<const M>
//   repeated: std::vector of the same (Bool is not repeated in this runtime)
struct FieldInfo {
  std::int32_t number;
  std::uint32_t tag;
  const char* name;
  FieldType type;
  FieldLabel label;
  std::uint8_t kind;  // fieldKindIndex(type, label): the engine's entry for such fields
  bool described;  // false: never written into a description (secrets)
  std::int16_t hasBit;
  std::uint32_t offset;
  std::int32_t enumMin;  // valid range of an enumeration, inclusive
  std::int32_t enumMax;
  const MessageFieldOps* ops;
};

// The engine keeps one table of operations per field type and label; a field names its entry.
constexpr std::uint8_t fieldKindIndex(FieldType type, FieldLabel label) {
  return static_cast<std::uint8_t>(static_cast<int>(type) * 2 + (label == FieldLabel::Repeated ? 1 : 0));
}

struct MessageTable {
  const char* className;
  const FieldInfo* fields;
  std::uint32_t fieldCount;
  // The has-bits of the required fields, per has-word (`requiredWordCount` words, none when no
  // field is required), and whether any field holds messages: the required-field test needs
  // to look no further for most messages.
  const std::uint32_t* requiredHas;
  std::uint32_t requiredWordCount;
  bool hasMessageFields;
  bool extendable;
  std::int32_t extensionStart;  // [start, end)
  std::int32_t extensionEnd;
  std::shared_ptr<GeneratedMessage> (*create)();
  std::shared_ptr<GeneratedMessage> (*copy)(const GeneratedMessage&);
  const std::shared_ptr<const GeneratedMessage>& (*defaultInstance)();
  // Field index for each one-byte tag, -1 where none; longer tags are searched.
  std::int8_t fastIndex[128];
};

class GeneratedMessage {
 public:
  virtual ~GeneratedMessage() = default;
  GeneratedMessage& operator=(const GeneratedMessage&) = delete;

  const MessageTable& table() const { return *table_; }
  const char* className() const { return table_->className; }

  bool isInitialized() const;
  std::int32_t serializedSize() const;
  void writeToCodedOutputStream(CodedOutputStream& out) const;
  platform::Data data() const;
  void writeDescriptionTo(std::string& out, const std::string& indent) const;
  std::string description() const;
  bool isEqual(const GeneratedMessage& other) const;
  std::size_t hash() const;
  const UnknownFieldSet& unknownFields() const { return unknownFields_; }

 protected:
  explicit GeneratedMessage(const MessageTable& table) : table_(&table) {}
  GeneratedMessage(const GeneratedMessage& o) : table_(o.table_), unknownFields_(o.unknownFields_) {}

 private:
  friend struct MessageAccess;
  virtual const void* fieldStorage() const = 0;

  const MessageTable* table_;
  UnknownFieldSet unknownFields_;
  mutable std::atomic<std::int32_t> memoizedSize_{-1};
};

inline bool operator==(const GeneratedMessage& a, const GeneratedMessage& b) { return a.isEqual(b); }

// The configuration and report envelopes: messages with an extension map.
class ExtendableMessage : public GeneratedMessage {
 public:
  struct Extension {
    const ExtensionField* field;
    std::shared_ptr<const GeneratedMessage> value;
  };

  bool hasExtension(const ExtensionField& field) const;
  std::shared_ptr<const GeneratedMessage> getExtension(const ExtensionField& field) const;
  template <class M>
  std::shared_ptr<const M> getExtension(const TypedExtensionField<M>& field) const {
    return std::static_pointer_cast<const M>(getExtension(static_cast<const ExtensionField&>(field)));
  }
  // The extensions present, in ascending field number.
  const std::vector<Extension>& extensions() const { return extensions_; }

 protected:
  using GeneratedMessage::GeneratedMessage;
  ExtendableMessage(const ExtendableMessage&) = default;

 private:
  friend struct MessageAccess;
  std::vector<Extension> extensions_;
};

// Shared state of every builder: the message under construction. Handing it over keeps it
// readable here; the first change after that works on a copy, so a built message never changes.
class GeneratedMessageBuilder {
 public:
  virtual ~GeneratedMessageBuilder() = default;
  GeneratedMessageBuilder(const GeneratedMessageBuilder&) = delete;
  GeneratedMessageBuilder& operator=(const GeneratedMessageBuilder&) = delete;

  bool isInitialized() const { return result_->isInitialized(); }
  const UnknownFieldSet& unknownFields() const { return result_->unknownFields(); }
  const MessageTable& table() const { return result_->table(); }

 protected:
  explicit GeneratedMessageBuilder(std::shared_ptr<GeneratedMessage> fresh) : result_(std::move(fresh)) {}

  const GeneratedMessage& result() const { return *result_; }
  GeneratedMessage& mutableResult() {
    if (handedOver_) {
      result_ = result_->table().copy(*result_);
      handedOver_ = false;
    }
    return *result_;
  }
  // The field storage of the result, for the generated setters.
  void* mutableFields();
  const void* fields() const;

  void clearResult();
  void copyResultFrom(const GeneratedMessageBuilder& other);
  std::shared_ptr<const GeneratedMessage> buildChecked();
  std::shared_ptr<const GeneratedMessage> buildUnchecked();
  void mergeFromMessage(const GeneratedMessage& other);
  void mergeFromStream(CodedInputStream& in, const ExtensionRegistry& registry);
  void mergeFromBytes(const platform::Data& data, const ExtensionRegistry& registry);
  // A whole input (bytes or a byte stream): its clean end is checked before the builder changes.
  void mergeFromWholeInput(CodedInputStream& in, const ExtensionRegistry& registry);
  void mergeUnknown(const UnknownFieldSet& fields);
  void mergeMessageField(std::size_t fieldIndex, std::shared_ptr<const GeneratedMessage> value);

 private:
  std::shared_ptr<GeneratedMessage> result_;
  bool handedOver_ = false;
};

class ExtendableMessageBuilder : public GeneratedMessageBuilder {
 public:
  bool hasExtension(const ExtensionField& field) const;
  std::shared_ptr<const GeneratedMessage> getExtension(const ExtensionField& field) const;
  template <class M>
  std::shared_ptr<const M> getExtension(const TypedExtensionField<M>& field) const {
    return std::static_pointer_cast<const M>(getExtension(static_cast<const ExtensionField&>(field)));
  }

 protected:
  using GeneratedMessageBuilder::GeneratedMessageBuilder;
  void setExtensionValue(const ExtensionField& field, std::shared_ptr<const GeneratedMessage> value);
  void clearExtensionValue(const ExtensionField& field);
};

// Parsing a whole input: a fresh message, merged, the clean end checked, then the required-
// field test of `build`.
std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, const platform::Data& data,
                                                     const ExtensionRegistry& registry);
std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, CodedInputStream& in,
                                                     const ExtensionRegistry& registry);

// The engine's way into a message's private parts.
struct MessageAccess {
  static const void* fields(const GeneratedMessage& m) { return m.fieldStorage(); }
  static void* mutableFields(GeneratedMessage& m) { return const_cast<void*>(m.fieldStorage()); }
  static UnknownFieldSet& unknown(GeneratedMessage& m) { return m.unknownFields_; }
  static std::vector<ExtendableMessage::Extension>& extensions(GeneratedMessage& m) {
    return static_cast<ExtendableMessage&>(m).extensions_;
  }
  static const std::vector<ExtendableMessage::Extension>& extensions(const GeneratedMessage& m) {
    return static_cast<const ExtendableMessage&>(m).extensions_;
  }
  static std::atomic<std::int32_t>& memoizedSize(const GeneratedMessage& m) { return m.memoizedSize_; }
};

// The generated list operations of message fields refuse a null element, which every later
// size, write, test or description would have to dereference.
[[noreturn]] void throwNullElement();
template <class P>
const P& requireElement(const P& element) {
  if (!element) throwNullElement();
  return element;
}
template <class P>
void requireElements(const P* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) requireElement(values[i]);
}

// Bounds-checked element access for the generated `xAtIndex` operations.
[[noreturn]] void throwIndexOutOfRange(std::size_t index, std::size_t count);
template <class V>
const typename V::value_type& elementAt(const V& list, std::size_t index) {
  if (index >= list.size()) throwIndexOutOfRange(index, list.size());
  return list[index];
}

}  // namespace zephra
