// Parsing and writing with the library's message classes against libprotobuf's classes
// generated from the same schema, on the same bytes: a realistic set of configurations (all
// eleven policies, a tunnelling policy with several rules and gateways) and tunnelling policies
// heavy with rules (10 to 10,000). libprotobuf parses both on the heap and, as a second
// baseline, on an arena that is reset between iterations.
//
// A message remembers its size once it has been serialized, so serializing it again is cheaper
// than the first time; libprotobuf computes the size at every call. The first call after a
// parse is measured on its own (the "SerializeFirst" cases), on batches of freshly parsed
// messages made with the timer stopped.
//
// Floors and goals (ours / baseline, same run, printed at the end):
//   serialize, size remembered and first call after parse / libprotobuf   floor 1.0  goal 0.8
//   serialize a policy of 10 to 10,000 rules, both ways / libprotobuf      floor 1.0  goal 0.8
//   parse the same policies / libprotobuf on an arena                      floor 1.0  goal 0.8
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "schema/ZephraRoot.h"
#include "zephra.pb.h"

namespace {

using namespace zephra;

// Byte i is seed + 31 * i, cut to eight bits: seed 3 gives 3, 34, 65 and so on. As 31 is odd, the
// pattern runs through all 256 byte values before it repeats. No random source is involved, so
// each run builds the same payload.
platform::Data filler(std::size_t n, std::uint8_t seed) {
  platform::Data d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 31);
  return d;
}

// Wraps a policy in a configuration as the value of the extension `ext`, which has to be the one
// belonging to the policy's own type. The number added to the uuid keeps its last group at twelve
// digits: type 104 gives 100000000104, for a uuid of the usual 36 characters.
std::shared_ptr<const PBZPConfiguration> envelope(std::int32_t typeId, const ExtensionField& ext,
                                                  std::shared_ptr<const GeneratedMessage> policy) {
  return PBZPConfiguration::builder()
      ->setTypeId(typeId)
      .setUuid("7c3f0a52-1d4e-4b8a-9f61-" + std::to_string(100000000000 + typeId))
      .setName("Policy " + std::to_string(typeId))
      .setState(PBZPConfigurationStateApplied)
      .setExtension(ext, std::move(policy))
      .build();
}

// Appends to whatever the builder already holds. The values differ in length as well as content:
// value-0, value-7919, value-15838 for a count of 3.
void addHeaderLines(PBZPTunnelingPolicy_Builder& b, int count) {
  for (int i = 0; i < count; ++i) {
    b.addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()
                         ->setHeaderKey("X-Corp-Header-" + std::to_string(i))
                         .setHeaderValue("value-" + std::to_string(i * 7919))
                         .build());
  }
}

// Ids run upwards from 1000, and the rules built below name their gateway by these ids, so `count`
// must cover the range the rules cycle through. The index seeds the certificate bytes, so
// neighbouring gateways don't carry the same 900 bytes.
void addGateways(PBZPTunnelingPolicy_Builder& b, int count) {
  for (int i = 0; i < count; ++i) {
    b.addWardens(PBZPTunnelingPolicy_PBWardenInfo::builder()
                     ->setId(1000 + i)
                     .setWardenCert(filler(900, static_cast<std::uint8_t>(i)))
                     .setExternalHostname("gateway" + std::to_string(i) + ".example.com")
                     .setExternalPort(443)
                     .setProtocolVersion(2)
                     .build());
  }
}

