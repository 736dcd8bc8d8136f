// libFuzzer target: parses arbitrary bytes as an attribute record; what parses must encode again
// to a record that parses to the same items.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<EntryAttributes> items;
  if (!parse_attribute_record(data, size, &items).ok()) return 0;
  AttributeRecordBuilder b;
  for (const EntryAttributes &a : items)
    if (!b.add(a)) std::abort();
  std::vector<uint8_t> again = b.take();
  std::vector<EntryAttributes> back;
  if (!parse_attribute_record(again.data(), again.size(), &back).ok() || back != items)
    std::abort();
  return 0;
}
