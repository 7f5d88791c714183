// Keyed archives written out by hand, object table and all, the way another app's archiver
// lays them out: tests read these to show that the readers follow the standard layout and not
// only what our own archiver happens to write.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"

namespace testing_support {

// The archive whose "$objects" are `objects` and whose "$top" is `top` (the root at UID 1 by
// default).
inline platform::Data handMadeArchive(const platform::PropertyList& objects,
                                      const platform::PropertyList& top = platform::PropertyList::dictionary(
                                          {{"root", platform::PropertyList::uid(1)}})) {
  using platform::PropertyList;
  PropertyList a = PropertyList::dictionary(
      {{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}, {"$top", top}, {"$objects", objects}});
  return *platform::PropertyListSerialization::dataWithPropertyList(a, platform::PropertyListBinaryFormat_v1_0);
}

// A class entry: its name, then its superclasses, ending in NSObject.
inline platform::PropertyList archiveClass(const std::string& name,
                                           std::initializer_list<const char*> superclasses = {}) {
  using platform::PropertyList;
  PropertyList::Array chain{PropertyList(name)};
  for (const char* c : superclasses) chain.emplace_back(c);
  chain.emplace_back("NSObject");
  return PropertyList::dictionary({{"$classname", name}, {"$classes", PropertyList(std::move(chain))}});
}

}  // namespace testing_support
