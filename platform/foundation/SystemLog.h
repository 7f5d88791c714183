// The system log: one line per call. A real run writes to standard error; tests capture the
// lines instead, so they can check what the library logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SystemLog {
 public:
  static void write(std::string_view line);

  static void startCapture();   // lines are kept (and not printed) until stopCapture()
  static void stopCapture();
  static std::vector<std::string> capturedLines();
  static void clearCapture();
  // True when some captured line contains `text`.
  static bool captured(std::string_view text);
  // How many captured lines contain `text`.
  static std::size_t capturedCount(std::string_view text);
};

}  // namespace platform
