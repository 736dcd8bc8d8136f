// Gathering and packing the attribute record of a run, for tavix -c and the mount's commit.
#include "codec/record_pack.h"

#include <algorithm>

#include "codec/entry_pack.h"

RecordRun gather_record_run(size_t first, size_t count,
                            const std::function<const EntryAttributes *(size_t)> &item) {
  RecordRun run;
  AttributeRecordBuilder b;
  size_t k = first;
  for (; k < count && b.count() < kAttrRunEntries && b.size() < kAttrRunBytes; k++) {
    const EntryAttributes *a = item(k);
    if (!a) continue;
    if (b.add(*a)) {
      if (a->has_mtime) run.newest = std::max(run.newest, a->mtime.sec);
      continue;
    }
    if (b.count() > 0) break;  // the record is full: the next run takes it
    run.refused.push_back(k);
  }
  run.end = k;
  run.items = b.count();
  run.content = b.take();
  return run;
}

bool pack_record_entry(const std::vector<uint8_t> &content, uint64_t number, int64_t mtime,
                       int level, const EccPolicy &policy, uint64_t member_size,
                       LzMemberEncoder *encoder, EntryInfo *info, std::vector<uint8_t> *stored) {
  BlobResult r;
  if (!pack_whole(content.data(), content.size(), level, policy, encoder, stored, &r, member_size))
    return false;
  *info = EntryInfo();
  info->path = attribute_entry_path(number);
  info->mode = 0644;
  info->mtime = mtime;
  set_packed_fields(info, r);
  return true;
}
