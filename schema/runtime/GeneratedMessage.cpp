// The generic message engine: every operation of every generated message, driven by the
// message's field table.
#include "schema/runtime/GeneratedMessage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Format.h"

namespace zephra {

namespace {

using Access = MessageAccess;
using ExtensionList = std::vector<ExtendableMessage::Extension>;
using Out = CodedOutputStream;

// Presence bits are 32-bit words at the very start of the field storage: bit >> 5 picks the word
// and bit & 31 the place in it, so bit 37 is bit 5 of word 1. `base` must be the start of that
// storage, not the address of a field.
bool testBit(const void* base, int bit) {
  return (static_cast<const std::uint32_t*>(base)[bit >> 5] >> (bit & 31)) & 1u;
}
void setBit(void* base, int bit) { static_cast<std::uint32_t*>(base)[bit >> 5] |= 1u << (bit & 31); }

// T must be the type the message really declares at f.offset. Nothing checks it here, so a field
// whose kind does not match its member would be read as the wrong type.
template <class T>
T& slot(void* base, const FieldInfo& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + f.offset);
}
template <class T>
const T& slot(const void* base, const FieldInfo& f) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + f.offset);
}
void* rawSlot(void* base, const FieldInfo& f) { return static_cast<char*>(base) + f.offset; }
const void* rawSlot(const void* base, const FieldInfo& f) { return static_cast<const char*>(base) + f.offset; }

bool repeated(const FieldInfo& f) { return f.label == FieldLabel::Repeated; }

// Half-open: with a range of 100 to 200, 199 is inside and 200 is not. Sizing and both writers
// must apply this same test, or a remembered size would disagree with the bytes written.
bool inExtensionRange(const MessageTable& t, std::int32_t number) {
  return number >= t.extensionStart && number < t.extensionEnd;
}

// Each byte is mixed in before the multiplication, so the order of the bytes counts. For n of 0
// the starting value comes back and `p` is not read.
std::size_t hashBytes(const void* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

// The whole tag is matched, field number and wire type together. A known number that arrives with
// another wire type is therefore not found, and the parser treats it as an extension or an unknown
// field.
const FieldInfo* findField(const MessageTable& t, std::uint32_t tag) {
  // Tags below 128 are those of field numbers 1 to 15 and are looked up directly, a negative index
  // meaning no such field. Number 16 as a varint has tag 16 << 3 = 128 and takes the scan below.
  if (tag < 128) {
    const int i = t.fastIndex[tag];
    return i < 0 ? nullptr : &t.fields[i];
  }
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    if (t.fields[i].tag == tag) return &t.fields[i];
  }
  return nullptr;
}

// The prefix grows with the length: 0 bytes take 1, 127 take 128, and 300 take 302 because 300
// needs a two-byte varint.
std::size_t lengthDelimitedSize(std::size_t n) { return Out::varintSize32(static_cast<std::uint32_t>(n)) + n; }

// The value kinds below call these for embedded messages, and these call the kinds for their
// fields, so the recursion needs them declared ahead.
void mergeFromStreamImpl(GeneratedMessage& msg, CodedInputStream& in, const ExtensionRegistry& registry);
bool isInitializedImpl(const GeneratedMessage& m, bool extensionsChecked);
class ReverseWriter;
std::uint8_t* writeImpl(const GeneratedMessage& m, std::uint8_t* p, ReverseWriter& w);
void mergeImpl(GeneratedMessage& target, const GeneratedMessage& other);
bool equalImpl(const GeneratedMessage& a, const GeneratedMessage& b);
std::size_t hashImpl(const GeneratedMessage& m);
void describeImpl(const GeneratedMessage& m, std::string& out, const std::string& indent);

void readEmbedded(CodedInputStream& in, const ExtensionRegistry& registry, GeneratedMessage& target) {
  // The length has been checked against the current limit when this returns, so the limit pushed
  // below cannot reach past the enclosing message.
  const std::size_t length = in.readLength();
  in.enterRecursion();
  const auto* old = in.pushLimit(length);
  mergeFromStreamImpl(target, in, registry);
  // The parse also stops at an end-group tag. Requiring 0 as the last tag proves that the value
  // was read right up to its limit; otherwise the rest of its bytes would be taken for fields of
  // the enclosing message.
  in.checkLastTagWas(0);
  in.popLimit(old);
  in.leaveRecursion();
}

