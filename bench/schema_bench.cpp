// Parsing and writing a realistic set of configurations (all eleven policies, a tunnelling
// policy with several rules and gateways) with the library's message classes, against the
// reference implementation's classes generated from the same schema, on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "schema/ZephraRoot.h"
#include "zephra.pb.h"

namespace {

using namespace zephra;

platform::Data filler(std::size_t n, std::uint8_t seed) {
  platform::Data d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 31);
  return d;
}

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

// The configurations a managed app holds after a check-in, serialized one envelope each.
std::vector<std::string> configurationSet() {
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
    for (int i = 0; i < 3; ++i) {
      b->addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()
                            ->setHeaderKey("X-Corp-Header-" + std::to_string(i))
                            .setHeaderValue("value-" + std::to_string(i * 7919))
                            .build());
    }
    b->setClientCert(filler(2600, 11)).setClientCertPassword("correct horse battery staple");
    for (int i = 0; i < 8; ++i) {
      b->addRules(PBZPTunnelingPolicy_PBRule::builder()
                      ->setDomainRegexPattern("^(.+\\.)?intranet" + std::to_string(i) + "\\.example\\.com$")
                      .setPort(i % 2 ? 443 : 80)
                      .setService("service-" + std::to_string(i))
                      .setWardenId(1000 + i % 3)
                      .build());
    }
    for (int i = 0; i < 3; ++i) {
      b->addWardens(PBZPTunnelingPolicy_PBWardenInfo::builder()
                        ->setId(1000 + i)
                        .setWardenCert(filler(900, static_cast<std::uint8_t>(i)))
                        .setExternalHostname("gateway" + std::to_string(i) + ".example.com")
                        .setExternalPort(443)
                        .setProtocolVersion(2)
                        .build());
    }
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
  set.push_back(envelope(109, PBZPAgentCapabilitiesPolicy::extension(),
                         PBZPAgentCapabilitiesPolicy::builder()
                             ->setCapabilities(PBZPAgentCapabilitySecureServices | PBZPAgentCapabilityPasscodeExtension)
                             .setPasscodeExtensionId("com.example.client.passcode")
                             .build()));
  set.push_back(envelope(110, PBZPManaged::extension(),
                         PBZPManaged::builder()->setPolicyType(PBZPManagedManaged).build()));
  std::vector<std::string> bytes;
  for (const auto& c : set) {
    const auto d = c->data();
    bytes.emplace_back(d.begin(), d.end());
  }
  return bytes;
}

const std::vector<std::string>& theSet() {
  static const std::vector<std::string> set = configurationSet();
  return set;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto& s : theSet()) n += static_cast<std::int64_t>(s.size());
  return n;
}

void parseZephra(benchmark::State& state) {
  std::vector<platform::Data> inputs;
  for (const auto& s : theSet()) inputs.emplace_back(s.begin(), s.end());
  const ExtensionRegistry& registry = ZephraRoot::extensionRegistry();
  for (auto _ : state) {
    for (const auto& in : inputs) {
      auto m = PBZPConfiguration::parseFromData(in, registry);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void parseReference(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& in : theSet()) {
      zephra::wire::PBZPConfiguration m;
      if (!m.ParseFromArray(in.data(), static_cast<int>(in.size()))) std::abort();
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void serializeZephra(benchmark::State& state) {
  std::vector<std::shared_ptr<const PBZPConfiguration>> messages;
  for (const auto& s : theSet()) {
    messages.push_back(PBZPConfiguration::parseFromData(platform::Data(s.begin(), s.end()), ZephraRoot::extensionRegistry()));
  }
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto d = m->data();
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void serializeReference(benchmark::State& state) {
  std::vector<zephra::wire::PBZPConfiguration> messages(theSet().size());
  for (std::size_t i = 0; i < messages.size(); ++i) messages[i].ParseFromString(theSet()[i]);
  for (auto _ : state) {
    for (const auto& m : messages) {
      std::string d;
      m.SerializeToString(&d);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_Parse/zephra", parseZephra);
  benchmark::RegisterBenchmark("BM_Parse/libprotobuf", parseReference);
  benchmark::RegisterBenchmark("BM_Serialize/zephra", serializeZephra);
  benchmark::RegisterBenchmark("BM_Serialize/libprotobuf", serializeReference);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
