// -v lines and -l's text and JSON listings.
#include "tools/tavix/listing.h"

#include <cinttypes>
#include <ctime>

#include "archive/entry_kind.h"
#include "archive/select.h"
#include "common/display.h"
#include "tools/tavix/link_target.h"
#include "tools/tavix/recovery.h"

// The slash is added after quoting, so it stands outside whatever quote_name returns. One fwrite,
// which stdio locks, keeps a line in one piece when threads share `to`.
void verbose_entry(const std::string &path, bool dir, FILE *to) {
  std::string line = quote_name(path);
  if (dir) line.push_back('/');
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), to);
}

// With the archive on standard output, a path line there would land among the archive's bytes.
FILE *verbose_stream(const TavixOptions &o) { return o.archive == "-" ? stderr : stdout; }

// Below 10 units one decimal is kept, from there on whole units, and both round up: 1025 gives
// 1.1K, 10189 gives 10K (9.95 rounds up to 100 tenths) and 1048575 gives 1.0M.
std::string human_size(uint64_t bytes) {
  static const char kUnits[] = "KMGTPE";
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, bytes);
    return buf;
  }
  // Whole units of 1024^(u+1) and tenths, rounded up as ls does.
  int u = 0;
  long double x = (long double)bytes / 1024;
  // Stops at the last unit, E: the largest uint64_t is just under 16E, so kUnits[u] stays in
  // range.
  while (x >= 1024 && u < 5) {
    x /= 1024;
    u++;
  }
  long double tenths = __builtin_ceill(x * 10);
  if (tenths < 100) {
    std::snprintf(buf, sizeof buf, "%.1Lf%c", tenths / 10, kUnits[u]);
    return buf;
  }
  long double whole = __builtin_ceill(x);
  // Rounding up can reach 1024 though x is below it; the next unit's 1.0 is shown then, not 1024K.
  if (whole >= 1024 && u < 5) {
    std::snprintf(buf, sizeof buf, "1.0%c", kUnits[u + 1]);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.0Lf%c", whole, kUnits[u]);
  return buf;
}