void describeLine(std::string& out, const std::string& indent, const char* name, const std::string& value) {
  out += indent;
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

void describeMessage(std::string& out, const std::string& indent, const char* name, const GeneratedMessage& v) {
  out += indent;
  out += name;
  out += " {\n";
  // Each level of nesting adds two spaces, and the closing brace goes back to the indent of the
  // name.
  describeImpl(v, out, indent + "  ");
  out += indent;
  out += "}\n";
}

// The pointer test settles a shared value and the case of two nulls at once. A null equals just
// another null here, not an empty message.
bool equalMessages(const GeneratedMessage* a, const GeneratedMessage* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return equalImpl(*a, *b);
}

// ---- writing ----------------------------------------------------------------------------------
// A message is written from its end towards its start: once a length-delimited value is
// written its length is known, so a tree whose size is not known yet needs no sizing pass
// first, and every embedded message's size is remembered on the way. Such a first write goes
// into a per-thread buffer that grows towards its start and is then copied out; the buffer is
// wiped afterwards, since a policy may carry secrets. A message whose size is known (and so
// are those of the messages inside it) is written front to back straight into its result.

// The per-thread buffer. One that grew past `kKept` is given back after each use.
struct WriteBuffer {
  static constexpr std::size_t kKept = 1u << 20;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};
// With one buffer for each thread, two writers alive in the same thread would start at the same
// end and overwrite each other. Embedded messages are therefore written through the writer of the
// outermost one.
thread_local WriteBuffer tWriteBuffer;

// The buffer is split in two: [begin_, position) is free and [position, end_) holds what has been
// written. Writing moves the position down towards begin_, and when the free part is too small the
// written part moves to the end of a larger buffer.
class ReverseWriter {
 public:
  // A varint carries seven bits in each byte, so 64 bits need ten bytes, the last of which holds a
  // single bit.
  static constexpr std::size_t kMaxVarint = 10;

  // Into the per-thread buffer.
  ReverseWriter() { useBuffer(); }
  ~ReverseWriter();
  ReverseWriter(const ReverseWriter&) = delete;
  ReverseWriter& operator=(const ReverseWriter&) = delete;

  // The writing functions carry the position in a register: each takes the position in front
  // of which it writes and returns the position in front of what it wrote. The writer itself
  // is touched only to make room, and learns the final position from `settle`.
  std::uint8_t* start() const { return p_; }
  // Until this is called, p_ stands where the construction or the last growth left it. Without the
  // call, result() would copy too little and the destructor would wipe too little.
  void settle(std::uint8_t* p) { p_ = p; }

  // Bytes written so far, when the position is `p`; a mark taken before a value gives its
  // length afterwards.
  std::size_t written(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }

  // Makes room for at least `n` more bytes in front of `p` and returns where to go on
  // writing; the put functions then write unchecked.
  std::uint8_t* room(std::uint8_t* p, std::size_t n) {
    // Growing frees the old buffer, so the caller must go on with the returned position and drop
    // the one it passed. Marks survive because they are counts from the end, not pointers.
    return static_cast<std::size_t>(p - begin_) < n ? grow(p, n) : p;
  }

  // The bytes written into the per-thread buffer, as a new buffer.
  platform::Data result() const { return platform::Data(p_, end_); }

 private:
  // Starts with nothing written, at the far end. While the thread has no buffer the capacity is 0
  // and the pointers are null, so the first request for room allocates one.
  void useBuffer() {
    buffer_ = &tWriteBuffer;
    begin_ = buffer_->bytes.get();
    p_ = end_ = begin_ + buffer_->capacity;
  }
  [[gnu::noinline]] std::uint8_t* grow(std::uint8_t* p, std::size_t n);

  WriteBuffer* buffer_ = nullptr;
  std::uint8_t* begin_ = nullptr;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

// Wipes just the written part; blocks left behind by growth were wiped when they were left. The
// wipe must come before a large buffer is released, since its bytes are out of reach afterwards.
ReverseWriter::~ReverseWriter() {
  const auto used = static_cast<std::size_t>(end_ - p_);
  if (used != 0) std::memset(p_, 0, used);
  if (buffer_->capacity > WriteBuffer::kKept) {
    buffer_->bytes.reset();
    // The capacity must drop together with the buffer, because the next writer works out its end
    // from it.
    buffer_->capacity = 0;
  }
}

std::uint8_t* ReverseWriter::grow(std::uint8_t* p, std::size_t n) {
  // The position travels outside the writer, so it has to be stored first; the old p_ would miss
  // what was written since the last growth.
  p_ = p;
  const auto used = static_cast<std::size_t>(end_ - p_);
  // Doubling keeps repeated growth cheap, and used + n covers a single large value. An empty
  // buffer asked for 20 bytes becomes 4096; a full one of 4096 asked for 10000 becomes max(8192,
  // 14096) = 14096.
  const std::size_t capacity = std::max<std::size_t>({buffer_->capacity * 2, used + n, 4096});
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
  std::uint8_t* end = bigger.get() + capacity;
  // The written bytes are placed against the new end, so the whole gain in space lies in front of
  // them. With nothing written there may be no old buffer at all, and the copy is skipped.
  if (used != 0) {
    std::memcpy(end - used, p_, used);
    // The old block is wiped while it is still owned; the assignment below frees it.
    std::memset(p_, 0, used);
  }
  buffer_->bytes = std::move(bigger);
  buffer_->capacity = capacity;
  begin_ = buffer_->bytes.get();
  end_ = end;
  p_ = end - used;
  return p_;
}

// The unchecked puts, each in front of `p`, returning the position in front of what it wrote.
[[gnu::always_inline]] inline std::uint8_t* putVarint(std::uint8_t* p, std::uint64_t v) {
  // Small tags, lengths and numbers fit in one byte and need no size computation.
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  // A varint is stored low group first, so it cannot simply be put down byte by byte from the end.
  // The position steps back by the exact size and the bytes go forwards into the gap: 300 steps
  // back 2 and writes AC 02.
  p -= Out::varintSize64(v);
  Out::writeVarint64(p, v);
  return p;
}

// Copies n bytes as the first and the last Word of the range, which meet or overlap in the middle.
// n must lie between one and two Word sizes: fewer would reach outside the range, more would leave
// a hole. For n = 11 and an 8-byte Word, the two copies cover bytes 0 to 7 and 3 to 10.
template <class Word>
void copyOverlapping(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  Word a, b;
  std::memcpy(&a, from, sizeof(Word));
  std::memcpy(&b, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &a, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &b, sizeof(Word));
}

// Plain carriers that let copyOverlapping move 16 or 32 bytes as one unit.
struct Bytes16 {
  std::uint64_t word[2];
};
struct Bytes32 {
  std::uint64_t word[4];
};

// Short values, the common case, are copied without a call, as two overlapping words.
[[gnu::always_inline]] inline void copyBytes(std::uint8_t* p, const void* d, std::size_t n) {
  const auto* from = static_cast<const std::uint8_t*>(d);
  // Each branch below serves lengths from one to two of its words, which is what copyOverlapping
  // needs. The widest word has 32 bytes, so 64 is the longest value it can cover.
  if (n > 64) {
    std::memcpy(p, from, n);
  } else if (n >= 32) {
    copyOverlapping<Bytes32>(p, from, n);
  } else if (n >= 16) {
    copyOverlapping<Bytes16>(p, from, n);
  } else if (n >= 8) {
    copyOverlapping<std::uint64_t>(p, from, n);
  } else if (n >= 4) {
    copyOverlapping<std::uint32_t>(p, from, n);
  } else {
    // At most three bytes remain here. For an empty value the loop does nothing, so its data
    // pointer is not touched.
    for (std::size_t i = 0; i < n; ++i) p[i] = from[i];
  }
}

// The caller must already have made room for n bytes in front of `p`.
[[gnu::always_inline]] inline std::uint8_t* putBytes(std::uint8_t* p, const void* d, std::size_t n) {
  p -= n;
  copyBytes(p, d, n);
  return p;
}

// The forward writes, for the remembered-size form, each returning the position after what it
// wrote.
[[gnu::always_inline]] inline std::uint8_t* addVarint(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *p = static_cast<std::uint8_t>(v);
    return p + 1;
  }
  return Out::writeVarint64(p, v);
}

[[gnu::always_inline]] inline std::uint8_t* addBytes(std::uint8_t* p, const void* d, std::size_t n) {
  copyBytes(p, d, n);
  return p + n;
}

// The room left in the result of the remembered-size form.
struct KnownEnd {
  // One past the last byte of the whole result, not of the message being written; embedded
  // messages receive the same end.
  std::uint8_t* end;
};
// Signals that a remembered size disagrees with what the fields now take up. This is an error of
// the program rather than of its input, hence a logic_error and not a parse failure.
[[noreturn]] void throwSizeMismatch() { throw std::logic_error("a message wrote another size than it has"); }
std::uint8_t* writeKnownImpl(const GeneratedMessage& m, std::uint8_t* p, KnownEnd end);

// A message value in the remembered-size form: its tag, its size, itself.
std::uint8_t* addMessage(std::uint8_t* p, KnownEnd end, std::uint32_t tag, const GeneratedMessage* v) {
  // A field can be present without a value. It then goes out as an empty message: the tag and a
  // length of 0.
  std::size_t size = 0;
  if (v != nullptr) {
    // The size is normally remembered already, because sizing or writing the enclosing message
    // asked for it. A negative memo means it is not known, and serializedSize then computes it.
    const std::int32_t known = Access::memoizedSize(*v).load(std::memory_order_relaxed);
    size = static_cast<std::size_t>(known >= 0 ? known : v->serializedSize());
  }
  // The value must fit in what is left; the exact test is needed only close to the end.
  const auto left = static_cast<std::size_t>(end.end - p);
  // Tag and length take at most 20 bytes together, so the first comparison alone passes nearly
  // every value. Close to the end the exact need decides: with 7 bytes left, a one-byte tag and a
  // size of 5, 7 < 25 leads to the second test, where 1 + 1 + 5 = 7 still fits.
  if (left < size + 2 * ReverseWriter::kMaxVarint && left < Out::varintSize32(tag) + lengthDelimitedSize(size)) {
    throwSizeMismatch();
  }
  p = addVarint(addVarint(p, tag), static_cast<std::uint32_t>(size));
  if (v == nullptr) return p;
  std::uint8_t* after = writeKnownImpl(*v, p, end);
  // The length is already in front of the value, so a value of another size would make the output
  // unreadable from here on.
  if (after != p + size) throwSizeMismatch();
  return after;
}

// The length and tag in front of a length-delimited value whose writing began at `mark`.
std::uint8_t* putDelimitedHead(std::uint8_t* p, ReverseWriter& w, std::size_t mark, std::uint32_t tag) {
  // What was written since the mark is the value's length. Being a difference of counts, it holds
  // even if the buffer was replaced in between.
  const auto length = static_cast<std::uint32_t>(w.written(p) - mark);
  p = w.room(p, 2 * ReverseWriter::kMaxVarint);
  // Working backwards, the length goes down first and the tag in front of it, so a reader meets
  // the tag, then the length, then the value.
  return putVarint(putVarint(p, length), tag);
}

// ---- values -----------------------------------------------------------------------------------
// How one value of each field type is sized, written, read, hashed and described. A value that
// parsing refuses (an enumeration outside its range) goes to the unknown fields and `read`
// answers false.

struct Int32Value {
  using T = std::int32_t;
  // Tells Singular::read whether it may read straight into the field or must go through a local
  // that can be thrown away.
  static constexpr bool kMayRefuse = false;
  // A negative value is sign-extended to ten bytes.
  static std::uint64_t wire(T v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
  static std::size_t size(T v) { return Out::varintSize64(wire(v)); }
  // An upper bound used to make room in one request, without working out the exact size first.
  // Asking for too much costs nothing in the output, as the position moves just by what is put.
  static std::size_t maxSize(T) { return ReverseWriter::kMaxVarint; }
  static std::uint8_t* put(std::uint8_t* p, T v) { return putVarint(p, wire(v)); }
  static std::uint8_t* add(std::uint8_t* p, T v) { return addVarint(p, wire(v)); }
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    // All 64 bits are consumed and the low 32 kept, so -1 is read back whether it was sent in ten
    // bytes or in five.
    v = static_cast<T>(in.readRawVarint64());
    return true;
  }
  static std::size_t hash(T v) { return static_cast<std::size_t>(static_cast<std::int64_t>(v)); }
  static std::string text(T v) { return std::to_string(v); }
};

// Shares the bound, hash and text of Int32Value but has its own size, put and add. These three
// must use the same 32-bit form, or lengths would not match the bytes.
struct EnumValue : Int32Value {
  static constexpr bool kMayRefuse = true;
  // Set through a setter, an enumeration goes out as a 32-bit varint: -1 is five bytes.
  static std::size_t size(T v) { return Out::varintSize32(static_cast<std::uint32_t>(v)); }
  static std::uint8_t* put(std::uint8_t* p, T v) { return putVarint(p, static_cast<std::uint32_t>(v)); }
  static std::uint8_t* add(std::uint8_t* p, T v) { return addVarint(p, static_cast<std::uint32_t>(v)); }
  static bool read(CodedInputStream& in, GeneratedMessage& msg, const FieldInfo& f, T& v) {
    v = static_cast<T>(in.readRawVarint64());
    // One unsigned comparison tests both ends of the range. With a range of 1 to 5, the value 3
    // gives 2 <= 4 and is accepted, while 0 wraps round to 4294967295 and is refused.
    const auto offset = static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(f.enumMin);
    if (offset <= static_cast<std::uint32_t>(f.enumMax) - static_cast<std::uint32_t>(f.enumMin)) return true;
    // Out of range: kept, sign-extended, so that it is written back.
    Access::unknown(msg).addVarint(f.number, Int32Value::wire(v));
    // The bytes have been consumed and the value is filed under the same field number, so parsing
    // can go on with the next tag.
    return false;
  }
};

struct Int64Value {
  using T = std::int64_t;
  static constexpr bool kMayRefuse = false;
  // The sign bit is the top bit of the unsigned form, so a negative number takes the full ten
  // bytes.
  static std::size_t size(T v) { return Out::varintSize64(static_cast<std::uint64_t>(v)); }
  static std::size_t maxSize(T) { return ReverseWriter::kMaxVarint; }
  static std::uint8_t* put(std::uint8_t* p, T v) { return putVarint(p, static_cast<std::uint64_t>(v)); }
  static std::uint8_t* add(std::uint8_t* p, T v) { return addVarint(p, static_cast<std::uint64_t>(v)); }
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    v = static_cast<T>(in.readRawVarint64());
    return true;
  }
  static std::size_t hash(T v) { return static_cast<std::size_t>(v); }
  static std::string text(T v) { return std::to_string(v); }
};

