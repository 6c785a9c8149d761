// The resume records over an arbitrary file: what is read back is written
// again unchanged, and read again as the same records.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "transfer/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = vanto::ParseResumeRecords(text);
  if (entries.size() > vanto::kMaxResumeEntries) std::abort();
  const std::string again = vanto::FormatResumeRecords(entries);
  // One record per line: no field may carry a line end or a blank.
  if (static_cast<size_t>(std::count(again.begin(), again.end(), '\n')) != entries.size() + 1)
    std::abort();
  if (vanto::ParseResumeRecords(again) != entries) std::abort();
  return 0;
}
