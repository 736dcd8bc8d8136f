// What can be had of an entry whose content fails verification: the codewords that still
// decode (the others as stored), and of an lzip stream the members that still decode, each at
// its place in the content. For tavix -x --keep-damaged; nothing of it is proven whole.
#pragma once

#include <cstdint>
#include <vector>

struct ContentRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct PartialContent {
  std::vector<uint8_t> content;    // original_size bytes, unless `shifted`
  std::vector<ContentRange> lost;  // content known bad: as stored (level 0) or zeros (lzip)
  uint64_t codewords = 0, codewords_failed = 0;
  uint64_t members = 0, members_failed = 0;
  // A member whose size could not be told was left out: what follows it sits that much earlier
  // than in the original, so the content is shorter.
  bool shifted = false;
  uint64_t good_bytes() const;
};

// From the `stored_len` stored bytes of an entry (`compressed`: level above 0; `ecc` with
// `code_id`; `blob_size` and `original_size` from its header). 0 with `out` filled, -1 for an
// unknown code id or a blob size above the stored length. The content is held whole: the caller
// bounds `original_size`.
int partial_content(const uint8_t *stored, uint64_t stored_len, bool compressed, bool ecc,
                    uint16_t code_id, uint64_t blob_size, uint64_t original_size,
                    PartialContent *out);