struct UInt64Value {
  using T = std::uint64_t;
  static constexpr bool kMayRefuse = false;
  static std::size_t size(T v) { return Out::varintSize64(v); }
  static std::size_t maxSize(T) { return ReverseWriter::kMaxVarint; }
  static std::uint8_t* put(std::uint8_t* p, T v) { return putVarint(p, v); }
  static std::uint8_t* add(std::uint8_t* p, T v) { return addVarint(p, v); }
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    v = in.readRawVarint64();
    return true;
  }
  static std::size_t hash(T v) { return static_cast<std::size_t>(v); }
  static std::string text(T v) { return std::to_string(v); }
};

struct BoolValue {
  using T = bool;
  static constexpr bool kMayRefuse = false;
  // One byte is enough because the writers below put out 0 or 1, both single-byte varints.
  static std::size_t size(T) { return 1; }
  static std::size_t maxSize(T) { return 1; }
  static std::uint8_t* put(std::uint8_t* p, T v) {
    *--p = v ? 1 : 0;
    return p;
  }
  static std::uint8_t* add(std::uint8_t* p, T v) {
    *p = v ? 1 : 0;
    return p + 1;
  }
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    // A varint other than 0 counts as true whatever its length, and is written back as a single 1.
    v = in.readRawVarint64() != 0;
    return true;
  }
  static std::size_t hash(T v) { return v ? 1 : 0; }
  static std::string text(T v) { return v ? "1" : "0"; }
};

// Strings and bytes: a length, then the bytes.
template <class Container>
struct DelimitedValue {
  using T = Container;
  static constexpr bool kMayRefuse = false;
  static std::size_t size(const T& v) { return lengthDelimitedSize(v.size()); }
  static std::size_t maxSize(const T& v) { return v.size() + ReverseWriter::kMaxVarint; }
  static std::uint8_t* put(std::uint8_t* p, const T& v) {
    // Backwards, the bytes go down first and the length in front of them. The forward form below
    // does the same in the opposite order and gives the same bytes.
    return putVarint(putBytes(p, v.data(), v.size()), static_cast<std::uint32_t>(v.size()));
  }
  static std::uint8_t* add(std::uint8_t* p, const T& v) {
    return addBytes(addVarint(p, static_cast<std::uint32_t>(v.size())), v.data(), v.size());
  }
  static std::size_t hash(const T& v) { return hashBytes(v.data(), v.size()); }
};

struct StringValue : DelimitedValue<std::string> {
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    in.readString(v);
    return true;
  }
  static const std::string& text(const T& v) { return v; }
};

struct BytesValue : DelimitedValue<platform::Data> {
  static bool read(CodedInputStream& in, GeneratedMessage&, const FieldInfo&, T& v) {
    in.readBytes(v);
    return true;
  }
  static std::string text(const T& v) { return platform::dataDescription(v); }
};

// ---- kinds ------------------------------------------------------------------------------------
// A kind is a field type together with its label (singular or repeated): the table of the
// operations the engine runs on every field. Each rule of a kind is written once, here, and
// every operation reaches a field through its kind's entry.

struct FieldKind {
  // The bytes the field takes with its tags, 0 when it is absent or empty. Asking for it also
  // remembers the sizes of embedded messages.
  std::size_t (*size)(const void* base, const FieldInfo& f);
  // `base` is the field storage of `msg`. The message is passed as well because a refused value
  // goes to its unknown fields.
  void (*read)(GeneratedMessage& msg, void* base, const FieldInfo& f, CodedInputStream& in,
               const ExtensionRegistry& registry, ElementCursor& cursor);
  void (*merge)(GeneratedMessage& target, void* base, const void* other, const FieldInfo& f);
  bool (*equal)(const void* a, const void* b, const FieldInfo& f);
  // Takes the running hash and returns the new one. An absent or empty field returns it unchanged.
  std::size_t (*hash)(std::size_t h, const void* base, const FieldInfo& f);
  void (*describe)(std::string& out, const std::string& indent, const void* base, const FieldInfo& f);
};

