// Interoperability with a second implementation of the same schema: the reference classes
// compiled from zephra.proto. For every message, both sides fill the same values (every field,
// repeated fields twice, every extension an envelope can carry, unknown fields of every wire
// type and out-of-range enumerations), then each parses what the other wrote.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <map>
#include <string>

#include "schema/TestBytes.h"
#include "schema/ZephraRoot.h"
#include "zephra.pb.h"

namespace zephra {
namespace {

namespace gpb = google::protobuf;

// ---- the values both sides fill ----------------------------------------------------------------

std::int32_t int32Value(int number, int index, int depth) {
  // The sign alternates with the sum of number and index, so both positive and negative varints
  // occur. Field 3 at index 1 and depth 0 gives 111 + 11 = 122, with an even sum. At index 0 and
  // depth 1 it gives 1111, which an odd sum turns into -1111.
  const std::int32_t v = number * 37 + index * 11 + depth * 1000;
  return (number + index) % 2 ? -v : v;
}
std::int64_t int64Value(int number, int index, int depth) {
  // The product needs more than 32 bits for all but the smallest fields, so a cut to 32 bits would
  // show. Field 2 at index 1 and depth 0 gives 4000000028, negated because 2 + 1 is odd.
  const std::int64_t v = static_cast<std::int64_t>(number) * 1000000007LL * (index + 1) + depth;
  return (number + index) % 2 ? -v : v;
}
std::uint64_t uint64Value(int number, int index, int depth) {
  // The top bit is set, so the value takes the full ten bytes of a varint and would turn negative
  // if it were handled as signed.
  return 0xF000000000000000ull + static_cast<std::uint64_t>(number) * 977 + static_cast<std::uint64_t>(index * 13 + depth);
}
bool boolValue(int number, int index, int depth) { return (number + index + depth) % 2 == 0; }
std::string stringValue(int number, int index, int depth) {
  // The last character is outside ASCII and takes two bytes in UTF-8, so a length counted in
  // characters would be wrong.
  return "s" + std::to_string(number) + "_" + std::to_string(index) + "_" + std::to_string(depth) + " \xC3\xA9";
}
std::string bytesValue(int number, int index, int depth) {
  // The zero byte would cut the value short if it were handled as a C string, and 0xFF cannot
  // occur in UTF-8, so bytes treated as text would show.
  std::string s = {'\0', static_cast<char>(0xFF), static_cast<char>(number), static_cast<char>(index),
                   static_cast<char>(depth)};
  return s;
}
std::int32_t enumValue(std::int32_t lo, std::int32_t hi, int number, int index, int depth) {
  // Wraps around within the range: with lo 1, hi 3 and a sum of 5, it gives 1 + 5 % 3 = 3. It
  // relies on the numbers between the two ends being declared.
  return lo + (number + index + depth) % (hi - lo + 1);
}
// An enumeration value outside the range, kept among the unknown fields, sign-extended.
std::uint64_t outOfRangeEnum(std::int32_t hi, int depth) {
  // Even depths give a value above the range and odd depths give -5. Sign-extended to 64 bits, -5
  // becomes a ten-byte varint, which is how a negative enumeration value is written on the wire.
  const std::int32_t v = depth % 2 ? -5 : hi + 7;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

constexpr int kUnknownBase = 50;  // below the extension range, above every declared field

// ---- the reference side, through its reflection --------------------------------------------------

void fillReference(gpb::Message& m, int depth) {
  // Walks the descriptor and recurses into sub-messages with a greater depth, which also makes the
  // values differ from level to level. fillOurs must make the same choices in step, since the
  // bytes of both are compared. A message type that contains itself would never end here.
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::Reflection* r = m.GetReflection();
  // Zero means that no enumeration has been met, which works because field numbers start at 1.
  int firstEnum = 0;
  std::int32_t firstEnumMax = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const gpb::FieldDescriptor* f = d->field(i);
    const int n = f->number();
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case gpb::FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, int32Value(n, k, depth)) : r->SetInt32(&m, f, int32Value(n, k, depth));
          break;
        case gpb::FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(&m, f, int64Value(n, k, depth)) : r->SetInt64(&m, f, int64Value(n, k, depth));
          break;
        case gpb::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, uint64Value(n, k, depth)) : r->SetUInt64(&m, f, uint64Value(n, k, depth));
          break;
        case gpb::FieldDescriptor::CPPTYPE_BOOL:
          // Booleans have no repeated form here, on either side. A repeated one in the schema
          // would need both branches, like the other types.
          r->SetBool(&m, f, boolValue(n, k, depth));
          break;
        case gpb::FieldDescriptor::CPPTYPE_ENUM: {
          // The descriptor gives no range, so the ends are found from the declared values. The
          // other side takes them from its field table, and the two must agree for the values to
          // match.
          std::int32_t lo = INT32_MAX, hi = INT32_MIN;
          for (int e = 0; e < f->enum_type()->value_count(); ++e) {
            lo = std::min(lo, f->enum_type()->value(e)->number());
            hi = std::max(hi, f->enum_type()->value(e)->number());
          }
          const std::int32_t v = enumValue(lo, hi, n, k, depth);
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          if (firstEnum == 0) {
            firstEnum = n;
            firstEnumMax = hi;
          }
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_STRING: {
          const bool bytes = f->type() == gpb::FieldDescriptor::TYPE_BYTES;
          const std::string v = bytes ? bytesValue(n, k, depth) : stringValue(n, k, depth);
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
          fillReference(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
          break;
        default:
          FAIL() << "field type not in the schema: " << f->full_name();
      }
    }
  }
  std::vector<const gpb::FieldDescriptor*> extensions;
  gpb::DescriptorPool::generated_pool()->FindAllExtensions(d, &extensions);
  // Sorted by number to follow the same ascending order as the search in fillOurs.
  std::sort(extensions.begin(), extensions.end(), [](auto a, auto b) { return a->number() < b->number(); });
  for (const gpb::FieldDescriptor* x : extensions) fillReference(*r->MutableMessage(&m, x), depth + 1);

