// Reading attribute records: content through the blob reader, parsing and lookup in the library.
#include "tools/tavix/records.h"

#include <algorithm>
#include <cstring>

#include "archive/entry_kind.h"
#include "archive/entry_reader.h"
#include "codec/blob_writer.h"
#include "common/display.h"
#include "common/program.h"
#include "ecc/code_table.h"
#include "tools/tavix/tavix.h"

// The limit is tested before the insert, so content never grows past kAttrRecordMax, and a refused
// chunk leaves the earlier bytes as they were.
bool RecordSink::write(const uint8_t *data, size_t len) {
  if (content.size() + len > kAttrRecordMax) return false;
  content.insert(content.end(), data, data + len);
  return true;
}

bool RecordSink::restart() {
  content.clear();
  return true;
}

// On failure the caller's vector is left untouched, because the bytes gather in a local sink and
// are moved out only after the last check.
bool read_record_content(int fd, uint64_t blob_offset, const EntryInfo &info,
                         std::vector<uint8_t> *content) {
  // The size the entry claims is tested first, so an oversized record is refused before any read.
  if (info.original_size > kAttrRecordMax) return false;
  StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
    // The range test subtracts instead of adding, so a huge offset cannot wrap around. With
    // stored_size 100, at 90 and n 20, the remainder is 10 and the read is refused.
    if (at > info.stored_size || n > info.stored_size - at) return false;
    return read_stored_into(fd, int64_t(blob_offset + at), n, out).ok();
  };
  RecordSink sink;
  BlobReadResult res;
  if (read_blob(stored_blob_of(info), source, &sink, BlobReadOptions(), &res) != BLOB_READ_OK ||
      res.content_len != info.original_size)
    return false;
  *content = std::move(sink.content);
  return true;
}

int RecordReader::record(const EntryInfo &info, bool decoded, const std::vector<uint8_t> &content) {
  std::string message;
  int r = record(info, decoded, content, &message);
  if (!message.empty()) diag("%s", message.c_str());
  return r;
}

// Either outcome replaces the state in run_, which later entry() calls consult. The content is
// parsed only when decoded is true, and a parse failure ends the same way as a failed decode,
// except that its message gives the byte offset.
int RecordReader::record(const EntryInfo &info, bool decoded, const std::vector<uint8_t> &content,
                         std::string *message) {
  message->clear();
  std::vector<EntryAttributes> items;
  AttrParseResult r;
  if (decoded) r = parse_attribute_record(content.data(), content.size(), &items);
  if (decoded && r.ok()) {
    if (rename_) {
      std::vector<EntryAttributes> kept;
      for (EntryAttributes &a : items) {
        // rename_ edits the path in place, and a false result leaves the item out of the run.
        // Later lookups must therefore use the renamed paths.
        if (!rename_(&a.path)) continue;
        // A link to an entry that is left out stays unmatched, and is reported as such.
        if (!a.hard_link.empty()) rename_(&a.hard_link);
        kept.push_back(std::move(a));
      }
      items.swap(kept);
    }
    run_.start(std::move(items));
    return EXIT_OK;
  }
  run_.start_lost();
  if (decoded)
    *message = string_printf(
        "%s: %s at byte %llu; the attributes of the entries after it are lost\n",
        quote_name(info.path).c_str(), attr_parse_message(r.status), (unsigned long long)r.offset);
  else
    *message = string_printf(
        "%s: damaged, cannot be recovered; the attributes of the entries after it are lost\n",
        quote_name(info.path).c_str());
  return EXIT_DAMAGED;
}

namespace {

// Why a record's item cannot be the entry's, or null when it fits.
const char *misfit(const EntryInfo &info, const EntryAttributes &a) {
  if (a.sparse && (sparse_data_size(a) != info.original_size || (info.flags & ENTRY_FLAG_DIR)))
    return "its sparse map does not match its content";
  // Neither a hard link nor a device carries bytes of its own, so any content contradicts the
  // item.
  if ((!a.hard_link.empty() || a.has_device) && info.original_size != 0)
    return "a link or device with content";
  uint32_t type = info.mode & kModeTypeMask;
  // These are the octal POSIX type bits of character and block devices.
  if (a.has_device && type != 0020000 && type != 0060000) return "device numbers of no device";
  return nullptr;
}

}  // namespace

const EntryAttributes *RecordReader::entry(const EntryInfo &info, int *status) {
  std::string message;
  const EntryAttributes *a = entry(info, status, &message);
  if (!message.empty()) diag("%s", message.c_str());
  return a;
}