template <class V>
struct Singular {
  using T = typename V::T;
  static std::size_t size(const void* base, const FieldInfo& f) {
    // The presence bit decides, not the value: a field set to 0 is still written, and whatever an
    // absent field's slot holds is ignored. The other operations here follow the same rule.
    if (!testBit(base, f.hasBit)) return 0;
    return Out::varintSize32(f.tag) + V::size(slot<T>(base, f));
  }
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, ReverseWriter& w) {
    if (!testBit(base, f.hasBit)) return p;
    const T& v = slot<T>(base, f);
    // Room for the value and its tag is asked for together, so both puts can write without a
    // check.
    p = w.room(p, V::maxSize(v) + ReverseWriter::kMaxVarint);
    // The inner put runs first, which leaves the tag in front of the value.
    return putVarint(V::put(p, v), f.tag);
  }
  static std::uint8_t* writeKnown(const void* base, const FieldInfo& f, std::uint8_t* p, KnownEnd) {
    if (!testBit(base, f.hasBit)) return p;
    return V::add(addVarint(p, f.tag), slot<T>(base, f));
  }
  static void read(GeneratedMessage& msg, void* base, const FieldInfo& f, CodedInputStream& in,
                   const ExtensionRegistry&, ElementCursor&) {
    // The last occurrence wins; a refused value leaves the field as it was.
    if constexpr (V::kMayRefuse) {
      T v;
      if (!V::read(in, msg, f, v)) return;
      slot<T>(base, f) = std::move(v);
    } else {
      // Reading in place lets a string or byte buffer be filled without a temporary.
      V::read(in, msg, f, slot<T>(base, f));
    }
    // Set after the read, so a value that fails to parse does not make an absent field present.
    setBit(base, f.hasBit);
  }
  static void merge(GeneratedMessage&, void* base, const void* other, const FieldInfo& f) {
    if (!testBit(other, f.hasBit)) return;
    // A field present in the other message overwrites this one even when it holds 0 or an empty
    // string; an absent one changes nothing.
    slot<T>(base, f) = slot<T>(other, f);
    setBit(base, f.hasBit);
  }
  static bool equal(const void* a, const void* b, const FieldInfo& f) {
    const bool has = testBit(a, f.hasBit);
    if (has != testBit(b, f.hasBit)) return false;
    // Values count just when both sides have the field, so two absent fields are equal whatever
    // their slots hold.
    return !has || slot<T>(a, f) == slot<T>(b, f);
  }
  static std::size_t hash(std::size_t h, const void* base, const FieldInfo& f) {
    return testBit(base, f.hasBit) ? h * 31 + V::hash(slot<T>(base, f)) : h;
  }
  static void describe(std::string& out, const std::string& indent, const void* base, const FieldInfo& f) {
    if (testBit(base, f.hasBit)) describeLine(out, indent, f.name, V::text(slot<T>(base, f)));
  }
};

template <class V>
struct Repeated {
  using T = typename V::T;
  using List = std::vector<T>;
  static std::size_t size(const void* base, const FieldInfo& f) {
    const List& list = slot<List>(base, f);
    // Each element carries its own tag; the list is not packed. The values 1 and 300 under a
    // one-byte tag take 2 * 1 + 1 + 2 = 5 bytes.
    std::size_t n = list.size() * Out::varintSize32(f.tag);
    for (const T& v : list) n += V::size(v);
    return n;
  }
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, ReverseWriter& w) {
    const List& list = slot<List>(base, f);
    // The elements are visited from the last to the first, so they end up in list order in the
    // output.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      p = w.room(p, V::maxSize(*it) + ReverseWriter::kMaxVarint);
      p = putVarint(V::put(p, *it), f.tag);
    }
    return p;
  }
  static std::uint8_t* writeKnown(const void* base, const FieldInfo& f, std::uint8_t* p, KnownEnd) {
    for (const T& v : slot<List>(base, f)) p = V::add(addVarint(p, f.tag), v);
    return p;
  }
  static void read(GeneratedMessage& msg, void* base, const FieldInfo& f, CodedInputStream& in,
                   const ExtensionRegistry&, ElementCursor&) {
    T v;
    // A refused enumeration is not appended. It is kept among the unknown fields, so the list may
    // be shorter than the number of elements received.
    if (V::read(in, msg, f, v)) slot<List>(base, f).push_back(std::move(v));
  }
  static void merge(GeneratedMessage&, void* base, const void* other, const FieldInfo& f) {
    const List& src = slot<List>(other, f);
    if (src.empty()) return;
    List& dst = slot<List>(base, f);
    // Merging adds the other list behind this one; elements are neither replaced nor compared for
    // duplicates.
    dst.insert(dst.end(), src.begin(), src.end());
  }
  static bool equal(const void* a, const void* b, const FieldInfo& f) { return slot<List>(a, f) == slot<List>(b, f); }
  static std::size_t hash(std::size_t h, const void* base, const FieldInfo& f) {
    // Multiplying at each step makes the order count, in line with equality, which compares the
    // lists element by element.
    for (const T& v : slot<List>(base, f)) h = h * 31 + V::hash(v);
    return h;
  }
  static void describe(std::string& out, const std::string& indent, const void* base, const FieldInfo& f) {
    for (const T& v : slot<List>(base, f)) describeLine(out, indent, f.name, V::text(v));
  }
};

// Asks for the first two cache lines of a message: its header and the start of its fields.
void prefetchMessage(const GeneratedMessage* m) {
  __builtin_prefetch(m);
  __builtin_prefetch(reinterpret_cast<const char*>(m) + 64);
}

// Message fields hold typed shared pointers that the engine reaches through the field's ops.
struct SingularMessage {
  // May answer null for a field whose presence bit is set. The operations treat that as an empty
  // message: size 0 when sizing and writing, 0 in the hash, and the default instance in a
  // description.
  static const GeneratedMessage* get(const void* base, const FieldInfo& f) { return f.ops->get(rawSlot(base, f)); }
  static std::size_t size(const void* base, const FieldInfo& f) {
    if (!testBit(base, f.hasBit)) return 0;
    const GeneratedMessage* v = get(base, f);
    // Asking the embedded message also makes it remember its size. That is what lets a later
    // forward write put the length down before the value.
    return Out::varintSize32(f.tag) + lengthDelimitedSize(v ? static_cast<std::size_t>(v->serializedSize()) : 0);
  }
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, ReverseWriter& w) {
    if (!testBit(base, f.hasBit)) return p;
    // Taken before the value is written, so that putDelimitedHead can tell the value's length from
    // the difference.
    const std::size_t mark = w.written(p);
    if (const GeneratedMessage* v = get(base, f)) p = writeImpl(*v, p, w);
    return putDelimitedHead(p, w, mark, f.tag);
  }
  static std::uint8_t* writeKnown(const void* base, const FieldInfo& f, std::uint8_t* p, KnownEnd end) {
    if (!testBit(base, f.hasBit)) return p;
    return addMessage(p, end, f.tag, get(base, f));
  }
  static void read(GeneratedMessage&, void* base, const FieldInfo& f, CodedInputStream& in,
                   const ExtensionRegistry& registry, ElementCursor&) {
    const MessageTable& sub = f.ops->table();
    std::shared_ptr<GeneratedMessage> target;
    if (testBit(base, f.hasBit)) {
      // A second occurrence merges into the first.
      const GeneratedMessage* current = get(base, f);
      // The present value is shared and may be held by other messages, so the second occurrence is
      // merged into a copy. The default instance has nothing worth copying and is replaced by a
      // new message below.
      if (current != nullptr && current != sub.defaultInstance().get()) target = sub.copy(*current);
    }
    if (!target) target = sub.create();
    // The value is read to its end before it is attached, so a failure leaves the field with what
    // it had.
    readEmbedded(in, registry, *target);
    f.ops->set(rawSlot(base, f), std::move(target));
    setBit(base, f.hasBit);
  }
  // Defined further down, after the function that it shares with the builders' field merge.
  static void merge(GeneratedMessage& target, void* base, const void* other, const FieldInfo& f);
  static bool equal(const void* a, const void* b, const FieldInfo& f) {
    const bool has = testBit(a, f.hasBit);
    if (has != testBit(b, f.hasBit)) return false;
    return !has || equalMessages(get(a, f), get(b, f));
  }
  static std::size_t hash(std::size_t h, const void* base, const FieldInfo& f) {
    if (!testBit(base, f.hasBit)) return h;
    const GeneratedMessage* v = get(base, f);
    return h * 31 + (v ? hashImpl(*v) : 0);
  }
  static void describe(std::string& out, const std::string& indent, const void* base, const FieldInfo& f) {
    if (!testBit(base, f.hasBit)) return;
    const GeneratedMessage* v = get(base, f);
    // A present field without a value is described with the fields of its type's default instance.
    describeMessage(out, indent, f.name, v ? *v : *f.ops->table().defaultInstance());
  }
};

