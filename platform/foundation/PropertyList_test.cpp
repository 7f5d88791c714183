// Property lists: round trips in both forms, the awkward values (negative integers, dates
// on both sides of 2001, nested containers, UIDs), and refusal of malformed input.
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

// The values are picked for what an encoder tends to lose: INT64_MIN has no positive counterpart
// to parse and negate, 0.1 needs enough printed digits to come back as the same double, and the
// text mixes XML markup characters with two- and three-byte UTF-8. The dates are whole seconds on
// purpose, because the XML form drops fractions and the round trip would then fail.
PropertyList sample() {
  PropertyList::Dictionary inner{{"bytes", Data{0, 1, 2, 255}}, {"empty", PropertyList::array()}};
  return PropertyList::dictionary({
      {"bool", true},
      {"false", false},
      {"negative", -5},
      {"minimum", static_cast<long long>(INT64_MIN)},
      {"maximum", static_cast<long long>(INT64_MAX)},
      {"real", 0.1},
      {"text", "a<&>\"' \xc3\xa9\xe2\x82\xac"},
      {"emptyText", ""},
      {"nested", PropertyList::array({1, "two", PropertyList(inner), PropertyList::array({PropertyList::array({3})})})},
      {"afterEpoch", PropertyList::date(1714979289.0)},     // 2024-05-06
      {"beforeEpoch", PropertyList::date(946684800.0)},     // 2000-01-01
      {"before1970", PropertyList::date(-86400.0 * 365)},   // 1969
      {"uid", PropertyList::uid(7)},
  });
}

class PlistRoundTrip : public ::testing::TestWithParam<PropertyListFormat> {};

// Writes the sample in the form under test, reads it back without naming the form, and expects the
// reader to report the form it detected along with an equal value.
TEST_P(PlistRoundTrip, KeepsEveryValue) {
  std::optional<Error> err;
  auto bytes = PropertyListSerialization::dataWithPropertyList(sample(), GetParam(), &err);
  ASSERT_TRUE(bytes) << (err ? err->description() : "");
  PropertyListFormat found{};
  auto back = PropertyListSerialization::propertyListWithData(*bytes, &found, &err);
  ASSERT_TRUE(back) << (err ? err->description() : "");
  EXPECT_EQ(found, GetParam());
  EXPECT_EQ(*back, sample()) << back->description();
  // The whole-value comparison rests on the type's own equality, so two awkward values are also
  // read through their typed accessors: a negative integer, and -31536000, which is the start of
  // 1969.
  EXPECT_EQ(*back->find("negative")->asInteger(), -5);
  EXPECT_DOUBLE_EQ(*back->find("before1970")->asDate(), -86400.0 * 365);
}

// Output must depend on the value alone. Both dictionaries hold k0 to k49 with the same numbers
// but are filled in opposite orders, so an encoder that let insertion order through would give
// different bytes.
TEST_P(PlistRoundTrip, SameValueSameBytes) {
  PropertyList::Dictionary a, b;
  for (int i = 0; i < 50; ++i) a["k" + std::to_string(i)] = i;
  for (int i = 49; i >= 0; --i) b["k" + std::to_string(i)] = i;
  EXPECT_EQ(PropertyListSerialization::dataWithPropertyList(PropertyList(a), GetParam()),
            PropertyListSerialization::dataWithPropertyList(PropertyList(b), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Forms, PlistRoundTrip,
                         ::testing::Values(PropertyListXMLFormat_v1_0, PropertyListBinaryFormat_v1_0));

TEST(PropertyList, BinaryKeepsFractionalDatesBeforeAndAfter2001) {
  // Binary dates count seconds from 2001-01-01, which is 978307200 in Unix time. The four values
  // therefore land at +0.25, -100000.5, +21692800.75 and -978308200.125, covering both signs and a
  // time before 1970.
  for (double t : {978307200.25, 978307199.5 - 100000, 1e9 + 0.75, -1000.125}) {
    auto bytes = PropertyListSerialization::dataWithPropertyList(PropertyList::array({PropertyList::date(t)}),
                                                                 PropertyListBinaryFormat_v1_0);
    ASSERT_TRUE(bytes);
    auto back = PropertyListSerialization::propertyListWithData(*bytes);
    ASSERT_TRUE(back);
    // Moving between the two epochs costs a little precision: doubles near 1e9 lie about 1.2e-7
    // apart, so the tolerance allows a few such steps and no more.
    EXPECT_NEAR(*(*back->asArray())[0].asDate(), t, 1e-6) << t;
  }
}

// The input is 99999.5 seconds before 2001. Rounding down gives 100000 seconds before, which is
// 20:13:20 on 30 December; cutting the fraction towards zero from the 2001 epoch would give
// 20:13:21. A date after 2001 could not tell the two apart.
TEST(PropertyList, XmlDatesAreWholeSecondsRoundedDown) {
  auto bytes = PropertyListSerialization::dataWithPropertyList(PropertyList::array({PropertyList::date(978207200.5)}),
                                                               PropertyListXMLFormat_v1_0);
  ASSERT_TRUE(bytes);
  EXPECT_NE(stringFromData(*bytes).find("<date>2000-12-30T20:13:20Z</date>"), std::string::npos);
}

TEST(PropertyList, ReadsHandWrittenXml) {
  // Written by hand so that the reader is tested apart from the writer: there is no DOCTYPE, and
  // the elements follow one another without white space. The base64 text AAEC stands for the bytes
  // 0, 1, 2.
  const char* xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>n</key><integer>-42</integer><key>d</key><data>AAEC</data>"
      "<key>t</key><true/><key>r</key><real>2.5</real><key>s</key><string>x</string>"
      "</dict></plist>";
  auto v = PropertyListSerialization::propertyListWithData(dataFromString(xml));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("n")->asInteger(), -42);
  EXPECT_EQ(*v->find("d")->asData(), (Data{0, 1, 2}));
  EXPECT_TRUE(v->find("t")->boolValue());
  EXPECT_DOUBLE_EQ(v->find("r")->doubleValue(), 2.5);
  EXPECT_EQ(*v->find("s")->asString(), "x");
}

// The writer must refuse what a form cannot hold instead of writing something near it. A null is
// tried inside an array, so the check has to reach nested values, and it must come with the write
// error code.
TEST(PropertyList, NullAndOutOfRangeValuesAreNotWritten) {
  std::optional<Error> err;
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(PropertyList::array({PropertyList()}),
                                                               PropertyListBinaryFormat_v1_0, &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, NSPropertyListWriteInvalidError);
  // 1e12 seconds is more than 31,000 years after 1970, far beyond a four-digit year.
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(PropertyList::date(1e12), PropertyListXMLFormat_v1_0));
  // Text must be UTF-8: the binary form stores it as UTF-16 and would garble it otherwise.
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(PropertyList::array({"\xff\xfe"}),
                                                               PropertyListBinaryFormat_v1_0));
  // 0xC3 opens a two-byte sequence that never finishes. It stands in a key here, so keys need the
  // same check as values, and the XML form the same check as the binary one.
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(PropertyList::dictionary({{"\xc3", 1}}),
                                                               PropertyListXMLFormat_v1_0));
}

