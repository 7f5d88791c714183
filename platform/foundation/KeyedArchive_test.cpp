// Keyed archives: the standard layout, round trips of every value kind, and a decoder that
// refuses malformed graphs without crashing or expanding without bound.
#include "platform/foundation/KeyedArchive.h"

#include <gtest/gtest.h>

#include "platform/foundation/Exception.h"
#include "testing/HandMadeArchive.h"

namespace platform {
namespace {

// A dictionary with a value of every inline kind plus dates, arrays and dictionaries. It includes
// the awkward ones: non-ASCII text, a negative number, a fractional date, a repeated string and
// empty containers. Null is left out because encodeObjectForKey takes no null value. The layout
// test relies on the outermost value being a dictionary.
PropertyList sample() {
  return PropertyList::dictionary({
      {"name", "caf\xC3\xA9"},
      {"count", 42},
      {"negative", -7},
      {"ratio", 0.25},
      {"flag", true},
      {"blob", PropertyList(Data{0, 1, 2, 255})},
      {"when", PropertyList::date(1700000000.5)},
      {"list", PropertyList::array({"a", "a", 1, PropertyList::array({}), PropertyList::dictionary({})})},
      {"nested", PropertyList::dictionary({{"deeper", PropertyList::array({PropertyList::date(0)})}})},
  });
}

// The position of an entry in `objects` is the UID that names it, so inserting an entry shifts
// every later UID written in the same test. `top` maps top-level keys to such UIDs.
Data archiveOf(const PropertyList& objects, const PropertyList& top) {
  return testing_support::handMadeArchive(objects, top);
}

// The result must equal what KeyedArchiver writes for a class, because the instance test compares
// the archiver's NSURL class object with cls("NSURL") as a whole.
PropertyList cls(const char* name) { return testing_support::archiveClass(name); }

TEST(KeyedArchiveTest, WritesTheStandardLayoutAsABinaryPropertyList) {
  const Data bytes = KeyedArchiver::archivedDataWithRootObject(sample());
  // Stops the test here when the archive is too short, since the next line reads eight bytes
  // without a further check.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
  PropertyListFormat format{};
  std::optional<PropertyList> plist = PropertyListSerialization::propertyListWithData(bytes, &format);
  ASSERT_TRUE(plist);
  EXPECT_EQ(format, PropertyListBinaryFormat_v1_0);
  EXPECT_EQ(*plist->find("$archiver"), PropertyList("NSKeyedArchiver"));
  EXPECT_EQ(plist->find("$version")->integerValue(), 100000);
  const PropertyList& objects = *plist->find("$objects");
  // Slot 0 holds "$null", so UID 0 stands for a null value. The hand-made archives below keep the
  // same slot.
  EXPECT_EQ(objects.asArray()->at(0), PropertyList("$null"));
  const PropertyList* root = plist->find("$top")->find("root");
  // "$top" holds a reference, not the value itself; the check must pass before the UID is used as
  // an index into "$objects".
  ASSERT_TRUE(root && root->isUID());
  const PropertyList& dict = objects.asArray()->at(*root->asUID());
  // A dictionary is stored as two parallel arrays, the key at one position belonging to the object
  // at the same position.
  ASSERT_TRUE(dict.find("NS.keys") && dict.find("NS.objects"));
  const PropertyList& rootClass = objects.asArray()->at(*dict.find("$class")->asUID());
  EXPECT_EQ(*rootClass.find("$classname"), PropertyList("NSDictionary"));
}

TEST(KeyedArchiveTest, RoundTripsEveryValueKind) {
  // Besides a container, the roots include a string, empty data and a real number, which have no
  // "$class" entry and are stored directly in "$objects".
  for (const PropertyList& v : {sample(), PropertyList("just text"), PropertyList(Data{}),
                                PropertyList::array({}), PropertyList(3.5)}) {
    SCOPED_TRACE(v.description());
    const Data bytes = KeyedArchiver::archivedDataWithRootObject(v);
    std::optional<Error> error;
    std::optional<PropertyList> back = KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes, &error);
    ASSERT_TRUE(back) << (error ? error->description() : "");
    EXPECT_EQ(*back, v);
    // Both readers must agree on a good archive. An empty optional compares unequal to a value, so
    // a missing root fails here too.
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(bytes), v);
  }
  KeyedArchiver archiver;
  archiver.encodeObjectForKey(PropertyList("x"), "first");
  archiver.encodeObjectForKey(sample(), "second");
  // Must come before encodedData() is read, which is empty until then.
  archiver.finishEncoding();
  std::optional<KeyedUnarchiver> u = KeyedUnarchiver::unarchiverForReadingFromData(archiver.encodedData());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->decodeObjectForKey("first"), PropertyList("x"));
  EXPECT_EQ(u->decodeObjectForKey("second"), sample());
  // A class name exists here because the dictionary is stored as a class instance; the string
  // under "first" is inline and has none.
  EXPECT_EQ(u->classNameForKey("second"), "NSDictionary");
  EXPECT_FALSE(u->containsValueForKey("root"));
}