// The configurations a managed app holds after a check-in, serialized one envelope each.
std::vector<std::string> configurationSet() {
  // Type ids run from 100 to 110 in the order of insertion, one for each policy.
  std::vector<std::shared_ptr<const PBZPConfiguration>> set;
  {
    auto b = PBZPDocumentInteractionPolicy::builder();
    b->setPolicyType(PBZPDocumentInteractionWhitelist);
    for (int i = 0; i < 6; ++i) b->addWhitelistAppIdentifiers("com.example.managed.app" + std::to_string(i));
    set.push_back(envelope(100, PBZPDocumentInteractionPolicy::extension(), b->build()));
  }
  {
    auto b = PBZPClipboardPolicy::builder();
    b->setPolicyType(PBZPClipboardWhitelist).setSecurePasteboardKeys(filler(320, 3));
    for (int i = 0; i < 4; ++i) b->addWhitelistAppIdentifiers("com.example.clip" + std::to_string(i));
    set.push_back(envelope(101, PBZPClipboardPolicy::extension(), b->build()));
  }
  set.push_back(envelope(102, PBZPPrintPolicy::extension(),
                         PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build()));
  set.push_back(envelope(103, PBZPAuthPolicy::extension(),
                         PBZPAuthPolicy::builder()
                             ->setPolicyType(PBZPAuthAuthorized)
                             .setCheckinIntervalSecs(600)
                             .setOutOfTouchDeauthorizeMins(1440)
                             .setOutOfTouchRetireMins(43200)
                             .setAuthMessage("This app is managed by your organisation.")
                             .setLastSuccessfulCheckinSse(1765000000)
                             .setLastCheckinAttemptSse(1765000100)
                             .build()));
  {
    auto b = PBZPTunnelingPolicy::builder();
    addHeaderLines(*b, 3);
    b->setClientCert(filler(2600, 11)).setClientCertPassword("correct horse battery staple");
    for (int i = 0; i < 8; ++i) {
      // Even rules get port 80 and odd ones 443, while the gateway id cycles through 1000, 1001
      // and 1002, the three ids added below. Rule 5, for instance, has port 443 and gateway 1002.
      // Changing the 3 here means changing the count given to addGateways too.
      b->addRules(PBZPTunnelingPolicy_PBRule::builder()
                      ->setDomainRegexPattern("^(.+\\.)?intranet" + std::to_string(i) + "\\.example\\.com$")
                      .setPort(i % 2 ? 443 : 80)
                      .setService("service-" + std::to_string(i))
                      .setWardenId(1000 + i % 3)
                      .build());
    }
    addGateways(*b, 3);
    set.push_back(envelope(104, PBZPTunnelingPolicy::extension(), b->build()));
  }
  set.push_back(envelope(105, PBZPAppConfigPolicy::extension(),
                         PBZPAppConfigPolicy::builder()->setConfiguration(filler(1800, 5)).build()));
  {
    auto b = PBZPPasscodePolicy::builder();
    b->setRequired(PBZPPasscodeRequired)
        .setPasscodeType(PBZPPasscodeTypeValue1)
        .setMinimumLength(6)
        .setRequiredComplexChars(1)
        .setInactivityTimeoutSecs(900)
        .setMaxFailedAttempts(10)
        .setActivityPasteboardKey(filler(32, 9))
        .setActivityPasteboardName("com.example.activity")
        .setMaximumPasscodeAge(90)
        .setPasscodeHistory(5)
        .addAuthMechanisms(PBZPAuthMechanismDefault)
        .addAuthMechanisms(PBZPAuthMechanismDeviceAuthentication)
        .setCurrentAuthMechanism(PBZPAuthMechanismDeviceAuthentication)
        .setAllowResetPasscodeWithUserCredentials(false);
    set.push_back(envelope(106, PBZPPasscodePolicy::extension(), b->build()));
  }
  set.push_back(envelope(107, PBZPScreenCapturePolicy::extension(),
                         PBZPScreenCapturePolicy::builder()->setPolicyType(PBZPScreenCapturePolicyTypeValue1).build()));
  set.push_back(envelope(108, PBZPEncryptionPolicy::extension(),
                         PBZPEncryptionPolicy::builder()->setPolicyType(PBZPEncryptionRequired).build()));
  // The two capabilities are flags combined with a bitwise or into a single field value.
  set.push_back(envelope(109, PBZPAgentCapabilitiesPolicy::extension(),
                         PBZPAgentCapabilitiesPolicy::builder()
                             ->setCapabilities(PBZPAgentCapabilitySecureServices | PBZPAgentCapabilityPasscodeExtension)
                             .setPasscodeExtensionId("com.example.client.passcode")
                             .build()));
  set.push_back(envelope(110, PBZPManaged::extension(),
                         PBZPManaged::builder()->setPolicyType(PBZPManagedManaged).build()));
  // Only the bytes leave this function. The messages built above are dropped, so every case parses
  // its own copies and no remembered size carries over into a measurement.
  std::vector<std::string> bytes;
  for (const auto& c : set) {
    const auto d = c->data();
    bytes.emplace_back(d.begin(), d.end());
  }
  return bytes;
}