std::string list_time(int64_t seconds, bool utc) {
  time_t tt = time_t(seconds);
  struct tm tm;
  char buf[64];
  // Both steps can fail: the conversion when the year does not fit struct tm, strftime when the
  // text does not fit buf. The plain number is shown then.
  if (!(utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    std::snprintf(buf, sizeof buf, "%" PRId64, seconds);
  return buf;
}

namespace {

// The mode as stat(2) gives it: the file-type bits of the entry's kind and its permission bits
// (the stored word carries its path's check in bits 16-31, which --json shows as mode_word).
uint32_t posix_mode(const EntryInfo &info) {
  // Indexed by the value of EntryKind, so this order must follow the enum's.
  static const uint32_t kType[] = {kModeRegular, 0040000, kModeSymlink, kModeFifo};
  return kType[int(entry_kind(info))] | (info.mode & 07777);
}

}  // namespace

namespace {

// ISO 8601 with the zone's offset ("2024-05-01T12:00:00+02:00"); null when out of range.
std::string iso_time(int64_t seconds, bool utc) {
  time_t tt = time_t(seconds);
  struct tm tm;
  char buf[64];
  if (!(utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
    return "null";
  std::string s = buf;
  // %z writes "+0200"; the colon goes before its last two digits to make "+02:00".
  s.insert(s.size() - 2, ":");
  // The quotes are part of the result, so the caller can insert either this or a bare null as a
  // JSON value.
  return "\"" + s + "\"";
}

const char *kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::kDirectory:
      return "directory";
    case EntryKind::kSymlink:
      return "symlink";
    case EntryKind::kFifo:
      return "fifo";
    default:
      return "file";
  }
}

}  // namespace

void Lister::entry(const EntryInfo &info, int64_t header_offset) {
  std::string target;
  // The blob starts after the fixed header and the path, which gives its offset. A target is read
  // only when there is a descriptor; a failed read still lists the entry, without a target.
  bool have_target =
      entry_kind(info) == EntryKind::kSymlink && fd_ >= 0 &&
      read_link_target(fd_, uint64_t(header_offset) + ENTRY_HEADER_SIZE + info.path.size(), info,
                       &target);
  entry(info, header_offset, have_target ? &target : nullptr);
}

void Lister::entry(const EntryInfo &info, int64_t header_offset, const std::string *link_target) {
  bool dir = (info.flags & ENTRY_FLAG_DIR) != 0;
  entries_++;
  dirs_ += dir;
  size_ += info.original_size;
  stored_ += info.stored_size;
  char perms[11];
  entry_mode_string(info, perms);
  EntryKind kind = entry_kind(info);
  // A link shows its target as tar -tv does; one that does not decode shows none.
  bool have_target = link_target != nullptr;
  // A reference must bind to something; info.path stands in and is not shown as a target, since
  // both uses test have_target.
  const std::string &target = have_target ? *link_target : info.path;
  if (!o_.json) {
    std::string size;
    if (o_.human) size = human_size(info.original_size);
    char head[64];
    if (o_.human)
      std::snprintf(head, sizeof head, "%s %12s ", perms, size.c_str());
    else
      std::snprintf(head, sizeof head, "%s %12" PRIu64 " ", perms, info.original_size);
    // last_time_ starts at -1, itself a valid time, so the empty text is what marks the cache as
    // unfilled. One cache serves both forms because a Lister prints only one of them.
    if (info.mtime != last_time_ || last_text_.empty()) {
      last_text_ = list_time(info.mtime, o_.utc);
      last_time_ = info.mtime;
    }
    std::string line = head + last_text_ + " " + quote_name(info.path);
    if (have_target) line += " -> " + quote_name(target);
    if (is_recovery_entry(info.path)) line += "  (recovery data)";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return;
  }
  bool lossless = true;
  std::string path = json_escape(info.path, &lossless);
  static const char kHex[] = "0123456789abcdef";
  char digest[65];
  for (int i = 0; i < 32; i++) {
    digest[2 * i] = kHex[info.digest[i] >> 4];
    digest[2 * i + 1] = kHex[info.digest[i] & 15];
  }
  digest[64] = '\0';
  if (info.mtime != last_time_ || last_text_.empty()) {
    last_text_ = iso_time(info.mtime, o_.utc);
    last_time_ = info.mtime;
  }
  std::string line = "{\"type\":\"" + std::string(kind_name(kind)) + "\",\"path\":\"" + path + "\"";
  if (have_target) {
    bool target_lossless = true;
    std::string t = json_escape(target, &target_lossless);
    // A target that is no UTF-8 is left out rather than shown changed.
    if (target_lossless) line += ",\"link_target\":\"" + t + "\"";
  }
  if (!lossless) {
    // The name is no UTF-8: its bytes in hex, since the string above cannot hold them.
    std::string hex;
    char b[2];
    // The loop variable is unsigned because a signed char from 0x80 up would make c >> 4 a
    // negative index into kHex.
    for (unsigned char c : info.path) {
      b[0] = kHex[c >> 4];
      b[1] = kHex[c & 15];
      hex.append(b, 2);
    }
    line += ",\"path_hex\":\"" + hex + "\"";
  }
  // Only fields of bounded length go through this buffer; path and target are appended to `line`
  // directly.
  char rest[640];
  std::snprintf(
      rest, sizeof rest,
      ",\"mode\":%" PRIu32 ",\"mode_word\":%" PRIu32 ",\"permissions\":\"%s\",\"size\":%" PRIu64
      ",\"stored_size\":%" PRIu64 ",\"blob_size\":%" PRIu64
      ",\"level\":%u,\"flags\":%u,\"ecc\":%s,\"code_id\":%u,\"blob_crc16\":%u"
      ",\"sha256\":\"%s\",\"mtime\":%" PRId64
      ",\"mtime_text\":%s"
      ",\"header_offset\":%" PRId64 "%s}\n",
      posix_mode(info), info.mode, perms, info.original_size, info.stored_size, info.blob_size,
      unsigned(info.level), unsigned(info.flags), (info.flags & ENTRY_FLAG_ECC) ? "true" : "false",
      unsigned(info.code_id()), unsigned(info.blob_crc16), digest, info.mtime, last_text_.c_str(),
      header_offset, is_recovery_entry(info.path) ? ",\"recovery\":true" : "");
  line += rest;
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Files are the entries that are no directories, so links and FIFOs count as files: a directory, a
// file and a link give 1 directory and 2 files. JSON's summary does not need --totals.
void Lister::finish(bool damaged) {
  if (o_.json) {
    std::printf("{\"type\":\"summary\",\"entries\":%" PRIu64 ",\"directories\":%" PRIu64
                ",\"files\":%" PRIu64 ",\"size\":%" PRIu64 ",\"stored_size\":%" PRIu64
                ",\"salvaged\":%s}\n",
                entries_, dirs_, entries_ - dirs_, size_, stored_, damaged ? "true" : "false");
    return;
  }
  if (!o_.totals) return;
  std::string size = o_.human ? human_size(size_) : std::to_string(size_);
  std::string stored = o_.human ? human_size(stored_) : std::to_string(stored_);
  std::printf("%" PRIu64 " entries (%" PRIu64 " directories, %" PRIu64
              " files): %s bytes, %s stored\n",
              entries_, dirs_, entries_ - dirs_, size.c_str(), stored.c_str());
}
