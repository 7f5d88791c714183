// System-log output and its capture for tests.
#include "platform/foundation/SystemLog.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// Guards the flag and the lines, and is held while printing so that lines from two threads do not
// mix.
std::mutex gMutex;
bool gCapturing = false;
std::vector<std::string> gLines;

}  // namespace

void SystemLog::write(std::string_view line) {
  std::scoped_lock lock(gMutex);
  if (gCapturing) {
    gLines.emplace_back(line);
    return;
  }
  // Written by length, since a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void SystemLog::startCapture() {
  std::scoped_lock lock(gMutex);
  gCapturing = true;
  // Starting again drops the lines of an earlier capture.
  gLines.clear();
}

void SystemLog::stopCapture() {
  std::scoped_lock lock(gMutex);
  // The lines stay, so they can still be checked after capturing stops.
  gCapturing = false;
}

std::vector<std::string> SystemLog::capturedLines() {
  std::scoped_lock lock(gMutex);
  return gLines;
}

void SystemLog::clearCapture() {
  std::scoped_lock lock(gMutex);
  gLines.clear();
}

bool SystemLog::captured(std::string_view text) {
  std::scoped_lock lock(gMutex);
  for (const auto& l : gLines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t SystemLog::capturedCount(std::string_view text) {
  std::scoped_lock lock(gMutex);
  std::size_t n = 0;
  for (const auto& l : gLines) {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace platform
