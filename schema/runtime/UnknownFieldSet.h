// The fields met while parsing that a message does not declare, kept so that they are written
// back: per field number, its varints, fixed 32-bit, fixed 64-bit, length-delimited values and
// groups, each list in the order it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

  bool empty() const { return fields_.empty(); }
  bool hasField(std::int32_t number) const { return fields_.count(number) != 0; }
  const Field* field(std::int32_t number) const;
  const std::map<std::int32_t, Field>& fields() const { return fields_; }

  void addVarint(std::int32_t number, std::uint64_t value) { fields_[number].varints.push_back(value); }
  void addFixed32(std::int32_t number, std::uint32_t value) { fields_[number].fixed32s.push_back(value); }
  void addFixed64(std::int32_t number, std::uint64_t value) { fields_[number].fixed64s.push_back(value); }
  void addLengthDelimited(std::int32_t number, platform::Data value) {
    fields_[number].lengthDelimited.push_back(std::move(value));
  }
  void addGroup(std::int32_t number, UnknownFieldSet group) { fields_[number].groups.push_back(std::move(group)); }

  // Appends, per field number, the other set's values to those held.
  void mergeFrom(const UnknownFieldSet& other);
  // Reads the value that follows `tag` (any wire type but end-group) into the set.
  void mergeFieldFrom(std::uint32_t tag, CodedInputStream& in);
  // Reads fields until the end of the input or an end-group tag, which is left as last tag.
  void mergeFromCodedInputStream(CodedInputStream& in);

  std::size_t serializedSize() const;
  void writeTo(CodedOutputStream& out) const;
  void writeDescriptionTo(std::string& out, const std::string& indent) const;
  std::size_t hash() const;

  bool operator==(const UnknownFieldSet& o) const { return fields_ == o.fields_; }

 private:
  std::map<std::int32_t, Field> fields_;
};

}  // namespace zephra