struct RepeatedMessage {
  static std::size_t size(const void* base, const FieldInfo& f) {
    const void* s = rawSlot(base, f);
    const std::size_t count = f.ops->count(s);
    std::size_t n = count * Out::varintSize32(f.tag);
    // Each element remembers its own size here, ready for a forward write. Elements are used
    // without a null test here, in the hash and in the description, so the list must not hold
    // null.
    for (std::size_t k = 0; k < count; ++k) n += lengthDelimitedSize(static_cast<std::size_t>(f.ops->at(s, k)->serializedSize()));
    return n;
  }
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, ReverseWriter& w) {
    const void* s = rawSlot(base, f);
    // The elements are visited last first, which the hardware's prefetching follows poorly
    // when a parsed message is written long after it was read: they are fetched in batches,
    // with one call for each batch rather than one for each element, and each is asked for
    // a few elements ahead of its turn.
    constexpr std::size_t kBatch = 32;
    constexpr std::size_t kAhead = 6;
    const GeneratedMessage* batch[kBatch];
    for (std::size_t end = f.ops->count(s); end > 0;) {
      // Batches are taken from the end of the list. A list of 70 is written as [38, 70), then [6,
      // 38), then [0, 6), the last batch being the short one.
      const std::size_t begin = end > kBatch ? end - kBatch : 0;
      const std::size_t n = end - begin;
      f.ops->gather(s, begin, n, batch);
      // The first elements to be written have nobody ahead to ask for them, so the last six of the
      // batch are requested here: 31 down to 26 in a full batch.
      for (std::size_t k = n; k-- > 0 && k + kAhead >= n;) prefetchMessage(batch[k]);
      for (std::size_t k = n; k-- > 0;) {
        // From here each element asks for the one six places further on in writing order; element
        // 31 asks for 25.
        if (k >= kAhead) prefetchMessage(batch[k - kAhead]);
        const std::size_t mark = w.written(p);
        p = writeImpl(*batch[k], p, w);
        p = putDelimitedHead(p, w, mark, f.tag);
      }
      end = begin;
    }
    return p;
  }
  static std::uint8_t* writeKnown(const void* base, const FieldInfo& f, std::uint8_t* p, KnownEnd end) {
    const void* s = rawSlot(base, f);
    constexpr std::size_t kBatch = 32;
    constexpr std::size_t kAhead = 6;
    const GeneratedMessage* batch[kBatch];
    const std::size_t count = f.ops->count(s);
    for (std::size_t begin = 0; begin < count; begin += kBatch) {
      const std::size_t n = std::min(kBatch, count - begin);
      f.ops->gather(s, begin, n, batch);
      for (std::size_t k = 0; k < n; ++k) {
        // The forward form looks six places up instead of down: element 0 asks for element 6, and
        // the last six of a batch ask for nothing.
        if (k + kAhead < n) prefetchMessage(batch[k + kAhead]);
        p = addMessage(p, end, f.tag, batch[k]);
      }
    }
    return p;
  }
  static void read(GeneratedMessage&, void* base, const FieldInfo& f, CodedInputStream& in,
                   const ExtensionRegistry& registry, ElementCursor& cursor) {
    void* s = rawSlot(base, f);
    // A new block is as large as the run of elements that starts here.
    if (cursor.needsBlock(s)) cursor.wanted = in.countRecordsTagged(f.tag, kElementBlockLargest);
    // The element joins the list before it is read. A failed parse thus leaves a partial element
    // behind, which is why the parsing entry points work on a message that they drop on failure.
    readEmbedded(in, registry, *f.ops->addNew(s, cursor));
  }
  // Appends to the end, as for plain values; elements at the same index are not merged with each
  // other.
  static void merge(GeneratedMessage&, void* base, const void* other, const FieldInfo& f) {
    f.ops->append(rawSlot(base, f), rawSlot(other, f));
  }
  static bool equal(const void* a, const void* b, const FieldInfo& f) {
    const void* sa = rawSlot(a, f);
    const void* sb = rawSlot(b, f);
    const std::size_t n = f.ops->count(sa);
    // Comparing the counts first also keeps the index within both lists below.
    if (n != f.ops->count(sb)) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!equalMessages(f.ops->at(sa, k), f.ops->at(sb, k))) return false;
    }
    return true;
  }
  static std::size_t hash(std::size_t h, const void* base, const FieldInfo& f) {
    const void* s = rawSlot(base, f);
    const std::size_t n = f.ops->count(s);
    for (std::size_t k = 0; k < n; ++k) h = h * 31 + hashImpl(*f.ops->at(s, k));
    return h;
  }
  static void describe(std::string& out, const std::string& indent, const void* base, const FieldInfo& f) {
    const void* s = rawSlot(base, f);
    const std::size_t n = f.ops->count(s);
    for (std::size_t k = 0; k < n; ++k) describeMessage(out, indent, f.name, *f.ops->at(s, k));
  }
};

template <class K>
constexpr FieldKind kindOf() {
  // The order must follow the members of FieldKind. The writers are left out because writing goes
  // through writeField.
  return {&K::size, &K::read, &K::merge, &K::equal, &K::hash, &K::describe};
}

// Indexed by fieldKindIndex: each FieldType singular, then repeated. Bool is never repeated.
constexpr FieldKind kKinds[] = {
    kindOf<Singular<Int32Value>>(),  kindOf<Repeated<Int32Value>>(),
    kindOf<Singular<Int64Value>>(),  kindOf<Repeated<Int64Value>>(),
    kindOf<Singular<UInt64Value>>(), kindOf<Repeated<UInt64Value>>(),
    kindOf<Singular<BoolValue>>(),   kindOf<Singular<BoolValue>>(),
    kindOf<Singular<EnumValue>>(),   kindOf<Repeated<EnumValue>>(),
    kindOf<Singular<StringValue>>(), kindOf<Repeated<StringValue>>(),
    kindOf<Singular<BytesValue>>(),  kindOf<Repeated<BytesValue>>(),
    kindOf<SingularMessage>(),       kindOf<RepeatedMessage>(),
};
// Proves that the number of entries fits the last index, not that they are in the right order: a
// new field type needs its pair at the place fieldKindIndex gives it.
static_assert(fieldKindIndex(FieldType::Message, FieldLabel::Repeated) + 1 == std::size(kKinds));

// f.kind must be the index that fieldKindIndex gives for the field's type and label.
const FieldKind& kind(const FieldInfo& f) { return kKinds[f.kind]; }

// Writing, the hot path, reaches the kinds through a switch rather than the table, so that
// each kind's writer is inlined and the position stays in a register. `Pass` names the writer
// of the kind that runs: back to front (`Backwards`) or at a remembered size (`Known`).
struct Backwards {
  template <class K>
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, ReverseWriter& w) {
    return K::write(base, f, p, w);
  }
};
struct Known {
  template <class K>
  static std::uint8_t* write(const void* base, const FieldInfo& f, std::uint8_t* p, KnownEnd end) {
    return K::writeKnown(base, f, p, end);
  }
};