// Null has two meanings, told apart by the message: empty means no item was found for the path,
// otherwise the item was lost or refused and status was raised.
const EntryAttributes *RecordReader::entry(const EntryInfo &info, int *status,
                                           std::string *message) {
  message->clear();
  bool lost = false;
  const EntryAttributes *a = run_.find(info.path, &lost);
  if (lost) {
    *message = string_printf("%s: attributes lost: its attribute record is damaged\n",
                             quote_name(info.path).c_str());
    *status = worst_code(*status, EXIT_DAMAGED);
    return nullptr;
  }
  if (a)
    if (const char *why = misfit(info, *a)) {
      *message = string_printf("%s: attributes not used: %s\n", quote_name(info.path).c_str(), why);
      *status = worst_code(*status, EXIT_DAMAGED);
      return nullptr;
    }
  return a;
}

// The whole run is looked up here, in order, with each status and message stored and not reported.
// The diagnostics come out later, when entry(k) is called.
RecordRun::RecordRun(std::function<bool(std::string *)> rename, const EntryInfo &info, bool decoded,
                     const std::vector<uint8_t> &content, const EntryInfo *run, size_t n)
    : reader_(std::move(rename)) {
  status_ = reader_.record(info, decoded, content, &message_);
  entries_.resize(n);
  for (size_t k = 0; k < n; k++) {
    Item &item = entries_[k];
    item.attrs = reader_.entry(run[k], &item.status, &item.message);
  }
}

const EntryAttributes *RecordRun::entry(size_t k, int *status) const {
  if (k >= entries_.size()) return nullptr;
  const Item &item = entries_[k];
  // The message is printed on every call, so asking twice for one entry reports it twice.
  if (!item.message.empty()) diag("%s", item.message.c_str());
  *status = worst_code(*status, item.status);
  return item.attrs;
}

// Returns 0 with the new record in info and stored, 1 if the record is unreadable or loses no
// item, 2 if no item would be left, and -1 if rebuilding fails. Only 0 changes info, but -1 can
// leave partial bytes in stored. gone must be as long as run.
int prune_record(int fd, uint64_t blob_offset, const EntryInfo &old,
                 const std::vector<std::string> &run, const std::vector<bool> &gone,
                 EntryInfo *info, std::vector<uint8_t> *stored) {
  std::vector<uint8_t> content;
  std::vector<EntryAttributes> items;
  if (!read_record_content(fd, blob_offset, old, &content) ||
      !parse_attribute_record(content.data(), content.size(), &items).ok())
    return 1;
  // Each entry of the run takes its item as a reader would find it.
  std::vector<bool> drop(items.size(), false);
  // The search resumes after the last match. With items a, b, c and run a, x, c, a takes item 0, x
  // finds nothing and leaves next at 1, then c takes item 2. Repeated paths thus pair up in order.
  size_t next = 0;
  bool any = false;
  for (size_t e = 0; e < run.size(); e++)
    for (size_t i = next; i < items.size(); i++) {
      if (items[i].path != run[e]) continue;
      next = i + 1;
      if (gone[e]) drop[i] = any = true;
      break;
    }
  if (!any) return 1;
  AttributeRecordBuilder b;
  for (size_t i = 0; i < items.size(); i++)
    if (!drop[i] && !b.add(items[i])) return -1;
  if (b.count() == 0) return 2;
  content = b.take();
  EccPolicy policy;
  // The new blob keeps the old one's error correction code, if it had one.
  if (old.flags & ENTRY_FLAG_ECC) policy.code = bch_code_by_id(old.code_id());
  BlobParams params = old.level ? blob_params_sized(old.level, content.size(), BLOB_MEMBER_SIZE)
                                : blob_params_for_level(0);
  BlobResult r;
  for (int attempt = 0;; attempt++) {
    // A failed first attempt may already have appended bytes, which must not precede the second.
    stored->clear();
    BlobWriter w(params, policy, [stored](const uint8_t *d, uint64_t n) {
      stored->insert(stored->end(), d, d + n);
      return true;
    });
    if (w.write(content.data(), content.size()) != 0) return -1;
    int rc = w.finish(&r);
    if (rc == 0) break;
    // A positive result earns one retry at level 0; a second one is a failure.
    if (rc < 0 || attempt > 0) return -1;
    params = blob_params_for_level(0);  // lzip did not shrink it: stored as it is
  }
  *info = old;
  info->level = uint8_t(r.level_used);
  // The id is split over two bytes, so 0x0123 gives lo 0x23 and hi 0x01. Zero stands for no code.
  uint16_t code_id = r.stored.code ? r.stored.code->id : 0;
  info->code_id_lo = uint8_t(code_id & 0xFF);
  info->code_id_hi = uint8_t(code_id >> 8);
  // The flags are assigned afresh, so no other flag of the old entry carries over.
  info->flags = r.stored.code ? ENTRY_FLAG_ECC : 0;
  std::memcpy(info->digest, r.digest, 32);
  info->blob_crc16 = r.stored.crc16;
  info->original_size = r.content_size;
  info->stored_size = r.stored.stored_size;
  info->blob_size = r.stored.blob_size;
  info->mode &= 07777;  // the writer adds the path's check again
  return 0;
}
