// Extension fields of the extendable envelopes and the registry that resolves them while
// parsing, keyed by (extended message class, field number).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "schema/runtime/WireFormat.h"

namespace zephra {

struct MessageTable;
class GeneratedMessage;

// One singular, message-typed extension (the only kind the schema declares).
class ExtensionField {
 public:
  ExtensionField(const MessageTable& extendedClass, std::int32_t fieldNumber, const MessageTable& messageClass)
      : extendedClass_(&extendedClass), messageClass_(&messageClass), fieldNumber_(fieldNumber) {}
  ExtensionField(const ExtensionField&) = delete;
  ExtensionField& operator=(const ExtensionField&) = delete;

  std::int32_t fieldNumber() const { return fieldNumber_; }
  FieldType type() const { return FieldType::Message; }
  WireType wireType() const { return WireTypeLengthDelimited; }
  bool isRepeated() const { return false; }
  bool isPacked() const { return false; }
  bool isMessageSetWireFormat() const { return false; }
  const MessageTable& extendedClass() const { return *extendedClass_; }
  const MessageTable& messageClass() const { return *messageClass_; }
  // The default instance of the carried message.
  std::shared_ptr<const GeneratedMessage> defaultValue() const;

 private:
  const MessageTable* extendedClass_;
  const MessageTable* messageClass_;
  std::int32_t fieldNumber_;
};

// An extension field that knows the C++ class it carries, so reads come back typed.
template <class M>
class TypedExtensionField : public ExtensionField {
 public:
  using MessageType = M;
  using ExtensionField::ExtensionField;
};

class ExtensionRegistry {
 public:
  // Registers the field; a later field for the same (class, number) replaces the earlier.
  void addExtension(const ExtensionField& field);
  const ExtensionField* getExtension(const MessageTable& extendedClass, std::int32_t fieldNumber) const;
  std::size_t size() const { return fields_.size(); }

  // The registry the parse forms without a registry use: extensions stay unknown fields.
  static const ExtensionRegistry& emptyRegistry();

 private:
  std::map<std::pair<const MessageTable*, std::int32_t>, const ExtensionField*> fields_;
};

}  // namespace zephra
