// Colours: a value of four components (red, green, blue and alpha, each a real, normally from 0
// to 1) in the device RGB space, compared component by component, and their keyed archive.
//
// A colour archives as an instance of "UIColor" with "UIColorComponentCount" 4 and the
// components under "UIRed", "UIGreen", "UIBlue" and "UIAlpha". Reading takes the same keys; an
// archive without "UIAlpha" is opaque, and one whose components are missing, not numbers or not
// finite is no colour.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/KeyedArchive.h"

namespace platform {

class UIColor {
 public:
  static constexpr const char* kClassName = "UIColor";

  UIColor(double red, double green, double blue, double alpha);
  static std::shared_ptr<UIColor> colorWithRedGreenBlueAlpha(double red, double green, double blue, double alpha);

  double red() const { return red_; }
  double green() const { return green_; }
  double blue() const { return blue_; }
  double alpha() const { return alpha_; }

  bool operator==(const UIColor& o) const = default;
  std::string description() const;

  ArchivedInstance archivedInstance() const;
  // Null for an instance of another class or one that holds no colour (see above).
  static std::shared_ptr<UIColor> colorWithArchivedInstance(const ArchivedInstance& instance);

  // The keyed archive with the colour as its root, and the colour back from one; null for data
  // that is no keyed archive of a colour.
  Data archivedData() const;
  static std::shared_ptr<UIColor> colorWithArchivedData(const Data& data);

 private:
  double red_;
  double green_;
  double blue_;
  double alpha_;
};

}  // namespace platform
