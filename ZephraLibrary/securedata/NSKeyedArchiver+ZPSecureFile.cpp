// Keyed archives stored in secure files.
#include "securedata/NSKeyedArchiver+ZPSecureFile.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchive.h"
#include "securedata/NSData+ZPSecureFile.h"

namespace zephra::NSKeyedArchiver {

// Turns an object into a keyed archive and stores it as the plaintext of a secure file, and
// reverses that on reading. Both directions use the NSData functions for file access, so their
// errors reach the caller through the same argument. The archive bytes are a readable copy of the
// object and are wiped once the write or the decoding is over.
bool archiveRootObjectToSecureFile(const platform::PropertyList& object, const std::string& path,
                                   bool atomically, platform::ErrorOut error) {
  platform::Data archive = platform::KeyedArchiver::archivedDataWithRootObject(object);
  const bool ok = NSData::writeToSecureFile(archive, path, atomically ? platform::NSDataWritingAtomic : 0u, error);
  platform::secureWipe(archive);
  return ok;
}

bool archiveRootObjectToSecureFile(const platform::PropertyList& object, const std::string& path,
                                   platform::ErrorOut error) {
  return archiveRootObjectToSecureFile(object, path, false, error);
}

}  // namespace zephra::NSKeyedArchiver

namespace zephra::NSKeyedUnarchiver {

std::optional<platform::PropertyList> unarchiveObjectWithSecureFile(const std::string& path,
                                                                    platform::ErrorOut error) {
  std::optional<platform::Data> plaintext = NSData::dataWithContentsOfSecureFile(path, 0, error);
  if (!plaintext) return std::nullopt;
  std::optional<platform::PropertyList> object;
  // Decoding can throw on bytes that are not an archive; catching everything allows the wipe to
  // run first, and the bare throw passes the same exception on.
  try {
    object = platform::KeyedUnarchiver::unarchiveObjectWithData(*plaintext);
  } catch (...) {
    platform::secureWipe(*plaintext);
    throw;
  }
  platform::secureWipe(*plaintext);
  return object;
}

}  // namespace zephra::NSKeyedUnarchiver