// A tunnelling policy with `rules` rules, three header lines and two gateways, in its envelope.
std::string rulePolicy(int rules) {
  // The same shape as the tunnelling policy of the set, without the client certificate, so that
  // the rules dominate the size as their number grows.
  auto b = PBZPTunnelingPolicy::builder();
  addHeaderLines(*b, 3);
  for (int i = 0; i < rules; ++i) {
    // Every third rule, starting with the first, has port -1 and the others have 443. Service
    // names repeat after 97 rules, so rule 97 is svc-0 again, while the domain pattern stays
    // unique. Gateway ids alternate between 1000 and 1001, matching the two gateways added below.
    b->addRules(PBZPTunnelingPolicy_PBRule::builder()
                    ->setDomainRegexPattern("*.service" + std::to_string(i) + ".intranet.example.com")
                    .setPort(i % 3 == 0 ? -1 : 443)
                    .setService("svc-" + std::to_string(i % 97))
                    .setWardenId(1000 + i % 2)
                    .build());
  }
  addGateways(*b, 2);
  const auto d = envelope(104, PBZPTunnelingPolicy::extension(), b->build())->data();
  return std::string(d.begin(), d.end());
}

// Read both when the cases are registered and when the comparisons are listed, so a count added
// here gets its cases and its ratios together.
constexpr int kRuleCounts[] = {10, 100, 1000, 10000};

// Built on the first call and shared from then on, so both libraries work on identical bytes.
const std::vector<std::string>& theSet() {
  static const std::vector<std::string> set = configurationSet();
  return set;
}

// Makes each policy once per rule count and keeps it. The single string sits in a vector so that
// the rule cases can run through the same functions as the whole set. The returned reference stays
// valid when other counts are added, because a std::map doesn't move its elements. The map has no
// lock, so calls must come from one thread.
const std::vector<std::string>& rulesOf(int rules) {
  static std::map<int, std::vector<std::string>> made;
  auto it = made.find(rules);
  if (it == made.end()) it = made.emplace(rules, std::vector<std::string>{rulePolicy(rules)}).first;
  return it->second;
}

// The input bytes handled by one iteration, which goes through the whole set once. The serializing
// cases use the same figure, so their throughput is counted in bytes of the original input.
std::int64_t bytesOf(const std::vector<std::string>& inputs) {
  std::int64_t n = 0;
  for (const auto& s : inputs) n += static_cast<std::int64_t>(s.size());
  return n;
}

// Copies the string into a Data before parsing. That is fine for preparing messages outside the
// timing; parseZephra makes its copies ahead of the loop instead.
std::shared_ptr<const PBZPConfiguration> parseOurs(const std::string& s) {
  return PBZPConfiguration::parseFromData(platform::Data(s.begin(), s.end()), ZephraRoot::extensionRegistry());
}