// `Room` is the ReverseWriter for a backwards pass and the KnownEnd for a forward one. Sizes come
// from kKinds and bytes from this switch, so both must map an index to the same kind.
template <class Pass, class Room>
std::uint8_t* writeField(const void* base, const FieldInfo& f, std::uint8_t* p, Room& w) {
  // `one` and `many` turn a type into its two table indices at compile time, so the cases cannot
  // drift from the numbering. The Optional label merely selects the singular index.
  constexpr auto one = [](FieldType t) { return fieldKindIndex(t, FieldLabel::Optional); };
  constexpr auto many = [](FieldType t) { return fieldKindIndex(t, FieldLabel::Repeated); };
  switch (f.kind) {
    case one(FieldType::Int32): return Pass::template write<Singular<Int32Value>>(base, f, p, w);
    case many(FieldType::Int32): return Pass::template write<Repeated<Int32Value>>(base, f, p, w);
    case one(FieldType::Int64): return Pass::template write<Singular<Int64Value>>(base, f, p, w);
    case many(FieldType::Int64): return Pass::template write<Repeated<Int64Value>>(base, f, p, w);
    case one(FieldType::UInt64): return Pass::template write<Singular<UInt64Value>>(base, f, p, w);
    case many(FieldType::UInt64): return Pass::template write<Repeated<UInt64Value>>(base, f, p, w);
    case one(FieldType::Bool):
    case many(FieldType::Bool): return Pass::template write<Singular<BoolValue>>(base, f, p, w);
    case one(FieldType::Enum): return Pass::template write<Singular<EnumValue>>(base, f, p, w);
    case many(FieldType::Enum): return Pass::template write<Repeated<EnumValue>>(base, f, p, w);
    case one(FieldType::String): return Pass::template write<Singular<StringValue>>(base, f, p, w);
    case many(FieldType::String): return Pass::template write<Repeated<StringValue>>(base, f, p, w);
    case one(FieldType::Bytes): return Pass::template write<Singular<BytesValue>>(base, f, p, w);
    case many(FieldType::Bytes): return Pass::template write<Repeated<BytesValue>>(base, f, p, w);
    case one(FieldType::Message): return Pass::template write<SingularMessage>(base, f, p, w);
    case many(FieldType::Message): return Pass::template write<RepeatedMessage>(base, f, p, w);
  }
  return p;
}

// ---- parsing --------------------------------------------------------------------------------

void putExtension(GeneratedMessage& msg, const ExtensionField& field, std::shared_ptr<const GeneratedMessage> value) {
  ExtensionList& list = Access::extensions(msg);
  // The list is kept sorted by field number with one entry for each number. Writing therefore puts
  // extensions out in ascending order, and equality can compare two lists place by place.
  auto it = std::lower_bound(list.begin(), list.end(), field.fieldNumber(),
                             [](const ExtendableMessage::Extension& e, std::int32_t n) {
                               return e.field->fieldNumber() < n;
                             });
  if (it != list.end() && it->field->fieldNumber() == field.fieldNumber()) {
    // The field is replaced along with the value, since another ExtensionField may carry the same
    // number with a different message type.
    it->field = &field;
    it->value = std::move(value);
  } else {
    // lower_bound gave the first entry with a larger number, so inserting there keeps the order:
    // 110 goes between 100 and 120.
    list.insert(it, {&field, std::move(value)});
  }
}

// The result points into the list, so it holds only until an extension is next added or removed.
const ExtendableMessage::Extension* findExtension(const GeneratedMessage& msg, std::int32_t number) {
  const ExtensionList& list = Access::extensions(msg);
  for (const auto& e : list) {
    if (e.field->fieldNumber() == number) return &e;
  }
  return nullptr;
}

void mergeFromStreamImpl(GeneratedMessage& msg, CodedInputStream& in, const ExtensionRegistry& registry) {
  const MessageTable& t = msg.table();
  void* base = Access::mutableFields(msg);
  // One cursor serves the repeated message fields of this message for the length of this parse; an
  // embedded message gets its own.
  ElementCursor cursor;
  for (;;) {
    const std::uint32_t tag = in.readTag();
    // The end of the input, or of the limit that readEmbedded pushed.
    if (tag == 0) return;
    if (const FieldInfo* f = findField(t, tag)) {
      kind(*f).read(msg, base, *f, in, registry, cursor);
      continue;
    }
    const WireType wt = tagWireType(tag);
    // The tag stays in the stream as the last one read. Embedded values and whole inputs then
    // refuse it by asking for 0, while mergeFromStream leaves the check to its caller.
    if (wt == WireTypeEndGroup) return;
    if (t.extendable && wt == WireTypeLengthDelimited) {
      const std::int32_t number = tagFieldNumber(tag);
      if (inExtensionRange(t, number)) {
        // Without a registered field the value is not lost: it falls through to the unknown fields
        // and is written back from there.
        if (const ExtensionField* ext = registry.getExtension(t, number)) {
          // The value starts from an empty message, so when an extension occurs twice the later
          // one replaces the earlier. A singular message field, by contrast, merges its
          // occurrences.
          auto value = ext->messageClass().create();
          readEmbedded(in, registry, *value);
          // Tested here, with the extensions nested inside it, which is what lets parseMessage
          // skip the extensions in its own test.
          if (!isInitializedImpl(*value, false)) throwUninitializedMessage();
          putExtension(msg, *ext, std::move(value));
          continue;
        }
      }
    }
    // Takes what is left: unknown numbers, known numbers with another wire type, and extensions
    // that are not registered.
    Access::unknown(msg).mergeFieldFrom(tag, in);
  }
}

// ---- required-field test ------------------------------------------------------------------------

// `extensionsChecked`: the extension values in the tree were tested when they were parsed.
bool isInitializedImpl(const GeneratedMessage& m, bool extensionsChecked) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  const auto* has = static_cast<const std::uint32_t*>(base);
  for (std::uint32_t w = 0; w < t.requiredWordCount; ++w) {
    // All the required bits of the word must be present. With a mask of 101 and 100 present, the
    // AND gives 100, which differs from the mask, so a required field is missing.
    if ((has[w] & t.requiredHas[w]) != t.requiredHas[w]) return false;
  }
  // Messages that hold only plain fields are settled by the presence words, without a walk through
  // the table.
  if (t.hasMessageFields) {
    for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
      const FieldInfo& f = t.fields[i];
      if (f.type != FieldType::Message) continue;
      const void* s = rawSlot(base, f);
      if (repeated(f)) {
        const std::size_t n = f.ops->count(s);
        for (std::size_t k = 0; k < n; ++k) {
          if (!isInitializedImpl(*f.ops->at(s, k), extensionsChecked)) return false;
        }
      } else if (testBit(base, f.hasBit)) {
        const GeneratedMessage* v = f.ops->get(s);
        // A present field without a value has nothing to test and does not fail the message.
        if (v != nullptr && !isInitializedImpl(*v, extensionsChecked)) return false;
      }
    }
  }
  if (t.extendable && !extensionsChecked) {
    for (const auto& e : Access::extensions(m)) {
      if (!isInitializedImpl(*e.value, false)) return false;
    }
  }
  return true;
}

// ---- size and writing -----------------------------------------------------------------------

std::size_t computeSize(const GeneratedMessage& m) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  std::size_t size = 0;
  // Must add up to exactly what writeImpl and writeKnownImpl put out. A kind whose size and
  // writers differ makes the forward form throw.
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) size += kind(t.fields[i]).size(base, t.fields[i]);
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      const std::int32_t number = e.field->fieldNumber();
      // Both writers skip such an extension too, so counting it would promise bytes that do not
      // come.
      if (!inExtensionRange(t, number)) continue;
      size += Out::tagSize(number) + lengthDelimitedSize(static_cast<std::size_t>(e.value->serializedSize()));
    }
  }
  if (!m.unknownFields().empty()) size += m.unknownFields().serializedSize();
  return size;
}

