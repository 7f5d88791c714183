// Keeping, writing back, describing and comparing the fields a message does not declare.
#include "schema/runtime/UnknownFieldSet.h"

#include "platform/foundation/Format.h"
#include "schema/runtime/CodedInputStream.h"
#include "schema/runtime/CodedOutputStream.h"

namespace zephra {

namespace {

// Stores undeclared fields by number: parsing adds values, while sizing, writing, describing and
// hashing walk the same map. Reading runs through mergeFromCodedInputStream, which hands tags to
// mergeFieldFrom, and a group recurses into a fresh set. Writing needs serializedSize first,
// because the pointer overload of writeTo fills reserved room without checking bounds. The walks
// go by ascending field number and then by value kind, so fields may be written in another order
// than they were read.
std::size_t hashBytes(const platform::Data& d) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : d) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

// Order within a list counts: varints 1, 2 differ from 2, 1. Groups compare through
// UnknownFieldSet's own equality, so nested sets are compared in depth.
bool UnknownFieldSet::Field::operator==(const Field& o) const {
  return varints == o.varints && fixed32s == o.fixed32s && fixed64s == o.fixed64s &&
         lengthDelimited == o.lengthDelimited && groups == o.groups;
}

// Null means either that there is no map yet or that the number is absent. The pointer refers into
// the map, whose nodes stay put when other numbers are added.
const UnknownFieldSet::Field* UnknownFieldSet::field(std::int32_t number) const {
  if (!fields_) return nullptr;
  auto it = fields_->find(number);
  return it == fields_->end() ? nullptr : &it->second;
}

const UnknownFieldSet::Map& UnknownFieldSet::fields() const {
  // One shared empty map stands in for a null fields_, so loops need no null check and a set
  // without a map equals one whose map is empty.
  static const Map none;
  return fields_ ? *fields_ : none;
}

void UnknownFieldSet::mergeFrom(const UnknownFieldSet& other) {
  for (const auto& [number, src] : other.fields()) {
    // Creates the map and field on demand; with an empty other the loop does not run and no map is
    // made.
    Field& dst = entry(number);
    dst.varints.insert(dst.varints.end(), src.varints.begin(), src.varints.end());
    dst.fixed32s.insert(dst.fixed32s.end(), src.fixed32s.begin(), src.fixed32s.end());
    dst.fixed64s.insert(dst.fixed64s.end(), src.fixed64s.begin(), src.fixed64s.end());
    dst.lengthDelimited.insert(dst.lengthDelimited.end(), src.lengthDelimited.begin(), src.lengthDelimited.end());
    dst.groups.insert(dst.groups.end(), src.groups.begin(), src.groups.end());
  }
}

void UnknownFieldSet::mergeFieldFrom(std::uint32_t tag, CodedInputStream& in) {
  const std::int32_t number = tagFieldNumber(tag);
  switch (tagWireType(tag)) {
    case WireTypeVarint:
      addVarint(number, in.readRawVarint64());
      return;
    case WireTypeFixed64:
      addFixed64(number, in.readRawLittleEndian64());
      return;
    case WireTypeLengthDelimited: {
      platform::Data bytes;
      in.readBytes(bytes);
      addLengthDelimited(number, std::move(bytes));
      return;
    }
    case WireTypeStartGroup: {
      // Groups nest like messages, so they count against the same depth limit.
      in.enterRecursion();
      UnknownFieldSet group;
      group.mergeFromCodedInputStream(in);
      // A last tag of 0 means the input ended inside the group. Otherwise the end tag must carry
      // the same number: field 5 opens with 5 << 3 | 3 = 43 and has to close with 44.
      if (in.lastTag() == 0) throwInvalidProtocolBuffer("truncatedMessage");
      in.checkLastTagWas(makeTag(number, WireTypeEndGroup));
      in.leaveRecursion();
      addGroup(number, std::move(group));
      return;
    }
    case WireTypeFixed32:
      addFixed32(number, in.readRawLittleEndian32());
      return;
    case WireTypeEndGroup:
      throwInvalidProtocolBuffer("Invalid End Tag");
    default:
      // The mask in tagWireType lets through 0 to 7, so 6 and 7 end up here.
      throwInvalidProtocolBuffer("");
  }
}

void UnknownFieldSet::mergeFromCodedInputStream(CodedInputStream& in) {
  for (;;) {
    const std::uint32_t tag = in.readTag();
    // An end-group tag is left for the caller to judge, as only the caller knows whether a group
    // is open and under which number.
    if (tag == 0 || tagWireType(tag) == WireTypeEndGroup) return;
    mergeFieldFrom(tag, in);
  }
}

std::size_t UnknownFieldSet::serializedSize() const {
  std::size_t n = 0;
  for (const auto& [number, f] : fields()) {
    // The wire type fills the low three bits and does not change a tag's length, so one size
    // serves all kinds. Field 4 holding "hi" takes 1 + 1 + 2 = 4 bytes.
    const std::size_t tag = CodedOutputStream::tagSize(number);
    for (std::uint64_t v : f.varints) n += tag + CodedOutputStream::varintSize64(v);
    n += f.fixed32s.size() * (tag + 4);
    n += f.fixed64s.size() * (tag + 8);
    for (const auto& d : f.lengthDelimited) n += tag + CodedOutputStream::varintSize32(static_cast<std::uint32_t>(d.size())) + d.size();
    // Groups carry no length; a start tag and an end tag frame them.
    for (const auto& g : f.groups) n += 2 * tag + g.serializedSize();
  }
  return n;
}

void UnknownFieldSet::writeTo(CodedOutputStream& out) const { out.advanceTo(writeTo(out.reserve(serializedSize()))); }

// Must emit exactly the bytes serializedSize counts, so a change to either needs its match in the
// other. Groups recurse here, within the one reservation.
std::uint8_t* UnknownFieldSet::writeTo(std::uint8_t* p) const {
  using Out = CodedOutputStream;
  for (const auto& [number, f] : fields()) {
    for (std::uint64_t v : f.varints) p = Out::writeVarint64(Out::writeVarint32(p, makeTag(number, WireTypeVarint)), v);
    for (std::uint32_t v : f.fixed32s) {
      p = Out::writeLittleEndian32(Out::writeVarint32(p, makeTag(number, WireTypeFixed32)), v);
    }
    for (std::uint64_t v : f.fixed64s) {
      p = Out::writeLittleEndian64(Out::writeVarint32(p, makeTag(number, WireTypeFixed64)), v);
    }
    for (const auto& d : f.lengthDelimited) {
      p = Out::writeVarint32(p, makeTag(number, WireTypeLengthDelimited));
      p = Out::writeBytes(Out::writeVarint32(p, static_cast<std::uint32_t>(d.size())), d.data(), d.size());
    }
    for (const auto& g : f.groups) {
      p = g.writeTo(Out::writeVarint32(p, makeTag(number, WireTypeStartGroup)));
      p = Out::writeVarint32(p, makeTag(number, WireTypeEndGroup));
    }
  }
  return p;
}

void UnknownFieldSet::writeDescriptionTo(std::string& out, const std::string& indent) const {
  for (const auto& [number, f] : fields()) {
    for (std::uint64_t v : f.varints) {
      // The signed cast prints a varint with all 64 bits set as -1.
      out += platform::format("%@%d: %lld\n", indent, number, static_cast<long long>(v));
    }
    for (std::uint32_t v : f.fixed32s) out += platform::format("%@%d: %u\n", indent, number, v);
    for (std::uint64_t v : f.fixed64s) {
      out += platform::format("%@%d: %lld\n", indent, number, static_cast<long long>(v));
    }
    for (const auto& d : f.lengthDelimited) out += platform::format("%@%d: %@\n", indent, number, d);
    for (const auto& g : f.groups) {
      out += platform::format("%@%d {\n", indent, number);
      g.writeDescriptionTo(out, indent + "  ");
      out += platform::format("%@}\n", indent);
    }
  }
}

// Sets that compare equal hash alike, since both follow map and list order. Field 1 with varint 9
// gives 1, then 1 * 31 + 9 = 40.
std::size_t UnknownFieldSet::hash() const {
  std::size_t h = 0;
  for (const auto& [number, f] : fields()) {
    h = h * 31 + static_cast<std::size_t>(number);
    for (std::uint64_t v : f.varints) h = h * 31 + static_cast<std::size_t>(v);
    for (std::uint32_t v : f.fixed32s) h = h * 31 + v;
    for (std::uint64_t v : f.fixed64s) h = h * 31 + static_cast<std::size_t>(v);
    for (const auto& d : f.lengthDelimited) h = h * 31 + hashBytes(d);
    for (const auto& g : f.groups) h = h * 31 + g.hash();
  }
  return h;
}

}  // namespace zephra