void parseZephra(benchmark::State& state, const std::vector<std::string>& set) {
  // Converted before the loop, so that the copy from string to Data is not counted as parsing.
  std::vector<platform::Data> inputs;
  for (const auto& s : set) inputs.emplace_back(s.begin(), s.end());
  const ExtensionRegistry& registry = ZephraRoot::extensionRegistry();
  for (auto _ : state) {
    for (const auto& in : inputs) {
      // The message is released at the end of each turn, so the time covers freeing it as well as
      // parsing, as it does for the heap case of libprotobuf.
      auto m = PBZPConfiguration::parseFromData(in, registry);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void parseReference(benchmark::State& state, const std::vector<std::string>& set) {
  for (auto _ : state) {
    for (const auto& in : set) {
      // A new message for every input: reusing one would let libprotobuf keep memory from the
      // previous parse and make the baseline cheaper.
      zephra::wire::PBZPConfiguration m;
      // A failed parse ends the program, since a time for a parse that stopped early would make
      // the ratio meaningless.
      if (!m.ParseFromArray(in.data(), static_cast<int>(in.size()))) std::abort();
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void parseReferenceArena(benchmark::State& state, const std::vector<std::string>& set) {
  google::protobuf::Arena arena;
  for (auto _ : state) {
    for (const auto& in : set) {
      // The arena owns the message, so nothing deletes it here, and the pointer is dead after the
      // Reset below.
      auto* m = google::protobuf::Arena::CreateMessage<zephra::wire::PBZPConfiguration>(&arena);
      if (!m->ParseFromArray(in.data(), static_cast<int>(in.size()))) std::abort();
      benchmark::DoNotOptimize(m);
    }
    // Inside the timed loop on purpose: this is the arena's counterpart to freeing the messages.
    // It runs once per pass, so all messages of one pass are alive together.
    arena.Reset();
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void serializeZephra(benchmark::State& state, const std::vector<std::string>& set) {
  std::vector<std::shared_ptr<const PBZPConfiguration>> messages;
  // The messages are parsed once and kept for all iterations. Only the first pass has to compute
  // sizes; later ones find them remembered, which is what this case measures.
  for (const auto& s : set) messages.push_back(parseOurs(s));
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto d = m->data();
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void serializeReference(benchmark::State& state, const std::vector<std::string>& set) {
  std::vector<zephra::wire::PBZPConfiguration> messages(set.size());
  for (std::size_t i = 0; i < messages.size(); ++i) messages[i].ParseFromString(set[i]);
  for (auto _ : state) {
    for (const auto& m : messages) {
      // A new string each turn, so the allocation of the output is part of the time.
      std::string d;
      m.SerializeToString(&d);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

// Each timed serialization is the first of its message: a batch of freshly parsed copies of
// the set (about 4 MiB of input) is made with the timer stopped whenever the last is used up.
template <class Message>
void serializeFirst(benchmark::State& state, const std::vector<std::string>& set,
                    const std::function<Message(const std::string&)>& parse,
                    const std::function<void(const Message&)>& serialize) {
  // For a set of 20,000 bytes, 4,194,304 / 20,000 gives 209 copies. A set larger than 4 MiB would
  // give 0, and the lower bound of 1 keeps the batch from being empty, which would send the read
  // below past its end. The set must not be empty, as its size is the divisor.
  const std::size_t copies = static_cast<std::size_t>(std::max<std::int64_t>(1, (4 << 20) / bytesOf(set)));
  std::vector<Message> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    // True on the first iteration too, as both sides are 0. The batch holds copies * set.size()
    // messages and each iteration takes set.size(), so `next` lands exactly on the end: 11
    // messages and 209 copies make 2,299 messages, enough for 209 iterations.
    if (next == batch.size()) {
      state.PauseTiming();
      // Cleared while the timer is stopped, so destroying the used messages isn't charged to
      // serialization.
      batch.clear();
      for (std::size_t c = 0; c < copies; ++c)
        for (const auto& s : set) batch.push_back(parse(s));
      next = 0;
      state.ResumeTiming();
    }
    // Copies lie one after another in the batch, so an iteration serializes one complete set, each
    // message once. Both libraries are called through std::function and bear the same overhead for
    // it.
    for (std::size_t i = 0; i < set.size(); ++i) serialize(batch[next++]);
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void serializeFirstZephra(benchmark::State& state, const std::vector<std::string>& set) {
  using Message = std::shared_ptr<const PBZPConfiguration>;
  // The message type is spelled out because a lambda can't be deduced as a std::function
  // parameter.
  serializeFirst<Message>(state, set, parseOurs, [](const Message& m) {
    auto d = m->data();
    benchmark::DoNotOptimize(d);
  });
}

void serializeFirstReference(benchmark::State& state, const std::vector<std::string>& set) {
  using Message = std::shared_ptr<zephra::wire::PBZPConfiguration>;
  serializeFirst<Message>(
      state, set,
      [](const std::string& s) {
        // Held by shared_ptr like the library's own messages, so on both sides the batch stores
        // pointers and growing it moves no message.
        auto m = std::make_shared<zephra::wire::PBZPConfiguration>();
        if (!m->ParseFromString(s)) std::abort();
        return m;
      },
      [](const Message& m) {
        std::string d;
        m->SerializeToString(&d);
        benchmark::DoNotOptimize(d);
      });
}

using Case = void (*)(benchmark::State&, const std::vector<std::string>&);

// One measurement over the configuration set, with the function that runs it for each library. The
// name becomes the first part of the case names.
struct Family {
  const char* name;
  Case zephra;
  Case libprotobuf;
  Case libprotobufArena;  // null where there is none
};

const Family kFamilies[] = {
    {"BM_Parse", parseZephra, parseReference, parseReferenceArena},
    {"BM_Serialize", serializeZephra, serializeReference, nullptr},
    {"BM_SerializeFirst", serializeFirstZephra, serializeFirstReference, nullptr},
};

// The initializer runs before main, so the cases exist by the time the benchmarks are started; the
// bool only gives it something to initialize. It reads kFamilies, which must stay defined above it
// in this file to be ready in time.
const bool registered = [] {
  auto add = [](const std::string& name, Case c, const std::vector<std::string>& (*set)(), int rules) {
    // The captures are by value because the lambda outlives this initializer. The input is fetched
    // when the case runs, ahead of its timed loop, so a case that isn't run builds no policy.
    benchmark::RegisterBenchmark(name.c_str(), [c, set, rules](benchmark::State& state) {
      // Zero rules selects the configuration set. With any other number `set` is ignored, which is
      // why the rule cases below can pass theSet.
      c(state, rules == 0 ? set() : rulesOf(rules));
    });
  };
  for (const Family& f : kFamilies) {
    add(std::string(f.name) + "/zephra", f.zephra, theSet, 0);
    add(std::string(f.name) + "/libprotobuf", f.libprotobuf, theSet, 0);
    if (f.libprotobufArena) add(std::string(f.name) + "/libprotobuf_arena", f.libprotobufArena, theSet, 0);
  }
  for (int n : kRuleCounts) {
    // For 100 rules the names come out as BM_ParseRules/100/zephra and the like.
    const std::string rules = "Rules/" + std::to_string(n);
    add("BM_Parse" + rules + "/zephra", parseZephra, theSet, n);
    add("BM_Parse" + rules + "/libprotobuf", parseReference, theSet, n);
    add("BM_Parse" + rules + "/libprotobuf_arena", parseReferenceArena, theSet, n);
    add("BM_Serialize" + rules + "/zephra", serializeZephra, theSet, n);
    add("BM_Serialize" + rules + "/libprotobuf", serializeReference, theSet, n);
    add("BM_SerializeFirst" + rules + "/zephra", serializeFirstZephra, theSet, n);
    add("BM_SerializeFirst" + rules + "/libprotobuf", serializeFirstReference, theSet, n);
  }
  return true;
}();

// Each row gives a label, our case, the baseline cases, the floor and the goal. The case names
// must match the registered ones character for character, so a renamed case has to be changed in
// both places. Four rows for the set and four for each of the four rule counts make 20.
std::vector<zephra::bench::Comparison> comparisons() {
  std::vector<zephra::bench::Comparison> c = {
      {"parse the configuration set / libprotobuf", "BM_Parse/zephra", {"BM_Parse/libprotobuf"}, 1.0, 0.8},
      {"parse the configuration set / libprotobuf on an arena", "BM_Parse/zephra", {"BM_Parse/libprotobuf_arena"}, 1.0, 0.8},
      {"serialize the configuration set, size remembered / libprotobuf", "BM_Serialize/zephra",
       {"BM_Serialize/libprotobuf"}, 1.0, 0.8},
      {"serialize the configuration set, first call after parse / libprotobuf", "BM_SerializeFirst/zephra",
       {"BM_SerializeFirst/libprotobuf"}, 1.0, 0.8},
  };
  for (int n : kRuleCounts) {
    const std::string rules = "Rules/" + std::to_string(n);
    const std::string what = "a policy of " + std::to_string(n) + " rules";
    c.push_back({"parse " + what + " / libprotobuf", "BM_Parse" + rules + "/zephra",
                 {"BM_Parse" + rules + "/libprotobuf"}, 1.0, 0.8});
    // Our parse has no arena variant, so the same case is compared a second time, now with the
    // arena baseline.
    c.push_back({"parse " + what + " / libprotobuf on an arena", "BM_Parse" + rules + "/zephra",
                 {"BM_Parse" + rules + "/libprotobuf_arena"}, 1.0, 0.8});
    c.push_back({"serialize " + what + ", size remembered / libprotobuf", "BM_Serialize" + rules + "/zephra",
                 {"BM_Serialize" + rules + "/libprotobuf"}, 1.0, 0.8});
    c.push_back({"serialize " + what + ", first call after parse / libprotobuf", "BM_SerializeFirst" + rules + "/zephra",
                 {"BM_SerializeFirst" + rules + "/libprotobuf"}, 1.0, 0.8});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) { return zephra::bench::runComparing(argc, argv, comparisons()); }