// Writes the message in front of `p`, last part first, and remembers its size.
std::uint8_t* writeImpl(const GeneratedMessage& m, std::uint8_t* p, ReverseWriter& w) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  const std::size_t mark = w.written(p);
  // The output holds the fields in table order, then the extensions, then the unknown fields.
  // Writing backwards, the unknown fields come first.
  if (!m.unknownFields().empty()) {
    const UnknownFieldSet& unknown = m.unknownFields();
    const std::size_t size = unknown.serializedSize();
    // writeTo runs forwards, so the position first steps back by the full size and the set is
    // written into the gap, ending where the earlier output starts.
    p = w.room(p, size) - size;
    unknown.writeTo(p);
  }
  if (t.extendable) {
    const ExtensionList& list = Access::extensions(m);
    for (auto e = list.rbegin(); e != list.rend(); ++e) {
      const std::int32_t number = e->field->fieldNumber();
      if (!inExtensionRange(t, number)) continue;
      const std::size_t valueMark = w.written(p);
      p = writeImpl(*e->value, p, w);
      p = putDelimitedHead(p, w, valueMark, makeTag(number, WireTypeLengthDelimited));
    }
  }
  // i-- > 0 tests before it decrements, so the unsigned index visits fieldCount - 1 down to 0 and
  // an empty table gives no pass.
  for (std::uint32_t i = t.fieldCount; i-- > 0;) p = writeField<Backwards>(base, t.fields[i], p, w);
  // A message written again, or shared by several trees, keeps the size it had; not storing
  // it again leaves its cache line clean for the other threads that read it.
  auto& memo = Access::memoizedSize(m);
  // Covers everything written since the mark, embedded messages with their heads included. The tag
  // and length of this message itself are put by the caller and do not count.
  const auto size = static_cast<std::int32_t>(w.written(p) - mark);
  if (memo.load(std::memory_order_relaxed) != size) memo.store(size, std::memory_order_relaxed);
  return p;
}

// Writes the message, whose size and that of every message inside it are remembered, from
// `p` onwards.
std::uint8_t* writeKnownImpl(const GeneratedMessage& m, std::uint8_t* p, KnownEnd end) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  // Fields, extensions and unknown fields follow in the order that writeImpl produces, so both
  // forms give the same bytes.
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) p = writeField<Known>(base, t.fields[i], p, end);
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      const std::int32_t number = e.field->fieldNumber();
      if (inExtensionRange(t, number)) p = addMessage(p, end, makeTag(number, WireTypeLengthDelimited), e.value.get());
    }
  }
  if (!m.unknownFields().empty()) {
    const UnknownFieldSet& unknown = m.unknownFields();
    // writeTo is given just a position and knows no end, so the room has to be tested before it
    // runs.
    if (static_cast<std::size_t>(end.end - p) < unknown.serializedSize()) throwSizeMismatch();
    p = unknown.writeTo(p);
  }
  return p;
}

// Writes a message whose size is remembered into exactly [begin, end).
void writeKnownSize(const GeneratedMessage& m, std::uint8_t* begin, std::uint8_t* end) {
  // Stopping short is an error as well: the bytes left over would be sent as part of the message.
  if (writeKnownImpl(m, begin, KnownEnd{end}) != end) throwSizeMismatch();
}

// ---- merging ----------------------------------------------------------------------------------

void mergeMessageFieldImpl(GeneratedMessage& target, const FieldInfo& f, std::shared_ptr<const GeneratedMessage> value) {
  void* base = Access::mutableFields(target);
  void* s = rawSlot(base, f);
  const MessageTable& sub = f.ops->table();
  // Null when the field is absent, so that a value lying in an unset slot is not merged.
  const GeneratedMessage* current = testBit(base, f.hasBit) ? f.ops->get(s) : nullptr;
  if (current != nullptr && current != sub.defaultInstance().get()) {
    // The current value may be shared with messages already built. Merging into a copy and
    // attaching that keeps them as they were.
    auto merged = sub.copy(*current);
    mergeImpl(*merged, *value);
    f.ops->set(s, std::move(merged));
  } else {
    // With nothing to merge into, the value is shared rather than copied, so the two messages then
    // hold the same object.
    f.ops->set(s, std::move(value));
  }
  setBit(base, f.hasBit);
}

void SingularMessage::merge(GeneratedMessage& target, void*, const void* other, const FieldInfo& f) {
  if (testBit(other, f.hasBit)) mergeMessageFieldImpl(target, f, f.ops->share(rawSlot(other, f)));
}

void mergeImpl(GeneratedMessage& target, const GeneratedMessage& other) {
  const MessageTable& t = target.table();
  // The type of a message is known by the address of its table. Merging across types would apply
  // one table's offsets to the other's storage.
  if (&t != &other.table()) {
    throwIllegalArgument(t.extendable ? "Cannot merge extensions from a different type"
                                      : "Cannot merge from a different type");
  }
  // The default instance has nothing to add, and returning here saves the walk through the table.
  if (&other == t.defaultInstance().get()) return;
  void* base = Access::mutableFields(target);
  const void* obase = Access::fields(other);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) kind(t.fields[i]).merge(target, base, obase, t.fields[i]);
  if (t.extendable) {
    // An extension of the other message replaces the one under the same number; the two values are
    // not merged. The value itself is shared.
    for (const auto& e : Access::extensions(other)) putExtension(target, *e.field, e.value);
  }
  Access::unknown(target).mergeFrom(other.unknownFields());
}

// ---- equality, hash, description ----------------------------------------------------------------

bool equalImpl(const GeneratedMessage& a, const GeneratedMessage& b) {
  if (&a == &b) return true;
  const MessageTable& t = a.table();
  if (&t != &b.table()) return false;
  const void* x = Access::fields(a);
  const void* y = Access::fields(b);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    if (!kind(t.fields[i]).equal(x, y, t.fields[i])) return false;
  }
  if (t.extendable) {
    // Extensions outside the range are left out on both sides, as they are when writing and
    // hashing. The lists are sorted by number, so equal messages match place by place.
    std::vector<const ExtendableMessage::Extension*> ea, eb;
    for (const auto& e : Access::extensions(a)) {
      if (inExtensionRange(t, e.field->fieldNumber())) ea.push_back(&e);
    }
    for (const auto& e : Access::extensions(b)) {
      if (inExtensionRange(t, e.field->fieldNumber())) eb.push_back(&e);
    }
    if (ea.size() != eb.size()) return false;
    for (std::size_t k = 0; k < ea.size(); ++k) {
      if (ea[k]->field->fieldNumber() != eb[k]->field->fieldNumber()) return false;
      if (!equalMessages(ea[k]->value.get(), eb[k]->value.get())) return false;
    }
  }
  // Unknown fields take part, so two messages that differ just in fields this schema does not know
  // are unequal.
  return a.unknownFields() == b.unknownFields();
}

std::size_t hashImpl(const GeneratedMessage& m) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  // Follows the rules of equalImpl: whatever is ignored there must be ignored here too, or equal
  // messages could get different hashes.
  std::size_t h = 7;
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) h = kind(t.fields[i]).hash(h, base, t.fields[i]);
  if (t.extendable) {
    std::size_t e = 0;
    for (const auto& x : Access::extensions(m)) {
      if (inExtensionRange(t, x.field->fieldNumber())) e = e * 31 + hashImpl(*x.value);
    }
    // Mixed in even when there are no extensions, in which case e is 0.
    h = h * 31 + e;
  }
  return h * 31 + m.unknownFields().hash();
}

void describeImpl(const GeneratedMessage& m, std::string& out, const std::string& indent) {
  const MessageTable& t = m.table();
  const void* base = Access::fields(m);
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    // A field whose flag is off leaves no trace in the text, not even its name.
    if (f.described) kind(f).describe(out, indent, base, f);
  }
  if (t.extendable) {
    for (const auto& e : Access::extensions(m)) {
      // The fields of an extension appear at the same indent as the message's own, without a name
      // or braces around them.
      if (inExtensionRange(t, e.field->fieldNumber())) describeImpl(*e.value, out, indent);
    }
  }
  m.unknownFields().writeDescriptionTo(out, indent);
}

void checkExtendedClass(const MessageTable& t, const ExtensionField& field) {
  // Field numbers are unique just within one extended class, so a field of another class could
  // otherwise match a value that is not its own.
  if (&field.extendedClass() != &t) throwIllegalArgument("Trying to use an extension for another type");
}

std::shared_ptr<const GeneratedMessage> extensionValue(const GeneratedMessage& m, const ExtensionField& field) {
  checkExtendedClass(m.table(), field);
  const auto* e = findExtension(m, field.fieldNumber());
  // A value stored under this number by a field of another carried type is not this field's.
  if (e == nullptr || &e->value->table() != &field.messageClass()) return field.defaultValue();
  return e->value;
}

}  // namespace

