// The coded streams and the unknown-field set below the generated classes.
#include <gtest/gtest.h>

#include <sstream>

#include "schema/TestBytes.h"
#include "schema/ZephraRoot.h"

namespace zephra {
namespace {

using testing_bytes::hex;
using testing_bytes::raised;
using testing_bytes::toHex;

// Checks the coded streams and UnknownFieldSet mostly by round trips: values are written to a
// buffer, compared with expected bytes or sizes, and read back. Output streams live in inner
// blocks, so they have ended before their buffer is examined. Further tests cover length-prefixed
// messages, merges that must fail without a trace, and the text, merging and equality of unknown
// fields.
TEST(CodedStreams, VarintsBothWays) {
  // Each byte holds seven bits, lowest first, with the top bit set on all but the last. For 300,
  // 300 & 127 = 44 is stored as AC, then 300 >> 7 = 2.
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {0xFFFFFFFFull, "FF FF FF FF 0F"},
      {~0ull, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(bytes);
    platform::Data out;
    {
      CodedOutputStream s(out);
      s.writeRawVarint64(value);
    }
    EXPECT_EQ(toHex(out), toHex(hex(bytes)));
    EXPECT_EQ(CodedOutputStream::varintSize64(value), out.size());
    CodedInputStream in(out);
    EXPECT_EQ(in.readRawVarint64(), value);
    EXPECT_TRUE(in.isAtEnd());
  }
}

TEST(CodedStreams, OutputAppendsAndGrows) {
  platform::Data out = {0xAB};
  {
    CodedOutputStream s(out);
    for (std::uint32_t i = 0; i < 5000; ++i) s.writeRawVarint32(i);
  }
  // Skips the byte that was there beforehand. Behind it lie 128 one-byte and 4872 two-byte
  // varints, 9872 bytes in all.
  CodedInputStream in(out.data() + 1, out.size() - 1);
  for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(in.readRawVarint32(), i);
  EXPECT_TRUE(in.isAtEnd());
  EXPECT_EQ(out[0], 0xAB);
}

// Several messages in one stream, each behind its length, merged through the builders.
TEST(CodedStreams, DelimitedMessagesThroughBuilders) {
  platform::Data out;
  {
    CodedOutputStream s(out);
    for (int port : {80, 443}) {
      auto gateway = PBZPTunnelingPolicy_PBWardenInfo::builder()->setId(port).setExternalPort(port).build();
      s.writeRawVarint32(static_cast<std::uint32_t>(gateway->serializedSize()));
      gateway->writeToCodedOutputStream(s);
    }
  }
  CodedInputStream in(out);
  std::vector<std::int32_t> ports;
  while (!in.isAtEnd()) {
    // The limit ends the merge at this message; without it the merge would run on into the next
    // length prefix. popLimit puts the outer limit back.
    const auto* old = in.pushLimit(in.readLength());
    auto b = PBZPTunnelingPolicy_PBWardenInfo::builder();
    b->mergeFromCodedInputStream(in);
    in.popLimit(old);
    ports.push_back(b->build()->externalPort());
  }
  EXPECT_EQ(ports, (std::vector<std::int32_t>{80, 443}));
}

TEST(CodedStreams, AFailedMergeLeavesTheBuilderAsItWas) {
  auto b = PBZPAuthPolicy::builder();
  b->setAuthMessage("kept");
  // 10 05 is a complete field 2 with varint 5; 2A 09 then announces nine bytes for field 5, but
  // only one follows. The field already read must not stick either.
  EXPECT_TRUE(raised([&] { b->mergeFromData(hex("10 05 2A 09 61")); }));
  EXPECT_FALSE(b->hasCheckinIntervalSecs());
  EXPECT_EQ(b->authMessage(), "kept");
  // A whole stream that ends in a stray end-group tag is refused as a whole, too.
  std::istringstream stream(std::string("\x10\x05\x0C", 3));
  // 0C is 1 << 3 | 4, an end-group tag for a group that was not opened.
  EXPECT_EQ(raised([&] { b->mergeFromInputStream(stream); })->second, "Invalid End Tag");
  EXPECT_FALSE(b->hasCheckinIntervalSecs());
}

TEST(UnknownFields, DescriptionMergeAndEquality) {
  UnknownFieldSet set;
  set.addVarint(1, ~0ull);
  set.addFixed32(2, 0xDEADBEEF);
  set.addFixed64(3, 0x0123456789ABCDEFull);
  set.addLengthDelimited(4, platform::dataFromString("hi"));
  UnknownFieldSet group;
  group.addVarint(1, 9);
  set.addGroup(5, group);
  std::string text;
  set.writeDescriptionTo(text, "  ");
  EXPECT_EQ(text, "  1: -1\n  2: 3735928559\n  3: 81985529216486895\n  4: <6869>\n  5 {\n    1: 9\n  }\n");

  UnknownFieldSet other;
  other.addVarint(1, 2);
  other.addVarint(7, 3);
  UnknownFieldSet merged = set;
  merged.mergeFrom(other);
  EXPECT_EQ(merged.field(1)->varints, (std::vector<std::uint64_t>{~0ull, 2}));
  EXPECT_TRUE(merged.hasField(7));
  EXPECT_FALSE(merged == set);

  platform::Data out;
  {
    CodedOutputStream s(out);
    set.writeTo(s);
  }
  // By field the sizes are 11 + 5 + 9 + 4 + 4 = 33; the group is two tags around a two-byte varint
  // field.
  EXPECT_EQ(out.size(), set.serializedSize());
  CodedInputStream in(out);
  UnknownFieldSet back;
  back.mergeFromCodedInputStream(in);
  EXPECT_TRUE(back == set);
  EXPECT_EQ(back.hash(), set.hash());
}

}  // namespace
}  // namespace zephra