// Dereferences the result unchecked, so it may be given only values that the writer accepts.
Data binaryOf(const PropertyList& p) { return *PropertyListSerialization::dataWithPropertyList(p, PropertyListBinaryFormat_v1_0); }

// A binary file with objects laid out by hand: header, objects, offset table, trailer.
Data handMadeBinary(const std::vector<Data>& objects, uint64_t top = 0) {
  // Offsets, references, the object count and the table position are each stored in one byte, so
  // the header and objects together must stay below 256 bytes. The largest use here, 41 objects,
  // puts the table at 130.
  Data out = dataFromString("bplist00");
  std::vector<uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  uint64_t table = out.size();
  for (auto off : offsets) out.push_back(static_cast<uint8_t>(off));
  // The count, top object and table position are eight-byte big-endian fields starting at 8, 16
  // and 24. Setting only bytes 15, 23 and 31 fills in their lowest bytes and leaves the rest zero.
  Data trailer(32, 0);
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = static_cast<uint8_t>(objects.size());
  trailer[23] = static_cast<uint8_t>(top);
  trailer[31] = static_cast<uint8_t>(table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(PropertyList, RefusesMalformedInput) {
  Data good = binaryOf(sample());
  // Cutting the file in half removes the trailer, so whatever bytes now stand last are read in its
  // place.
  Data truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Data badTrailer = good;
  badTrailer[badTrailer.size() - 1] = 0xFF;  // offset table beyond the file
  Data badOffsetSize = good;
  // The trailer is the last 32 bytes, so 26 from the end is its byte 6, the offset size. A width
  // of zero would make the offset table unreadable.
  badOffsetSize[badOffsetSize.size() - 26] = 0;
  // In the hand-made objects 0xA1 is an array of one element, 0xD1 a dictionary of one pair and
  // 0x10 a one-byte integer. 0x5F is an ASCII string whose length follows as an integer object:
  // 0x10 0xF0 claims 240 bytes where one is given.
  std::vector<std::pair<const char*, Data>> cases{
      {"empty", {}},
      {"text", dataFromString("hello")},
      {"xml truncated", dataFromString("<?xml version=\"1.0\"?><plist><dict><key>a</key>")},
      {"xml bad tag", dataFromString("<plist><integer>1</strin></plist>")},
      {"xml nul", Data{'<', 'p', 0, '>'}},
      {"binary header only", dataFromString("bplist00")},
      {"binary truncated", truncated},
      {"binary bad trailer", badTrailer},
      {"binary bad offset size", badOffsetSize},
      // An array that contains itself.
      {"binary cycle", handMadeBinary({Data{0xA1, 0x00}})},
      // An array whose element reference points past the object count.
      {"binary bad reference", handMadeBinary({Data{0xA1, 0x05}})},
      // A dictionary whose key is an integer.
      {"binary non-string key", handMadeBinary({Data{0xD1, 0x01, 0x01}, Data{0x10, 0x01}})},
      // A string that claims more bytes than the file holds.
      {"binary long string", handMadeBinary({Data{0x5F, 0x10, 0xF0, 'a'}})},
  };
  for (const auto& [name, bytes] : cases) {
    // Declared afresh for each case, so an error left by the case before cannot satisfy the
    // checks.
    std::optional<Error> err;
    EXPECT_FALSE(PropertyListSerialization::propertyListWithData(bytes, nullptr, &err)) << name;
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->domain, NSCocoaErrorDomain) << name;
    EXPECT_EQ(err->code, NSPropertyListReadCorruptError) << name;
  }
}

TEST(PropertyList, RefusesExponentialSharing) {
  // Object i is an array holding object i+1 twice: 40 levels expand to 2^40 nodes.
  std::vector<Data> objects;
  // 0xA2 is an array of two references. Objects 0 to 39 each name the next one twice and object 40
  // is an integer, so a file of 203 bytes has no cycle and only modest depth, and only a bound on
  // the expanded size can refuse it.
  for (int i = 0; i < 40; ++i) objects.push_back(Data{0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  objects.push_back(Data{0x10, 0x01});
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(handMadeBinary(objects)));
  // Shallow sharing is fine.
  auto ok = PropertyListSerialization::propertyListWithData(handMadeBinary({Data{0xA2, 0x01, 0x01}, Data{0x10, 0x07}}));
  ASSERT_TRUE(ok);
  // The one shared integer is read as two separate elements.
  EXPECT_EQ(*ok, PropertyList::array({7, 7}));
}

// Both directions must bound their depth. The XML is balanced, so nothing but its 2000 levels can
// be the reason for refusal, and the writer must likewise refuse a value 601 arrays deep.
TEST(PropertyList, RefusesDeepNesting) {
  std::string xml = "<plist>";
  for (int i = 0; i < 2000; ++i) xml += "<array>";
  for (int i = 0; i < 2000; ++i) xml += "</array>";
  xml += "</plist>";
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(dataFromString(xml)));
  PropertyList deep = PropertyList::array();
  for (int i = 0; i < 600; ++i) deep = PropertyList::array({deep});
  EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(deep, PropertyListBinaryFormat_v1_0));
}

