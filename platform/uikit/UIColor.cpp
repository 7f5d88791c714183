// Colours and their keyed archive.
#include "platform/uikit/UIColor.h"

#include <cmath>

#include "platform/foundation/Format.h"

namespace platform {
namespace {

// Turns colours into keyed archives and back. Writing wraps the four components in an archived
// instance and makes it the root of a graph; reading unpacks the graph, takes its root instance
// and checks each component before building a colour. Both directions share these keys, so
// changing one makes existing archives unreadable or, for alpha, silently opaque. The component
// count is written but not consulted when reading.
constexpr const char* kComponentCountKey = "UIColorComponentCount";
constexpr const char* kRedKey = "UIRed";
constexpr const char* kGreenKey = "UIGreen";
constexpr const char* kBlueKey = "UIBlue";
constexpr const char* kAlphaKey = "UIAlpha";

std::optional<double> component(const ArchivedInstance& instance, const char* key) {
  const PropertyList* v = instance.find(key);
  // Integers count as numbers, so a stored 1 reads as 1.0; booleans and text are refused rather
  // than converted.
  if (v == nullptr || !(v->isReal() || v->isInteger())) return std::nullopt;
  const double d = v->doubleValue();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

UIColor::UIColor(double red, double green, double blue, double alpha)
    : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

std::shared_ptr<UIColor> UIColor::colorWithRedGreenBlueAlpha(double red, double green, double blue, double alpha) {
  return std::make_shared<UIColor>(red, green, blue, alpha);
}

std::string UIColor::description() const {
  return format("UIColor RGBA %f %f %f %f", red_, green_, blue_, alpha_);
}

ArchivedInstance UIColor::archivedInstance() const {
  return ArchivedInstance{{kClassName, "NSObject"},
                          {{kComponentCountKey, 4},
                           {kRedKey, red_},
                           {kGreenKey, green_},
                           {kBlueKey, blue_},
                           {kAlphaKey, alpha_}}};
}

std::shared_ptr<UIColor> UIColor::colorWithArchivedInstance(const ArchivedInstance& instance) {
  if (!instance.isKindOfClass(kClassName)) return nullptr;
  const std::optional<double> r = component(instance, kRedKey);
  const std::optional<double> g = component(instance, kGreenKey);
  const std::optional<double> b = component(instance, kBlueKey);
  if (!r || !g || !b) return nullptr;
  // A missing alpha keeps the 1.0, while one that is present but unusable empties the optional and
  // refuses the whole colour, so a damaged archive does not pass as opaque.
  std::optional<double> a = 1.0;
  if (instance.find(kAlphaKey) != nullptr) a = component(instance, kAlphaKey);
  if (!a) return nullptr;
  return colorWithRedGreenBlueAlpha(*r, *g, *b, *a);
}

Data UIColor::archivedData() const {
  ArchivedGraph graph;
  // The root is the reference that add returns, which is how the reader finds the instance again.
  graph.root = graph.add(archivedInstance());
  return KeyedArchiver::archivedDataWithRootObject(graph);
}

std::shared_ptr<UIColor> UIColor::colorWithArchivedData(const Data& data) {
  std::optional<ArchivedGraph> graph = KeyedUnarchiver::unarchiveTopLevelGraphWithData(data);
  if (!graph) return nullptr;
  // Null when the root does not lead to an instance, as with an archive of plain text.
  const ArchivedInstance* instance = graph->instanceFor(graph->root);
  return instance != nullptr ? colorWithArchivedInstance(*instance) : nullptr;
}

}  // namespace platform
