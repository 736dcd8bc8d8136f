// libFuzzer target: mount-table field decoding never reads past its field.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mount/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private copy with no terminator, so a read past `size` is caught by ASan.
  std::vector<char> field(data, data + size);
  std::string out = unescape_mount_field(field.data(), field.size());
  if (out.size() > size) std::abort();
  return 0;
}