  gpb::UnknownFieldSet* u = r->MutableUnknownFields(&m);
  // The odd value is stored under the number of a declared enumeration field, which is where a
  // parser leaves a value it does not know. The unknown fields are added in the same order on both
  // sides, because they are written in the order they were added.
  if (firstEnum != 0) u->AddVarint(firstEnum, outOfRangeEnum(firstEnumMax, depth));
  u->AddVarint(kUnknownBase, 300 + depth);
  u->AddFixed32(kUnknownBase + 1, 0xDEADBEEF);
  u->AddFixed64(kUnknownBase + 2, 0x0123456789ABCDEFull);
  u->AddLengthDelimited(kUnknownBase + 3, bytesValue(53, 0, depth));
  u->AddGroup(kUnknownBase + 4)->AddVarint(1, 9);
}

// ---- our side, through the field tables ---------------------------------------------------------

void setHas(void* base, int bit) { static_cast<std::uint32_t*>(base)[bit >> 5] |= 1u << (bit & 31); }
template <class T>
T& at(void* base, const FieldInfo& f) {
  // Nothing checks the type, so T has to be exactly the type stored at that offset, such as a
  // vector for a repeated field.
  return *reinterpret_cast<T*>(static_cast<char*>(base) + f.offset);
}

// The counterpart of fillReference. It writes straight into the storage described by the field
// table instead of using the generated setters, so that one function covers all message classes.
void fillOurs(GeneratedMessage& m, int depth) {
  const MessageTable& t = m.table();
  void* base = MessageAccess::mutableFields(m);
  int firstEnum = 0;
  std::int32_t firstEnumMax = 0;
  for (std::uint32_t i = 0; i < t.fieldCount; ++i) {
    const FieldInfo& f = t.fields[i];
    const bool rep = f.label == FieldLabel::Repeated;
    const int n = f.number;
    for (int k = 0; k < (rep ? 2 : 1); ++k) {
      switch (f.type) {
        case FieldType::Int32:
          // The cast to void gives both arms of the conditional the same type, as push_back
          // returns nothing and an assignment does not.
          rep ? at<std::vector<std::int32_t>>(base, f).push_back(int32Value(n, k, depth))
              : void(at<std::int32_t>(base, f) = int32Value(n, k, depth));
          break;
        case FieldType::Int64:
          rep ? at<std::vector<std::int64_t>>(base, f).push_back(int64Value(n, k, depth))
              : void(at<std::int64_t>(base, f) = int64Value(n, k, depth));
          break;
        case FieldType::UInt64:
          rep ? at<std::vector<std::uint64_t>>(base, f).push_back(uint64Value(n, k, depth))
              : void(at<std::uint64_t>(base, f) = uint64Value(n, k, depth));
          break;
        case FieldType::Bool:
          at<bool>(base, f) = boolValue(n, k, depth);
          break;
        case FieldType::Enum: {
          const std::int32_t v = enumValue(f.enumMin, f.enumMax, n, k, depth);
          rep ? at<std::vector<std::int32_t>>(base, f).push_back(v) : void(at<std::int32_t>(base, f) = v);
          if (firstEnum == 0) {
            firstEnum = n;
            firstEnumMax = f.enumMax;
          }
          break;
        }
        case FieldType::String:
          rep ? at<std::vector<std::string>>(base, f).push_back(stringValue(n, k, depth))
              : void(at<std::string>(base, f) = stringValue(n, k, depth));
          break;
        case FieldType::Bytes: {
          const auto v = platform::dataFromString(bytesValue(n, k, depth));
          rep ? at<std::vector<platform::Data>>(base, f).push_back(v) : void(at<platform::Data>(base, f) = v);
          break;
        }
        case FieldType::Message: {
          void* slot = static_cast<char*>(base) + f.offset;
          // A repeated message is created inside its list and filled in place. A single one is
          // created apart, filled, and then moved into its slot.
          if (rep) {
            ElementCursor cursor;
            fillOurs(*f.ops->addNew(slot, cursor), depth + 1);
          } else {
            auto sub = f.ops->table().create();
            fillOurs(*sub, depth + 1);
            f.ops->set(slot, std::move(sub));
          }
          break;
        }
      }
      // Writing to the storage does not mark the field as present, so that is done by hand.
      // Repeated fields have no such bit, since their elements show that they are there.
      if (!rep) setHas(base, f.hasBit);
    }
  }
  if (t.extendable) {
    auto& list = MessageAccess::extensions(m);
    // The registry is asked number by number, up to 199. An extension numbered 200 or above would
    // be missed here but filled on the reference side, and the byte comparison would then fail.
    for (std::int32_t number = t.extensionStart; number < 200; ++number) {
      if (const ExtensionField* x = ZephraRoot::extensionRegistry().getExtension(t, number)) {
        auto sub = x->messageClass().create();
        fillOurs(*sub, depth + 1);
        list.push_back({x, std::move(sub)});
      }
    }
  }
  UnknownFieldSet& u = MessageAccess::unknown(m);
  if (firstEnum != 0) u.addVarint(firstEnum, outOfRangeEnum(firstEnumMax, depth));
  u.addVarint(kUnknownBase, 300 + depth);
  u.addFixed32(kUnknownBase + 1, 0xDEADBEEF);
  u.addFixed64(kUnknownBase + 2, 0x0123456789ABCDEFull);
  u.addLengthDelimited(kUnknownBase + 3, platform::dataFromString(bytesValue(53, 0, depth)));
  UnknownFieldSet group;
  group.addVarint(1, 9);
  u.addGroup(kUnknownBase + 4, std::move(group));
}

// Every message class of the schema, by the name the reference side gives it.
std::map<std::string, const MessageTable*> ourClasses() {
  // This list is kept by hand: a message added to the schema must be added here too. The
  // comparison of sizes in the test fails until that is done.
  const MessageTable* tables[] = {
      &PBZPConfiguration::classTable(), &PBZPDocumentInteractionPolicy::classTable(),
      &PBZPClipboardPolicy::classTable(), &PBZPPrintPolicy::classTable(), &PBZPAuthPolicy::classTable(),
      &PBZPTunnelingPolicy::classTable(), &PBZPTunnelingPolicy_PBRule::classTable(),
      &PBZPTunnelingPolicy_PBWardenInfo::classTable(), &PBZPTunnelingPolicy_PBHeaderLine::classTable(),
      &PBZPAppConfigPolicy::classTable(), &PBZPPasscodePolicy::classTable(), &PBZPScreenCapturePolicy::classTable(),
      &PBZPEncryptionPolicy::classTable(), &PBZPAgentCapabilitiesPolicy::classTable(), &PBZPManaged::classTable(),
      &PBZPReport::classTable(), &PBZPAppVersionReport::classTable(), &PBZPAppConfigurationsReport::classTable(),
      &PBZPAppAnalyticsReport::classTable(), &PBZPAppAnalyticsReport_PBZPAppSessionInformation::classTable(),
      &PBZPAppAnalyticsReport_PBZPCustomAnalytic::classTable(),
      &PBZPAppAnalyticsReport_PBZPCustomAnalytic_PBZPCustomAnalyticEntry::classTable(),
      &PBZPAppNorvaleReport::classTable(), &PBZPAgentConfigurationsReport::classTable(),
      &PBZPAppIdentification::classTable(), &PBZPAppConfigurations::classTable(),
      &PBZPAppConfigurationsCollection::classTable(), &PBZPReports::classTable(),
      &PBZPAppReportsCollection::classTable(), &PBZPAppCheckin::classTable(), &PBZPAppCheckinResponse::classTable(),
  };
  std::map<std::string, const MessageTable*> byName;
  for (const MessageTable* t : tables) byName[t->className] = t;
  return byName;
}

void collectReference(const gpb::Descriptor* d, std::vector<const gpb::Descriptor*>& out) {
  out.push_back(d);
  // Nested types are collected as well, since each of them has a class of its own in the list
  // above.
  for (int i = 0; i < d->nested_type_count(); ++i) collectReference(d->nested_type(i), out);
}

std::string ourName(const gpb::Descriptor* d) {
  // Nested names are joined with underscores from the outside in, so PBRule inside
  // PBZPTunnelingPolicy becomes PBZPTunnelingPolicy_PBRule.
  return d->containing_type() ? ourName(d->containing_type()) + "_" + d->name() : d->name();
}

TEST(Interop, EveryMessageAndExtensionBothWays) {
  const gpb::FileDescriptor* file = zephra::wire::PBZPConfiguration::descriptor()->file();
  std::vector<const gpb::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) collectReference(file->message_type(i), all);
  const auto ours = ourClasses();
  // Equal sizes, together with finding each name in the loop below, mean that both sides have the
  // same set of messages.
  ASSERT_EQ(all.size(), ours.size()) << "a message class of the schema is missing from this test";

