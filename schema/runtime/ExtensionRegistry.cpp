// The extension registry and the extension field's default value.
#include "schema/runtime/ExtensionRegistry.h"

#include "schema/runtime/GeneratedMessage.h"

namespace zephra {

std::shared_ptr<const GeneratedMessage> ExtensionField::defaultValue() const {
  return messageClass_->defaultInstance();
}

void ExtensionRegistry::addExtension(const ExtensionField& field) {
  // The key holds the address of the extended class's table, and the field itself is kept by
  // pointer, so both must outlive the registry.
  fields_[{&field.extendedClass(), field.fieldNumber()}] = &field;
}

const ExtensionField* ExtensionRegistry::getExtension(const MessageTable& extendedClass,
                                                      std::int32_t fieldNumber) const {
  if (fields_.empty()) return nullptr;
  auto it = fields_.find({&extendedClass, fieldNumber});
  return it == fields_.end() ? nullptr : it->second;
}

const ExtensionRegistry& ExtensionRegistry::emptyRegistry() {
  // Built on the first call and shared afterwards; the language runs this initialisation once even
  // when several threads arrive together.
  static const ExtensionRegistry empty;
  return empty;
}

}  // namespace zephra
