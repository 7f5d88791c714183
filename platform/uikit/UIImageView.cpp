// An image view (everything it does is inline; this unit keeps the header compiled on its own).
#include "platform/uikit/UIImageView.h"
