// An image view: a view that shows one image (or none).
#pragma once

#include <memory>

#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIViewController.h"

namespace platform {

class UIImageView : public UIView {
 public:
  UIImageView() = default;
  explicit UIImageView(std::shared_ptr<UIImage> image) : image_(std::move(image)) {}

  std::shared_ptr<UIImage> image() const { return image_; }
  void setImage(std::shared_ptr<UIImage> image) { image_ = std::move(image); }

 private:
  std::shared_ptr<UIImage> image_;
};

}  // namespace platform
