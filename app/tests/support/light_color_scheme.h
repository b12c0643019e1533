// A desktop that answered "prefer light" at once, for tests that need a theme controller.
#pragma once

#include "theme/system_color_scheme.h"

namespace tovi::app::testing {

class LightColorScheme : public SystemColorScheme {
 public:
  Scheme scheme() const override { return Scheme::light; }
  bool settled() const override { return true; }
};

}  // namespace tovi::app::testing
