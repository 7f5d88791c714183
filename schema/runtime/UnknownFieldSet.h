// The fields met while parsing that a message does not declare, kept so that they are written
// back: per field number, its varints, fixed 32-bit, fixed 64-bit, length-delimited values and
// groups, each list in the order it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace zephra {

class CodedInputStream;
class CodedOutputStream;

class UnknownFieldSet {
 public:
  struct Field {
    std::vector<std::uint64_t> varints;
    std::vector<std::uint32_t> fixed32s;
    std::vector<std::uint64_t> fixed64s;
    std::vector<platform::Data> lengthDelimited;
    std::vector<UnknownFieldSet> groups;
    bool operator==(const Field& o) const;
  };
  using Map = std::map<std::int32_t, Field>;

  // Most messages have no unknown fields, so an empty set holds no map at all.
  UnknownFieldSet() = default;
  UnknownFieldSet(const UnknownFieldSet& o) : fields_(o.empty() ? nullptr : std::make_unique<Map>(*o.fields_)) {}
  UnknownFieldSet& operator=(const UnknownFieldSet& o) {
    if (this != &o) fields_ = o.empty() ? nullptr : std::make_unique<Map>(*o.fields_);
    return *this;
  }
  UnknownFieldSet(UnknownFieldSet&&) noexcept = default;
  UnknownFieldSet& operator=(UnknownFieldSet&&) noexcept = default;

  bool empty() const { return !fields_ || fields_->empty(); }
  bool hasField(std::int32_t number) const { return fields_ && fields_->count(number) != 0; }
  const Field* field(std::int32_t number) const;
  const Map& fields() const;

  void addVarint(std::int32_t number, std::uint64_t value) { entry(number).varints.push_back(value); }
  void addFixed32(std::int32_t number, std::uint32_t value) { entry(number).fixed32s.push_back(value); }
  void addFixed64(std::int32_t number, std::uint64_t value) { entry(number).fixed64s.push_back(value); }
  void addLengthDelimited(std::int32_t number, platform::Data value) {
    entry(number).lengthDelimited.push_back(std::move(value));
  }
  void addGroup(std::int32_t number, UnknownFieldSet group) { entry(number).groups.push_back(std::move(group)); }

  // Appends, per field number, the other set's values to those held.
  void mergeFrom(const UnknownFieldSet& other);
  // Reads the value that follows `tag` (any wire type but end-group) into the set.
  void mergeFieldFrom(std::uint32_t tag, CodedInputStream& in);
  // Reads fields until the end of the input or an end-group tag, which is left as last tag.
  void mergeFromCodedInputStream(CodedInputStream& in);

  std::size_t serializedSize() const;
  void writeTo(CodedOutputStream& out) const;
  // Writes into room for serializedSize() bytes; returns the position after them.
  std::uint8_t* writeTo(std::uint8_t* p) const;
  void writeDescriptionTo(std::string& out, const std::string& indent) const;
  std::size_t hash() const;

  bool operator==(const UnknownFieldSet& o) const { return fields() == o.fields(); }

 private:
  Field& entry(std::int32_t number) {
    if (!fields_) fields_ = std::make_unique<Map>();
    return (*fields_)[number];
  }

  std::unique_ptr<Map> fields_;
};

}  // namespace zephra