// Only survival is tested. The result is dropped because a changed byte, for instance inside a
// string, may still give a valid list.
TEST(PropertyList, FlippedBytesNeverCrash) {
  Data good = binaryOf(sample());
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all bits of one byte, each time on a
    // fresh copy, so damage never adds up.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Data bad = good;
      bad[i] ^= flip;
      (void)PropertyListSerialization::propertyListWithData(bad);
    }
  }
}

// XML cut short anywhere before its closing tag is refused as corrupt, never read in part.
TEST(PropertyList, RefusesTruncatedXML) {
  Data xml = *PropertyListSerialization::dataWithPropertyList(sample(), PropertyListXMLFormat_v1_0);
  const std::string text(xml.begin(), xml.end());
  const std::size_t closed = text.rfind("</plist>");
  ASSERT_NE(closed, std::string::npos);
  // The last cut drops only the final '>' of the closing tag. Going further would remove just what
  // follows the tag and leave a complete document, which need not be refused.
  for (std::size_t cut = 0; cut < closed + std::strlen("</plist>"); ++cut) {
    std::optional<Error> err;
    const Data part(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(PropertyListSerialization::propertyListWithData(part, nullptr, &err)) << "cut at " << cut;
    EXPECT_TRUE(err && err->code == NSPropertyListReadCorruptError) << "cut at " << cut;
  }
  // The uncut text must still read back, which shows that the cut caused the refusals above.
  EXPECT_EQ(PropertyListSerialization::propertyListWithData(xml), sample());
}

TEST(PropertyList, AccessAndConversions) {
  PropertyList p;
  // Subscripting a null value turns it into a dictionary and adds the missing key, so one
  // assignment builds both levels. The lookup with find below adds nothing and gives a null
  // pointer for an absent key.
  p["a"]["b"] = 3;
  EXPECT_EQ(p.find("a")->find("b")->integerValue(), 3);
  EXPECT_EQ(p.find("missing"), nullptr);
  EXPECT_EQ(PropertyList(true).integerValue(), 1);
  EXPECT_EQ(PropertyList(2.9).integerValue(), 2);
  EXPECT_EQ(PropertyList(7).stringValue(), "7");
  // The as... accessors give a value only when the type fits, whereas the ...Value ones convert,
  // as 2.9 to 2 above.
  EXPECT_FALSE(PropertyList("x").asInteger());
  // This is 2^64 - 1, above INT64_MAX, so it needs the unsigned accessor.
  EXPECT_TRUE(PropertyList(18446744073709551615ull).isLargeUnsigned());
  EXPECT_EQ(*PropertyList(18446744073709551615ull).asUnsignedInteger(), 18446744073709551615ull);
  // Integer 1 and real 1.0 must differ, or the round-trip comparison would miss a number that
  // changed its type.
  EXPECT_NE(PropertyList(1), PropertyList(1.0));
  EXPECT_NE(PropertyList::dictionary({{"k", "v"}}).description().find("k = v;"), std::string::npos);
}

}  // namespace
}  // namespace platform