// ---- GeneratedMessage -------------------------------------------------------------------------

bool GeneratedMessage::isInitialized() const { return isInitializedImpl(*this, false); }

std::int32_t GeneratedMessage::serializedSize() const {
  // A negative memo means that the size has not been worked out yet.
  std::int32_t size = memoizedSize_.load(std::memory_order_relaxed);
  if (size >= 0) return size;
  // Two threads may both compute it; they store the same value.
  size = static_cast<std::int32_t>(computeSize(*this));
  memoizedSize_.store(size, std::memory_order_relaxed);
  return size;
}

void GeneratedMessage::writeToCodedOutputStream(CodedOutputStream& out) const {
  // Must come before the write: besides the amount to reserve, it leaves the sizes in the whole
  // tree remembered.
  const auto size = static_cast<std::size_t>(serializedSize());
  std::uint8_t* start = out.reserve(size);
  writeKnownSize(*this, start, start + size);
  // The stream moves on only after the write has succeeded, so a size mismatch does not count half
  // a message as written.
  out.advanceTo(start + size);
}

platform::Data GeneratedMessage::data() const {
  const std::int32_t known = memoizedSize_.load(std::memory_order_relaxed);
  if (known >= 0) {
    // The size is known, so the result is allocated once and filled in place, without the
    // per-thread buffer.
    platform::Data d(static_cast<std::size_t>(known));
    writeKnownSize(*this, d.data(), d.data() + d.size());
    return d;
  }
  ReverseWriter w;
  // The position returned by the write must be settled first, because the copy below and the
  // wiping destructor both start from it.
  w.settle(writeImpl(*this, w.start(), w));
  // The copy is made before the writer's destructor wipes the buffer.
  return w.result();
}

void GeneratedMessage::writeDescriptionTo(std::string& out, const std::string& indent) const {
  describeImpl(*this, out, indent);
}

std::string GeneratedMessage::description() const {
  std::string out;
  describeImpl(*this, out, "");
  return out;
}

bool GeneratedMessage::isEqual(const GeneratedMessage& other) const { return equalImpl(*this, other); }

std::size_t GeneratedMessage::hash() const { return hashImpl(*this); }

bool ExtendableMessage::hasExtension(const ExtensionField& field) const {
  // Compares the field number alone, while getExtension also compares the carried message type.
  return findExtension(*this, field.fieldNumber()) != nullptr;
}

std::shared_ptr<const GeneratedMessage> ExtendableMessage::getExtension(const ExtensionField& field) const {
  return extensionValue(*this, field);
}

// ---- builders --------------------------------------------------------------------------------

void* GeneratedMessageBuilder::mutableFields() { return Access::mutableFields(mutableResult()); }

const void* GeneratedMessageBuilder::fields() const { return Access::fields(*result_); }

void GeneratedMessageBuilder::clearResult() {
  // A new message takes the place of the old one instead of being emptied, so a message that was
  // already built keeps its contents.
  result_ = result_->table().create();
  handedOver_ = false;
}

void GeneratedMessageBuilder::copyResultFrom(const GeneratedMessageBuilder& other) {
  // Copies the other builder's message, so that later changes in either builder do not show in the
  // other.
  result_ = other.result_->table().copy(*other.result_);
  handedOver_ = false;
}

std::shared_ptr<const GeneratedMessage> GeneratedMessageBuilder::buildChecked() {
  // A failed test throws before the message is marked as handed over, so the builder can be
  // completed and built again.
  if (!isInitializedImpl(*result_, false)) throwUninitializedMessage();
  return buildUnchecked();
}

std::shared_ptr<const GeneratedMessage> GeneratedMessageBuilder::buildUnchecked() {
  // The caller and the builder now hold the same object, and the flag records that. The places
  // that install a new result_ clear it again.
  handedOver_ = true;
  return result_;
}

void GeneratedMessageBuilder::mergeFromMessage(const GeneratedMessage& other) { mergeImpl(mutableResult(), other); }

void GeneratedMessageBuilder::mergeFromStream(CodedInputStream& in, const ExtensionRegistry& registry) {
  // Work on a copy so that a failed parse leaves the builder as it was.
  auto work = result_->table().copy(*result_);
  // An end-group tag may end this parse; the caller can tell from the stream's last tag. Required
  // fields are not tested here but when the message is built.
  mergeFromStreamImpl(*work, in, registry);
  result_ = std::move(work);
  handedOver_ = false;
}

void GeneratedMessageBuilder::mergeFromBytes(const platform::Data& data, const ExtensionRegistry& registry) {
  CodedInputStream in(data);
  mergeFromWholeInput(in, registry);
}

void GeneratedMessageBuilder::mergeFromWholeInput(CodedInputStream& in, const ExtensionRegistry& registry) {
  auto work = result_->table().copy(*result_);
  mergeFromStreamImpl(*work, in, registry);
  // Checked before the copy takes the place of result_, so an input that ends in a stray end-group
  // tag changes nothing in the builder.
  in.checkLastTagWas(0);
  result_ = std::move(work);
  handedOver_ = false;
}

void GeneratedMessageBuilder::mergeUnknown(const UnknownFieldSet& fields) {
  Access::unknown(mutableResult()).mergeFrom(fields);
}

void GeneratedMessageBuilder::mergeMessageField(std::size_t fieldIndex, std::shared_ptr<const GeneratedMessage> value) {
  GeneratedMessage& m = mutableResult();
  // fieldIndex is the place in the field table, not the field number, and is used without a range
  // check.
  mergeMessageFieldImpl(m, m.table().fields[fieldIndex], std::move(value));
}

bool ExtendableMessageBuilder::hasExtension(const ExtensionField& field) const {
  return findExtension(result(), field.fieldNumber()) != nullptr;
}

std::shared_ptr<const GeneratedMessage> ExtendableMessageBuilder::getExtension(const ExtensionField& field) const {
  return extensionValue(result(), field);
}

void ExtendableMessageBuilder::setExtensionValue(const ExtensionField& field,
                                                 std::shared_ptr<const GeneratedMessage> value) {
  checkExtendedClass(result().table(), field);
  // A null stands for the default instance, so the extension counts as present afterwards.
  if (!value) value = field.defaultValue();
  // Keeps a value of the wrong type out of the list. Both checks come before mutableResult, so a
  // refused call leaves the message alone.
  if (&value->table() != &field.messageClass()) {
    throwIllegalArgument("Extension value is not of the extension's message type");
  }
  putExtension(mutableResult(), field, std::move(value));
}

void ExtendableMessageBuilder::clearExtensionValue(const ExtensionField& field) {
  checkExtendedClass(result().table(), field);
  auto& list = Access::extensions(mutableResult());
  // Does nothing when the extension is not set.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ExtendableMessage::Extension& e) {
                              return e.field->fieldNumber() == field.fieldNumber();
                            }),
             list.end());
}

// ---- whole inputs -----------------------------------------------------------------------------

std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, CodedInputStream& in,
                                                     const ExtensionRegistry& registry) {
  auto m = table.create();
  mergeFromStreamImpl(*m, in, registry);
  // The input must end by itself and not at an end-group tag, which would leave bytes unread.
  in.checkLastTagWas(0);
  // Every extension value in a fresh parse was tested as it was read.
  if (!isInitializedImpl(*m, true)) throwUninitializedMessage();
  return m;
}

std::shared_ptr<const GeneratedMessage> parseMessage(const MessageTable& table, const platform::Data& data,
                                                     const ExtensionRegistry& registry) {
  // The stream reads `data` in place, so the bytes must stay unchanged until the parse returns.
  CodedInputStream in(data);
  return parseMessage(table, in, registry);
}

void throwNullElement() {
  throw platform::Exception("NSInvalidArgumentException", "object cannot be nil");
}

void throwIndexOutOfRange(std::size_t index, std::size_t count) {
  throw platform::Exception("NSRangeException",
                            platform::format("index %zu beyond bounds [0 .. %zu)", index, count));
}

}  // namespace zephra
