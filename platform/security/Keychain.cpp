// The keychain over SQLite, with values sealed under a per-device storage key.
#include "platform/security/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/security/DeviceAuthentication.h"

namespace platform::security {
namespace {

// Stores password items as rows of an SQLite table, with each value encrypted before it is written
// and authenticated when it is read. Each operation takes the mutex, starts a Session, and calls
// prepareLocked(), which opens the database, loads the storage key and purges items that lost
// their passcode. Adding, updating and reading a value then test the item's class against the
// device's lock state. The functions ending in Locked rely on the caller holding the mutex, and
// Session closes the database on every return path.
constexpr std::size_t kStorageKeyLength = 32;
constexpr std::size_t kSealIVLength = 12;
constexpr std::size_t kSealTagLength = 16;

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare leaves ok_ false, which turns later binds into no-ops and makes step() return
  // SQLITE_MISUSE. Callers can therefore bind without checks and test only the result of step().
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_; }
  sqlite3_stmt* get() const { return stmt_; }
  void bindText(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not live until step().
    ok_ = ok_ && sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  void bindBlob(int i, const Data& d) {
    // SQLite binds NULL when given a null pointer, whatever the length. A non-null address with
    // length 0 gives an empty blob instead, which a NOT NULL column accepts.
    static const std::uint8_t empty = 0;
    ok_ = ok_ && sqlite3_bind_blob(stmt_, i, d.empty() ? &empty : d.data(), static_cast<int>(d.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
  }
  void bindInt(int i, std::int64_t v) { ok_ = ok_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }
  void bindDouble(int i, double v) { ok_ = ok_ && sqlite3_bind_double(stmt_, i, v) == SQLITE_OK; }
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length comes from SQLite and not from a terminator, so text with embedded zero bytes
    // comes back whole. The byte count is asked for after the text call, because that call may
    // convert the value.
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  Data blob(int col) const {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become empty
    // data.
    return p != nullptr ? Data(p, p + n) : Data();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

bool needsUnlock(SecAttrAccessible a) {
  return a == kSecAttrAccessibleWhenUnlocked || a == kSecAttrAccessibleWhenUnlockedThisDeviceOnly ||
         a == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
}

bool needsFirstUnlock(SecAttrAccessible a) {
  return a == kSecAttrAccessibleAfterFirstUnlock || a == kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
}

// The flags this keychain knows, bits 0, 1 and 4, which together make 0x13. It serves both to
// reject unknown flags and to decide whether a read needs presence.
constexpr std::uint32_t kPresenceFlags =
    kSecAccessControlUserPresence | kSecAccessControlBiometryAny | kSecAccessControlDevicePasscode;

// The additional data that binds a sealed value to its item, so rows cannot be swapped.
Data itemBinding(const std::string& service, const std::string& account) {
  Data aad;
  auto put = [&](const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    // Each string is preceded by its length as four bytes, lowest first. The pair ("ab", "c")
    // gives 2,0,0,0,a,b,1,0,0,0,c, while ("a", "bc") gives 1,0,0,0,a,2,0,0,0,b,c. Without the
    // lengths both would be "abc", and a value sealed for one would open for the other. Changing
    // this format makes stored values unreadable.
    for (int i = 0; i < 4; ++i) aad.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    aad.insert(aad.end(), s.begin(), s.end());
  };
  put(service);
  put(account);
  return aad;
}

bool readWholeFile(const std::filesystem::path& path, Data& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than a key, so that an overlong file shows: a file of 40 bytes fills all 33 and
  // is refused, as is one of 31.
  Data buf(kStorageKeyLength + 1);
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kStorageKeyLength)) {
    secureWipe(buf);
    return false;
  }
  buf.resize(kStorageKeyLength);
  out = std::move(buf);
  return true;
}

// Loads the device's storage key, making it on first use. The new key is written to a private
// temporary file and linked into place, so two openers never see half a key or two keys.
bool loadOrCreateStorageKey(const std::filesystem::path& folder, Data& key) {
  const auto path = folder / "keychain.key";
  // The usual path. A missing file and one of the wrong length both fall through to creation.
  if (readWholeFile(path, key)) return true;
  Data fresh(kStorageKeyLength);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  // The temporary file is in the same folder because a hard link cannot cross file systems.
  std::string tmpl = (folder / "keychain.key.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // The key must reach the disk before it gets its final name; otherwise a crash could leave that
  // name on an incomplete key. A short write counts as failure.
  bool wrote = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() never replaces an existing file. EEXIST means that the name is already taken, for
  // instance by another opener that finished first, and its key must be kept because values may
  // already be sealed under it.
  bool linked = wrote && (::link(tmpl.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(tmpl.c_str());
  secureWipe(fresh);
  // Reads the key back instead of returning the fresh one, so an opener that lost the race adopts
  // the winner's key. If the existing file has the wrong length, this read fails too and the file
  // stays untouched.
  return linked && readWholeFile(path, key);
}

}  // namespace

bool isValidAccessibility(std::int32_t accessible) {
  // Relies on the enumerators being contiguous, from 1 to 7. A new class must extend this range,
  // and needsUnlock() or needsFirstUnlock() if a lock state restricts it.
  return accessible >= kSecAttrAccessibleWhenUnlocked && accessible <= kSecAttrAccessibleAlwaysThisDeviceOnly;
}

SecAccessControlRef SecAccessControlCreateWithFlags(std::int32_t protection, std::uint32_t flags,
                                                    ErrorOut error) {
  auto fail = [&](const char* why) {
    setError(error, Error(NSOSStatusErrorDomain, errSecParam, {{NSLocalizedDescriptionKey, why}}));
    return SecAccessControlRef();
  };
  if (!isValidAccessibility(protection)) return fail("invalid protection class");
  // Any bit outside the mask is refused: 1u << 2 is 4, and 4 & ~0x13 is still 4. An unknown demand
  // is thus reported instead of being ignored.
  if ((flags & ~kPresenceFlags) != 0) return fail("unknown access control flags");
  // Flags of 0 are accepted with any valid class, the "always" ones included.
  if ((flags & kPresenceFlags) != 0 &&
      (protection == kSecAttrAccessibleAlways || protection == kSecAttrAccessibleAlwaysThisDeviceOnly))
    return fail("user presence cannot protect an item that is always accessible");
  return std::make_shared<const SecAccessControl>(
      SecAccessControl{static_cast<SecAttrAccessible>(protection), flags});
}

Keychain& Keychain::current() { return device::Device::current().service<Keychain>(); }

Keychain::Keychain(device::Device& device)
    : device_(&device), folder_(device.root() / "Keychain"), databasePath_(folder_ / "keychain.db") {}

Keychain::Keychain(std::filesystem::path folder, DeviceAuthentication& authentication)
    : authentication_(&authentication), folder_(std::move(folder)), databasePath_(folder_ / "keychain.db") {}

Keychain::~Keychain() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  secureWipe(storageKey_);
}

DeviceAuthentication& Keychain::authentication() {
  // Looked up at use, not in the constructor: the device makes this object under its
  // services lock, so asking it for another service there would wait on that lock.
  if (authentication_ == nullptr) authentication_ = &device_->service<DeviceAuthentication>();
  return *authentication_;
}

OSStatus Keychain::openLocked() {
  // db_ is set only once the whole setup has succeeded, so a non-null handle means that the table
  // exists and the key is loaded.
  if (db_ != nullptr) return errSecSuccess;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return errSecNotAvailable;
  ::chmod(folder_.c_str(), 0700);
  if (!loadOrCreateStorageKey(folder_, storageKey_)) return errSecNotAvailable;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, and it must still be closed. Closing
    // a null handle does nothing.
    sqlite3_close_v2(db);
    return errSecNotAvailable;
  }
  // Lets a statement wait up to 5000 ms for another connection's lock before it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  const char* setup =
      "PRAGMA journal_mode=DELETE;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS genp ("
      " service TEXT NOT NULL, account TEXT NOT NULL, accessible INTEGER NOT NULL,"
      " access_flags INTEGER NOT NULL, value BLOB NOT NULL, created REAL NOT NULL,"
      " modified REAL NOT NULL, PRIMARY KEY (service, account));";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return errSecNotAvailable;
  }
  ::chmod(databasePath_.c_str(), 0600);
  db_ = db;
  return errSecSuccess;
}

void Keychain::closeLocked() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  // Resetting the handle makes the next openLocked() open the database again, and keeps the
  // destructor from closing it twice.
  db_ = nullptr;
}

OSStatus Keychain::prepareLocked() {
  if (OSStatus s = openLocked(); s != errSecSuccess) return s;
  // Items that need a passcode do not outlive it.
  if (!authentication().passcodeSet()) {
    // Runs before the caller's own statement, so while no passcode is set an operation does not
    // find such an item. A failed purge fails the whole operation.
    Statement purge(db_, "DELETE FROM genp WHERE accessible = ?1");
    purge.bindInt(1, kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly);
    if (purge.step() != SQLITE_DONE) return errSecIO;
  }
  return errSecSuccess;
}

// Applies the lock-state rules; the "always" classes match neither test and pass. After reboot()
// both groups are refused. Once the device has been unlocked and locked again, the "after first
// unlock" classes pass while the "when unlocked" ones are still refused.
OSStatus Keychain::accessAllowed(SecAttrAccessible accessible) {
  auto& auth = authentication();
  if (needsUnlock(accessible) && auth.isLocked()) return errSecInteractionNotAllowed;
  if (needsFirstUnlock(accessible) && !auth.unlockedSinceBoot()) return errSecInteractionNotAllowed;
  return errSecSuccess;
}

std::optional<Data> Keychain::seal(const Data& value, const std::string& service, const std::string& account) {
  // The layout is 12 bytes of IV, 16 of tag, then ciphertext as long as the value: 5 bytes seal to
  // 33 and an empty value to 28. open() depends on the same offsets.
  Data out(kSealIVLength + kSealTagLength + value.size());
  Data aad = itemBinding(service, account);
  // Each sealing needs a new IV, since repeating one under the same key breaks GCM's secrecy and
  // its authentication.
  if (RAND_bytes(out.data(), static_cast<int>(kSealIVLength)) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order is fixed by GCM: key and IV, then the additional data (passed with a null output),
  // then the plaintext. The tag exists only after the final call. The first failure skips the
  // remaining steps, and the context is freed either way.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, storageKey_.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (value.empty() || EVP_EncryptUpdate(ctx, out.data() + kSealIVLength + kSealTagLength, &n,
                                                value.data(), static_cast<int>(value.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + kSealIVLength + kSealTagLength + value.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagLength, out.data() + kSealIVLength) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Data> Keychain::open(const Data& sealed, const std::string& service, const std::string& account) {
  // Without this check the unsigned subtraction below would wrap to a huge length. Exactly 28
  // bytes is valid and means an empty value.
  if (sealed.size() < kSealIVLength + kSealTagLength) return std::nullopt;
  const std::size_t length = sealed.size() - kSealIVLength - kSealTagLength;
  Data out(length);
  Data aad = itemBinding(service, account);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // An empty vector's data() may be null, so the final call gets this address when there is no
  // plaintext.
  static std::uint8_t sink = 0;
  // The stored tag must be set before the final call, which is where it is compared. A different
  // key, altered bytes, or a value moved to another service or account fails there.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, storageKey_.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (length == 0 || EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data() + kSealIVLength + kSealTagLength,
                                              static_cast<int>(length)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealTagLength,
                                const_cast<std::uint8_t*>(sealed.data() + kSealIVLength)) == 1 &&
            EVP_DecryptFinal_ex(ctx, length == 0 ? &sink : out.data() + length, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // GCM yields plaintext before the tag is checked, so on failure this buffer may hold
    // unauthenticated output that must not remain.
    secureWipe(out);
    return std::nullopt;
  }
  return out;
}

OSStatus Keychain::add(const KeychainItem& item) {
  SecAttrAccessible accessible = item.accessible;
  std::uint32_t flags = 0;
  if (item.accessControl) {
    accessible = item.accessControl->protection;
    flags = item.accessControl->flags;
  }
  if (!isValidAccessibility(accessible)) return errSecParam;
  std::scoped_lock lock(mutex_);
  // Declared after the lock and before any Statement. Destruction runs in reverse, so statements
  // are finalised first, then the database closes, and the mutex is released last.
  Session session(*this);
  if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
  // Tested before the lock state, so on a locked device without a passcode this class gives
  // errSecAuthFailed, not errSecInteractionNotAllowed.
  if (accessible == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly && !authentication().passcodeSet())
    return errSecAuthFailed;
  if (OSStatus s = accessAllowed(accessible); s != errSecSuccess) return s;
  auto sealed = seal(item.value, item.service, item.account);
  if (!sealed) return errSecAllocate;
  const double now = Clock::now();
  // ?6 appears twice, so a new item starts with equal creation and modification dates.
  Statement insert(db_,
                   "INSERT INTO genp (service, account, accessible, access_flags, value, created, modified)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
  insert.bindText(1, item.service);
  insert.bindText(2, item.account);
  insert.bindInt(3, accessible);
  insert.bindInt(4, flags);
  insert.bindBlob(5, *sealed);
  insert.bindDouble(6, now);
  int rc = insert.step();
  if (rc == SQLITE_DONE) return errSecSuccess;
  // The primary key on service and account makes the insert itself the duplicate test. No earlier
  // select is needed, and two processes adding the same pair cannot both succeed.
  if (rc == SQLITE_CONSTRAINT) return errSecDuplicateItem;
  return errSecIO;
}

OSStatus Keychain::copyAttributes(const KeychainQuery& query, KeychainItemAttributes* out) {
  std::scoped_lock lock(mutex_);
  Session session(*this);
  if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
  Statement select(db_,
                   "SELECT accessible, access_flags, created, modified FROM genp"
                   " WHERE service = ?1 AND account = ?2");
  select.bindText(1, query.service);
  select.bindText(2, query.account);
  int rc = select.step();
  // The pair is the primary key, so there is at most one row, and finishing without one means that
  // the item does not exist.
  if (rc == SQLITE_DONE) return errSecItemNotFound;
  if (rc != SQLITE_ROW) return errSecIO;
  // With a null `out` the call serves as an existence check. accessAllowed() is not consulted, so
  // attributes can be read while the device is locked.
  if (out != nullptr) {
    out->service = query.service;
    out->account = query.account;
    out->accessible = static_cast<SecAttrAccessible>(sqlite3_column_int(select.get(), 0));
    out->requiresUserPresence = (sqlite3_column_int64(select.get(), 1) & kPresenceFlags) != 0;
    out->creationDate = sqlite3_column_double(select.get(), 2);
    out->modificationDate = sqlite3_column_double(select.get(), 3);
  }
  return errSecSuccess;
}

// Works in two phases. The first reads the item's class and flags, applies the lock-state rules
// and notes whether presence is needed. The second, after any prompt, fetches the sealed value and
// opens it.
OSStatus Keychain::copyData(const KeychainQuery& query, Data* out) {
  bool presence = false;
  {
    std::scoped_lock lock(mutex_);
    Session session(*this);
    if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
    Statement select(db_, "SELECT accessible, access_flags FROM genp WHERE service = ?1 AND account = ?2");
    select.bindText(1, query.service);
    select.bindText(2, query.account);
    int rc = select.step();
    if (rc == SQLITE_DONE) return errSecItemNotFound;
    if (rc != SQLITE_ROW) return errSecIO;
    auto accessible = static_cast<SecAttrAccessible>(sqlite3_column_int(select.get(), 0));
    if (OSStatus s = accessAllowed(accessible); s != errSecSuccess) return s;
    presence = (sqlite3_column_int64(select.get(), 1) & kPresenceFlags) != 0;
  }
  if (presence) {
    // The prompt is answered without the keychain's lock: a person may take their time, and
    // other threads keep using the keychain meanwhile.
    if (query.noAuthenticationUI) return errSecInteractionNotAllowed;
    auto& auth = authentication();
    // With neither a passcode nor enrolled biometrics the read fails before authenticate() is
    // called, so no prompt is recorded.
    if (!auth.canAuthenticateOwner()) return errSecAuthFailed;
    switch (auth.authenticate(query.operationPrompt.value_or(""))) {
      case AuthenticationAnswerAllow:
        break;
      case AuthenticationAnswerCancel:
        return errSecUserCanceled;
      // Covers the deny answer and any unexpected value from a responder, so only an explicit
      // allow goes on to the value.
      default:
        return errSecAuthFailed;
    }
  }
  // The first session is closed by now, so the store is opened and purged again. The item may have
  // been deleted during the prompt, which the select below reports as not found.
  std::scoped_lock lock(mutex_);
  Session session(*this);
  if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
  Statement select(db_, "SELECT value FROM genp WHERE service = ?1 AND account = ?2");
  select.bindText(1, query.service);
  select.bindText(2, query.account);
  int rc = select.step();
  if (rc == SQLITE_DONE) return errSecItemNotFound;
  if (rc != SQLITE_ROW) return errSecIO;
  Data sealed = select.blob(0);
  auto value = open(sealed, query.service, query.account);
  // Reached when the stored bytes are too short or fail authentication; `out` is then left
  // unchanged.
  if (!value) return errSecDecode;
  if (out != nullptr) {
    // The caller's old contents may be an earlier secret, and the move could release that memory
    // without clearing it.
    secureWipe(*out);
    *out = std::move(*value);
  } else {
    secureWipe(*value);
  }
  return errSecSuccess;
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainItemUpdate& changes) {
  std::optional<SecAttrAccessible> accessible = changes.accessible;
  // The access control's class wins when both are given, as in add().
  if (changes.accessControl) accessible = changes.accessControl->protection;
  if (accessible && !isValidAccessibility(*accessible)) return errSecParam;
  std::scoped_lock lock(mutex_);
  Session session(*this);
  if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
  Statement select(db_, "SELECT accessible FROM genp WHERE service = ?1 AND account = ?2");
  select.bindText(1, query.service);
  select.bindText(2, query.account);
  int rc = select.step();
  if (rc == SQLITE_DONE) return errSecItemNotFound;
  if (rc != SQLITE_ROW) return errSecIO;
  auto current = static_cast<SecAttrAccessible>(sqlite3_column_int(select.get(), 0));
  // Without a requested class the item keeps its own, and both class checks below then test the
  // same value.
  SecAttrAccessible next = accessible.value_or(current);
  if (next == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly && !authentication().passcodeSet())
    return errSecAuthFailed;
  // Both the old and the new class must be permitted. On a locked device a "when unlocked" item
  // cannot be moved to an "always" class, nor an "always" item to a "when unlocked" one.
  if (OSStatus s = accessAllowed(current); s != errSecSuccess) return s;
  if (OSStatus s = accessAllowed(next); s != errSecSuccess) return s;

  // Parameters left unbound are NULL, so COALESCE keeps the stored value or flags when the caller
  // gave none. An empty new value still replaces the old one, because its sealed form is 28 bytes.
  Statement change(db_,
                   "UPDATE genp SET accessible = ?3, value = COALESCE(?4, value), modified = ?5,"
                   " access_flags = COALESCE(?6, access_flags) WHERE service = ?1 AND account = ?2");
  change.bindText(1, query.service);
  change.bindText(2, query.account);
  change.bindInt(3, next);
  if (changes.value) {
    // Sealed with the query's service and account, which are also the row's key, so copyData() can
    // open it with the same pair.
    auto sealed = seal(*changes.value, query.service, query.account);
    if (!sealed) return errSecAllocate;
    change.bindBlob(4, *sealed);
  }
  change.bindDouble(5, Clock::now());
  // An access control with flags 0 binds 0, not NULL, and so replaces the stored flags.
  if (changes.accessControl) change.bindInt(6, changes.accessControl->flags);
  if (change.step() != SQLITE_DONE) return errSecIO;
  // Zero rows means that another connection deleted the item after the select above.
  return sqlite3_changes(db_) > 0 ? errSecSuccess : errSecItemNotFound;
}

OSStatus Keychain::remove(const KeychainQuery& query) {
  std::scoped_lock lock(mutex_);
  Session session(*this);
  if (OSStatus s = prepareLocked(); s != errSecSuccess) return s;
  Statement del(db_, "DELETE FROM genp WHERE service = ?1 AND account = ?2");
  del.bindText(1, query.service);
  del.bindText(2, query.account);
  if (del.step() != SQLITE_DONE) return errSecIO;
  // A DELETE that matches nothing also ends with SQLITE_DONE, so the row count tells the cases
  // apart. It refers to the latest completed change, here this DELETE and not the purge in
  // prepareLocked().
  return sqlite3_changes(db_) > 0 ? errSecSuccess : errSecItemNotFound;
}

std::vector<KeychainItemAttributes> Keychain::allItems() {
  std::vector<KeychainItemAttributes> items;
  std::scoped_lock lock(mutex_);
  Session session(*this);
  // A store that cannot be opened gives an empty list, the same result as a keychain without
  // items.
  if (prepareLocked() != errSecSuccess) return items;
  Statement select(db_,
                   "SELECT service, account, accessible, access_flags, created, modified FROM genp"
                   " ORDER BY service, account");
  // Only attributes are selected, so nothing is decrypted and the lock state does not matter. Any
  // result other than a row ends the loop, and the items collected so far are returned.
  while (select.step() == SQLITE_ROW) {
    KeychainItemAttributes a;
    a.service = select.text(0);
    a.account = select.text(1);
    a.accessible = static_cast<SecAttrAccessible>(sqlite3_column_int(select.get(), 2));
    a.requiresUserPresence = (sqlite3_column_int64(select.get(), 3) & kPresenceFlags) != 0;
    a.creationDate = sqlite3_column_double(select.get(), 4);
    a.modificationDate = sqlite3_column_double(select.get(), 5);
    items.push_back(std::move(a));
  }
  return items;
}

}  // namespace platform::security