TEST(KeyedArchiveTest, RefusesMalformedArchivesWithAnError) {
  // Makes object 1 the root, which is why the broken object sits at index 1 in the hand-made cases
  // that use this.
  const PropertyList top = PropertyList::dictionary({{"root", PropertyList::uid(1)}});
  PropertyList wideShare = PropertyList::array({"$null"});
  // Each level refers to the next twice: 60 levels would expand to 2^60 values.
  for (int i = 1; i <= 60; ++i) {
    // Level i sits at index i, so level 1 names object 2 twice, and level 60 ends at UID 0, the
    // "$null" slot. Sixty levels are well below kMaxDepth (256), so it is the limit on decoded
    // values, not the one on nesting, that has to refuse this archive.
    PropertyList next = PropertyList::uid(i < 60 ? i + 1 : 0);
    wideShare.asArray()->push_back(PropertyList::dictionary(
        {{"NS.objects", PropertyList::array({next, next})}, {"$class", PropertyList::uid(61)}}));
  }
  // Lands at index 61, the UID that the levels above give as their "$class".
  wideShare.asArray()->push_back(cls("NSArray"));
  // Seventeen levels that each refer to the next twice stay within the value allowance, but
  // end in a 1 MiB string: 2^17 copies of it would be 128 GiB.
  PropertyList wideString = PropertyList::array({"$null"});
  for (int i = 1; i <= 17; ++i) {
    PropertyList next = PropertyList::uid(i + 1);
    wideString.asArray()->push_back(PropertyList::dictionary(
        {{"NS.objects", PropertyList::array({next, next})}, {"$class", PropertyList::uid(19)}}));
  }
  // Index 18, which level 17 names twice. The tree has 2^17 - 1 arrays and 2^17 strings, 262143
  // values in total, just under kMaxSharedExpansion (262144). The byte allowance of 64 MiB beyond
  // the archive's own bytes is what must stop it, after some 65 copies.
  wideString.asArray()->push_back(PropertyList(std::string(1u << 20, 'x')));
  wideString.asArray()->push_back(cls("NSArray"));
  PropertyList deep = PropertyList::array({"$null"});
  // A plain chain: level 400 names the leaf at 401, and the class is at 402. Nothing is shared, so
  // the expansion limits play no part; 400 levels exceed kMaxDepth (256).
  for (int i = 1; i <= 400; ++i)
    deep.asArray()->push_back(PropertyList::dictionary(
        {{"NS.objects", PropertyList::array({PropertyList::uid(i + 1)})}, {"$class", PropertyList::uid(402)}}));
  deep.asArray()->push_back("leaf");
  deep.asArray()->push_back(cls("NSArray"));

  struct Case {
    const char* what;
    Data bytes;
  };
  // The order matters: the check after the loop picks the cycle as cases[5]. Add new cases at the
  // end, or adjust that index. The first three are not keyed archives at all, while the later ones
  // have the archive layout and fail when the root is decoded.
  const Case cases[] = {
      {"not a property list", dataFromString("hello")},
      {"empty", Data{}},
      {"plain property list", *PropertyListSerialization::dataWithPropertyList(
                                  PropertyList::dictionary({{"a", 1}}), PropertyListBinaryFormat_v1_0)},
      {"reference out of range", archiveOf(PropertyList::array({"$null"}), top)},
      {"root is no reference", archiveOf(PropertyList::array({"$null", "x"}),
                                         PropertyList::dictionary({{"root", 1}}))},
      {"cycle", archiveOf(PropertyList::array({"$null",
                                               PropertyList::dictionary({{"NS.objects", PropertyList::array({PropertyList::uid(1)})},
                                                                         {"$class", PropertyList::uid(2)}}),
                                               cls("NSArray")}),
                          top)},
      {"unknown class", archiveOf(PropertyList::array({"$null",
                                                       PropertyList::dictionary({{"$class", PropertyList::uid(2)}}),
                                                       cls("NSWindow")}),
                                  top)},
      {"class is no class", archiveOf(PropertyList::array({"$null",
                                                           PropertyList::dictionary({{"$class", PropertyList::uid(1)}})}),
                                      top)},
      {"key that is not a string",
       archiveOf(PropertyList::array({"$null",
                                      PropertyList::dictionary({{"NS.keys", PropertyList::array({PropertyList::uid(3)})},
                                                                {"NS.objects", PropertyList::array({PropertyList::uid(3)})},
                                                                {"$class", PropertyList::uid(2)}}),
                                      cls("NSDictionary"), 5}),
                 top)},
      {"keys and objects of different counts",
       archiveOf(PropertyList::array({"$null",
                                      PropertyList::dictionary({{"NS.keys", PropertyList::array({})},
                                                                {"NS.objects", PropertyList::array({PropertyList::uid(0)})},
                                                                {"$class", PropertyList::uid(2)}}),
                                      cls("NSDictionary")}),
                 top)},
      {"date without time", archiveOf(PropertyList::array({"$null",
                                                           PropertyList::dictionary({{"$class", PropertyList::uid(2)}}),
                                                           cls("NSDate")}),
                                      top)},
      {"shared references that expand without bound", archiveOf(wideShare, top)},
      {"a long string shared without bound", archiveOf(wideString, top)},
      {"nesting too deep", archiveOf(deep, top)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Error> error;
    EXPECT_FALSE(KeyedUnarchiver::unarchiveTopLevelObjectWithData(c.bytes, &error));
    ASSERT_TRUE(error);
    // Checks the domain and leaves the code open.
    EXPECT_EQ(error->domain, NSCocoaErrorDomain);
  }
  // A try block rather than EXPECT_THROW, so that the exception's name can be checked. FAIL() is
  // reached when nothing was raised, and leaves the test.
  try {
    KeyedUnarchiver::unarchiveObjectWithData(dataFromString("plain text"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), NSInvalidArgumentException);
  }
  // The cycle is a readable archive whose objects cannot be decoded, the other way in which this
  // reader raises.
  EXPECT_THROW(KeyedUnarchiver::unarchiveObjectWithData(cases[5].bytes), Exception);
}

// Instances of classes of their own: the standard layout, one object for a shared instance,
// scalars inside the instance's object, and the plain readers refusing what they cannot hold.
TEST(KeyedArchiveTest, InstancesKeepTheirClassChainAndValues) {
  const URL url = *URL::URLWithString("https://example.com/a?b=c");
  ArchivedGraph graph;
  // The returned UID is an index into graph.instances, not into "$objects"; the archiver assigns
  // the latter when it writes. The URL is added first because the shape needs its UID for "link".
  const PropertyList urlRef = graph.add(archivedInstanceOfURL(url));
  // One value for each way of storing: a number kept in place, a string as an object of its own, a
  // null, and a reference to another instance.
  const PropertyList shapeRef = graph.add(ArchivedInstance{
      {"ZPTestShape", "ZPTestFigure", "NSObject"},
      {{"sides", 3}, {"name", "tri"}, {"origin", PropertyList()}, {"link", urlRef}}});
  graph.root = PropertyList::array({urlRef, shapeRef, urlRef});
  const Data bytes = KeyedArchiver::archivedDataWithRootObject(graph);

  // Held by value for the rest of the test, because the references below point into it.
  const PropertyList plist = *PropertyListSerialization::propertyListWithData(bytes);
  const PropertyList::Array& objects = *plist.find("$objects")->asArray();
  const PropertyList& root = objects.at(*plist.find("$top")->find("root")->asUID());
  const PropertyList::Array& refs = *root.find("NS.objects")->asArray();
  ASSERT_EQ(refs.size(), 3u);
  // Equal UIDs mean that both places name the same entry of "$objects".
  EXPECT_EQ(refs[0], refs[2]) << "a shared instance is written once";
  const PropertyList& urlObject = objects.at(*refs[0].asUID());
  EXPECT_EQ(objects.at(*urlObject.find("$class")->asUID()), cls("NSURL"));
  // An absolute URL has no base, which is written as a reference to "$null" rather than by leaving
  // the key out.
  EXPECT_EQ(*urlObject.find("NS.base"), PropertyList::uid(0));
  EXPECT_EQ(objects.at(*urlObject.find("NS.relative")->asUID()), PropertyList("https://example.com/a?b=c"));
  const PropertyList& shapeObject = objects.at(*refs[1].asUID());
  EXPECT_EQ(*shapeObject.find("sides"), PropertyList(3)) << "numbers stay inside the instance's object";
  EXPECT_EQ(*objects.at(*shapeObject.find("$class")->asUID()).find("$classes"),
            PropertyList::array({"ZPTestShape", "ZPTestFigure", "NSObject"}));

  std::optional<ArchivedGraph> back = KeyedUnarchiver::unarchiveTopLevelGraphWithData(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->root.isArray());
  // UIDs in the decoded graph need not match those of the original, so instances are looked up
  // through instanceFor() instead of comparing the two graphs. The pointers lead into `back`,
  // which must stay unchanged while they are used.
  const ArchivedInstance* first = back->instanceFor(back->root.asArray()->at(0));
  const ArchivedInstance* shape = back->instanceFor(back->root.asArray()->at(1));
  ASSERT_TRUE(first && shape);
  EXPECT_EQ(URLWithArchivedInstance(*back, *first), url);
  EXPECT_TRUE(shape->isKindOfClass("ZPTestFigure"));
  EXPECT_EQ(*shape->find("name"), PropertyList("tri"));
  // A null value keeps its key, so find() gives a null value here and not a null pointer.
  EXPECT_TRUE(shape->find("origin")->isNull());
  const ArchivedInstance* link = back->instanceFor(*shape->find("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(URLWithArchivedInstance(*back, *link), url);

  std::optional<Error> error;
  // The root is an ordinary array, but the instances inside it are enough for the plain reader to
  // refuse the whole archive.
  EXPECT_FALSE(KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, NSCoderReadCorruptError);
}

// What another app's archiver may write: a URL relative to a base URL, and containers of
// subclasses that are known only through their "$classes".
TEST(KeyedArchiveTest, ReadsHandMadeURLsAndSubclassesOfKnownClasses) {
  // By UID: 1 is the root dictionary, 2 its key, 3 the relative URL, 4 its base, 5 and 6 their
  // texts, 7 and 8 the classes. Object 3 takes its text from 6 and its base from 4, whose own text
  // is 5 and whose base is null.
  const PropertyList objects = PropertyList::array({
      "$null",
      PropertyList::dictionary({{"NS.keys", PropertyList::array({PropertyList::uid(2)})},
                                {"NS.objects", PropertyList::array({PropertyList::uid(3)})},
                                {"$class", PropertyList::uid(8)}}),
      "link",
      PropertyList::dictionary({{"NS.base", PropertyList::uid(4)}, {"NS.relative", PropertyList::uid(6)},
                                {"$class", PropertyList::uid(7)}}),
      PropertyList::dictionary({{"NS.base", PropertyList::uid(0)}, {"NS.relative", PropertyList::uid(5)},
                                {"$class", PropertyList::uid(7)}}),
      "https://example.com/docs/",
      "guide/start?x=1",
      cls("NSURL"),
      testing_support::archiveClass("ZPTestDictionary", {"NSMutableDictionary", "NSDictionary"}),
  });
  std::optional<ArchivedGraph> graph = KeyedUnarchiver::unarchiveTopLevelGraphWithData(archiveOf(objects, PropertyList::dictionary()));
  EXPECT_FALSE(graph) << "no root";
  graph = KeyedUnarchiver::unarchiveTopLevelGraphWithData(
      archiveOf(objects, PropertyList::dictionary({{"root", PropertyList::uid(1)}})));
  ASSERT_TRUE(graph);
  const PropertyList* link = graph->root.find("link");
  ASSERT_TRUE(link && graph->instanceFor(*link));
  // The base ends in a slash, so "guide/start?x=1" is appended after "docs/" when resolved. The
  // result must equal a URL made from the full text.
  EXPECT_EQ(URLWithArchivedInstance(*graph, *graph->instanceFor(*link)),
            URL::URLWithString("https://example.com/docs/guide/start?x=1"));

  // A subclass of a known container reads as that container, also without instances.
  const Data plain = archiveOf(PropertyList::array({"$null",
                                                    PropertyList::dictionary({{"NS.objects", PropertyList::array({PropertyList::uid(2)})},
                                                                              {"$class", PropertyList::uid(3)}}),
                                                    "x", testing_support::archiveClass("ZPTestArray", {"NSArray"})}),
                               PropertyList::dictionary({{"root", PropertyList::uid(1)}}));
  // ZPTestArray is unknown, so the reader falls back to "NSArray" in its "$classes".
  EXPECT_EQ(KeyedUnarchiver::unarchiveTopLevelObjectWithData(plain), PropertyList::array({"x"}));

  // An instance that is no URL, or a URL without its text, gives no URL.
  EXPECT_FALSE(URLWithArchivedInstance(*graph, ArchivedInstance{{"NSURL"}, {{"NS.relative", 3}}}));
  // The text is good but the class is not NSURL; the case before has the right class and a number
  // for its text.
  EXPECT_FALSE(URLWithArchivedInstance(*graph, ArchivedInstance{{"ZPTestShape"}, {{"NS.relative", "https://a/"}}}));
}

// An instance shared many times copies its values for each reference: bounded like strings.
TEST(KeyedArchiveTest, SharedInstancesWithLargeValuesDoNotExpandWithoutBound) {
  PropertyList objects = PropertyList::array({"$null"});
  // The same doubling as the long string above: levels 1 to 17, then the instance at 18, its class
  // at 19 and NSArray at 20. Unbounded, the 1 MiB blob would be copied 2^17 times.
  for (int i = 1; i <= 17; ++i) {
    PropertyList next = PropertyList::uid(i + 1);
    objects.asArray()->push_back(PropertyList::dictionary(
        {{"NS.objects", PropertyList::array({next, next})}, {"$class", PropertyList::uid(20)}}));
  }
  objects.asArray()->push_back(PropertyList::dictionary(
      {{"blob", PropertyList(Data(1u << 20, 7))}, {"$class", PropertyList::uid(19)}}));
  objects.asArray()->push_back(cls("ZPTestBlob"));
  objects.asArray()->push_back(cls("NSArray"));
  std::optional<Error> error;
  // Needs the graph reader: the plain one would refuse ZPTestBlob for its class, and the byte
  // limit would go untested.
  EXPECT_FALSE(KeyedUnarchiver::unarchiveTopLevelGraphWithData(
      archiveOf(objects, PropertyList::dictionary({{"root", PropertyList::uid(1)}})), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, NSCoderReadCorruptError);
}

}  // namespace
}  // namespace platform