  for (const gpb::Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    ASSERT_TRUE(ours.count(ourName(d)));
    const MessageTable& table = *ours.at(ourName(d));

    std::unique_ptr<gpb::Message> reference(gpb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    fillReference(*reference, 0);
    ASSERT_TRUE(reference->IsInitialized());
    const std::string referenceBytes = reference->SerializeAsString();
    // Guards against comparing almost nothing. The five unknown fields alone take 4 + 6 + 10 + 8 +
    // 6 = 34 bytes at depth 0, so even a message without declared fields passes.
    EXPECT_GT(referenceBytes.size(), 30u);

    auto mine = table.create();
    fillOurs(*mine, 0);
    ASSERT_TRUE(mine->isInitialized());
    const platform::Data myBytes = mine->data();
    // The size is computed apart from the writing, so the two are checked against each other.
    EXPECT_EQ(static_cast<std::size_t>(mine->serializedSize()), myBytes.size());
    // Equal bytes ask for more than equal values: field order, varint lengths and the place of the
    // unknown fields have to match too.
    EXPECT_EQ(std::string(myBytes.begin(), myBytes.end()), referenceBytes);

    // Ours parses the reference's bytes to the same value, and writes them back unchanged.
    auto parsed = parseMessage(table, platform::dataFromString(referenceBytes), ZephraRoot::extensionRegistry());
    EXPECT_TRUE(parsed->isEqual(*mine));
    // Equal messages must have equal hashes, even though one was parsed and the other filled by
    // hand.
    EXPECT_EQ(parsed->hash(), mine->hash());
    EXPECT_EQ(parsed->data(), myBytes);

    // The reference parses ours to the same value.
    std::unique_ptr<gpb::Message> back(reference->New());
    ASSERT_TRUE(back->ParseFromArray(myBytes.data(), static_cast<int>(myBytes.size())));
    EXPECT_TRUE(gpb::util::MessageDifferencer::Equals(*reference, *back));
    // Writing the parsed message again also covers what it kept as unknown fields, down to their
    // order.
    EXPECT_EQ(back->SerializeAsString(), referenceBytes);
  }
}

// Typed classes on both sides, for the configurations the library really exchanges.
TEST(Interop, TypedConfigurationRoundTrip) {
  zephra::wire::PBZPConfiguration theirs;
  // The setter ends in an underscore because typeid is a keyword in C++.
  theirs.set_typeid_(104);
  theirs.set_uuid("5F0C");
  theirs.set_state(zephra::wire::PBZPConfigurationStateApplied);
  auto* tunnel = theirs.MutableExtension(zephra::wire::PBZPTunnelingPolicy::extension);
  auto* rule = tunnel->add_rules();
  rule->set_domainregexpattern(".*\\.example\\.com");
  rule->set_port(443);
  rule->set_service("web");
  // The rule refers to the warden below by this number, which is why both use 9.
  rule->set_wardenid(9);
  auto* warden = tunnel->add_wardens();
  warden->set_id(9);
  warden->set_externalhostname("gw.example.com");
  const std::string bytes = theirs.SerializeAsString();

  // The registry is what lets the parser recognise the tunneling policy as an extension, so that
  // it can be fetched by type below.
  auto mine = PBZPConfiguration::parseFromData(platform::dataFromString(bytes), ZephraRoot::extensionRegistry());
  auto policy = mine->getExtension(PBZPTunnelingPolicy::extension());
  EXPECT_EQ(policy->rulesAtIndex(0)->domainRegexPattern(), ".*\\.example\\.com");
  EXPECT_EQ(policy->rulesAtIndex(0)->wardenId(), 9);
  EXPECT_EQ(policy->wardensAtIndex(0)->externalHostname(), "gw.example.com");
  EXPECT_EQ(mine->state(), PBZPConfigurationStateApplied);

  auto changed = mine->toBuilder()->setStateMessage("applied").build()->data();
  zephra::wire::PBZPConfiguration again;
  ASSERT_TRUE(again.ParseFromArray(changed.data(), static_cast<int>(changed.size())));
  EXPECT_EQ(again.statemessage(), "applied");
  // Changing one plain field through the builder must not lose the extension, so the port of 443
  // has to come back on the reference side.
  EXPECT_EQ(again.GetExtension(zephra::wire::PBZPTunnelingPolicy::extension).rules(0).port(), 443);
}

}  // namespace
}  // namespace zephra
