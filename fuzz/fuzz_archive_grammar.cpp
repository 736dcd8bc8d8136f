// libFuzzer target: whole archives, mutated by their grammar rather than byte by byte. The
// mutator parses the archive into entries and changes one thing a writer could have written
// (a header field, a path, a mode word, the content or the lzip members of a blob, a field of
// a recovery packet) and seals again every checksum around it (the header's CRC-32, the blob's
// parity and CRC-16, the digest, the packet's CRC-32), so that the readers' deeper checks are
// reached instead of the first CRC. The target runs the strict scan, the salvage reader and
// the unpacker on the result and checks their promises.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/header.h"
#include "archive/le.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "codec/blob_writer.h"
#include "codec/compress.h"
#include "codec/pack.h"
#include "codec/unpack.h"
#include "ecc/levels.h"
#include "integrity/sha256.h"
#include "recovery/recovery.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

// Header field offsets (archive/header.cpp).
constexpr int kLevel = 2, kCodeLo = 3, kFlags = 4, kCodeHi = 5, kOriginal = 6, kStored = 14,
              kBlob = 22, kDigest = 30, kMode = 62, kMtime = 66, kCrc16 = 74, kCrc32 = 76;
// Contents larger than this are not decoded (by the mutator or the target).
constexpr uint64_t kMaxContent = uint64_t(4) << 20;
const char kRecoveryPrefix[] = ".tavix-recovery/";

struct Entry {
  uint8_t h[ENTRY_HEADER_SIZE];
  std::string path;
  std::vector<uint8_t> stored;
  bool recovery() const { return path.rfind(kRecoveryPrefix, 0) == 0; }
};

struct Archive {
  uint8_t header[ARCHIVE_HEADER_SIZE];
  std::vector<Entry> entries;
  bool end_marker = true;
  std::vector<uint8_t> trailing;
};

// The archive's structure, without checking any checksum; false when it does not parse.
bool parse(const uint8_t *p, size_t n, Archive *a) {
  if (n < ARCHIVE_HEADER_SIZE) return false;
  std::memcpy(a->header, p, ARCHIVE_HEADER_SIZE);
  size_t at = ARCHIVE_HEADER_SIZE;
  a->end_marker = false;
  while (at + 2 <= n) {
    uint16_t path_len = load_le16(p + at);
    if (path_len == 0) {
      a->end_marker = true;
      a->trailing.assign(p + at + 2, p + n);
      return true;
    }
    if (n - at < size_t(ENTRY_HEADER_SIZE) + path_len) return false;
    Entry e;
    std::memcpy(e.h, p + at, ENTRY_HEADER_SIZE);
    e.path.assign(reinterpret_cast<const char *>(p + at + ENTRY_HEADER_SIZE), path_len);
    at += ENTRY_HEADER_SIZE + path_len;
    uint64_t stored = load_le64(e.h + kStored);
    if (stored > n - at) return false;
    e.stored.assign(p + at, p + at + stored);
    at += size_t(stored);
    a->entries.push_back(std::move(e));
  }
  return at == n;
}

std::vector<uint8_t> serialize(const Archive &a) {
  std::vector<uint8_t> out(a.header, a.header + ARCHIVE_HEADER_SIZE);
  for (const Entry &e : a.entries) {
    out.insert(out.end(), e.h, e.h + ENTRY_HEADER_SIZE);
    out.insert(out.end(), e.path.begin(), e.path.end());
    out.insert(out.end(), e.stored.begin(), e.stored.end());
  }
  if (a.end_marker) {
    out.push_back(0);
    out.push_back(0);
  }
  out.insert(out.end(), a.trailing.begin(), a.trailing.end());
  return out;
}

void seal_header(Entry *e) {
  store_le16(e->h, uint16_t(e->path.size()));
  store_le32(e->h + kCrc32, crc32_buf(e->h, kCrc32));
}

uint16_t code_of(const Entry &e) { return uint16_t(e.h[kCodeLo] | (e.h[kCodeHi] << 8)); }

// The entry's content when its blob decodes and checks; false otherwise.
bool content_of(const Entry &e, std::vector<uint8_t> *content) {
  uint64_t original = load_le64(e.h + kOriginal);
  if (original > kMaxContent) return false;
  uint64_t len = 0;
  int corrected = 0;
  UnpackTrace trace;
  return unpack_blob_traced(e.stored.data(), e.stored.size(), e.h[kLevel] != 0,
                            (e.h[kFlags] & ENTRY_FLAG_ECC) != 0, code_of(e), e.h + kDigest,
                            load_le64(e.h + kBlob), content, &len, &corrected,
                            load_le16(e.h + kCrc16), original, &trace) == 0 &&
         (content->resize(len), true);
}

// Stores `blob` (the content itself at level 0, else its lzip members) under `policy` and
// seals the header around it: sizes, code, CRC-16 and, when `content` is given, the digest.
bool seal_blob(Entry *e, const std::vector<uint8_t> &blob, int level, const EccPolicy &policy,
               const std::vector<uint8_t> *content) {
  std::vector<uint8_t> stored;
  StoredWriter w(policy, [&](const uint8_t *d, uint64_t n) {
    stored.insert(stored.end(), d, d + n);
    return true;
  });
  StoredResult r;
  if (w.write(blob.data(), blob.size()) != 0 || w.finish(&r) != 0) return false;
  e->stored = std::move(stored);
  e->h[kLevel] = uint8_t(level);
  uint16_t code = r.code ? r.code->id : 0;
  e->h[kCodeLo] = uint8_t(code & 0xFF);
  e->h[kCodeHi] = uint8_t(code >> 8);
  e->h[kFlags] = uint8_t((e->h[kFlags] & ~ENTRY_FLAG_ECC) | (r.code ? ENTRY_FLAG_ECC : 0));
  store_le64(e->h + kStored, r.stored_size);
  store_le64(e->h + kBlob, r.blob_size);
  store_le16(e->h + kCrc16, r.crc16);
  if (content) {
    store_le64(e->h + kOriginal, content->size());
    sha256(content->data(), content->size(), e->h + kDigest);
  }
  seal_header(e);
  return true;
}

// The content packed afresh at `level`, every seal made.
bool repack(Entry *e, const std::vector<uint8_t> &content, int level, const EccPolicy &policy) {
  std::vector<uint8_t> blob = content;
  uint64_t n = 0;
  if (level != 0 && compress_blob(content.data(), content.size(), level, &blob, &n) != 0)
    return false;
  if (level != 0) blob.resize(n);
  return seal_blob(e, blob, level, policy, &content);
}

template <typename T>
const T &pick(std::mt19937 &rng, const std::vector<T> &v) {
  return v[rng() % v.size()];
}

void mutate_header_field(Entry *e, std::mt19937 &rng) {
  static const std::vector<int> fields = {
      kLevel,  kCodeLo,     kFlags, kCodeHi,    kOriginal, kOriginal + 7,
      kStored, kStored + 7, kBlob,  kBlob + 7,  kDigest,   kDigest + 31,
      kMode,   kMode + 3,   kMtime, kMtime + 7, kCrc16};
  static const std::vector<uint8_t> values = {0, 1, 2, 4, 6, 9, 10, 0x7F, 0x80, 0xFE, 0xFF};
  int at = rng() % 3 == 0 ? 2 + int(rng() % (kCrc32 - 2)) : pick(rng, fields);
  e->h[at] = rng() % 2 ? pick(rng, values) : uint8_t(e->h[at] + (rng() % 2 ? 1 : -1));
  seal_header(e);
}

void mutate_path(Archive *a, size_t i, std::mt19937 &rng) {
  const std::string &other = a->entries[rng() % a->entries.size()].path;
  const std::string self = a->entries[i].path;
  const std::vector<std::string> paths = {"../" + self,
                                          "/" + self,
                                          self + "/..",
                                          "a/../" + self,
                                          self + "/x",
                                          other,
                                          other + "/" + self,
                                          "./" + self,
                                          self + "//y",
                                          self + "/",
                                          std::string("a\0b", 3),
                                          "\x1b[2J" + self,
                                          "\xff\xfe",
                                          std::string(300, 'n'),
                                          self.substr(0, self.size() / 2),
                                          ".tavix-recovery/0",
                                          "."};
  a->entries[i].path = pick(rng, paths);
  if (a->entries[i].path.size() > ENTRY_PATH_MAX) a->entries[i].path.resize(ENTRY_PATH_MAX);
  seal_header(&a->entries[i]);
}

void mutate_mode(Entry *e, std::mt19937 &rng) {
  static const std::vector<uint32_t> modes = {0100644, 0120777,    0010644,   0140755, 0060600,
                                              0020600, 0040755,    04755,     06777,   01777,
                                              0,       0xFFFFFFFF, 0x2D807777};
  store_le32(e->h + kMode, pick(rng, modes));
  if (rng() % 4 == 0) e->h[kFlags] ^= ENTRY_FLAG_DIR;
  seal_header(e);
}

EccPolicy some_policy(std::mt19937 &rng) { return ecc_policy_for_level(int(rng() % 8)); }

// A change to the content (or, for a link, its target), repacked with every seal; sometimes
// one seal is broken again, as damage would.
void mutate_content(Entry *e, std::mt19937 &rng) {
  std::vector<uint8_t> c;
  if (!content_of(*e, &c)) return;
  switch (rng() % 5) {
    case 0:
      if (!c.empty()) c[rng() % c.size()] ^= uint8_t(1 + rng() % 255);
      break;
    case 1:
      c.resize(c.empty() ? 0 : rng() % c.size());
      break;
    case 2:
      c.insert(c.end(), 1 + rng() % 5000, uint8_t(rng()));
      break;
    case 3: {
      static const std::vector<std::string> targets = {"../../etc/passwd", "/etc/shadow", "",
                                                       "a/../../b", std::string(5000, 'l')};
      const std::string &t = pick(rng, targets);
      c.assign(t.begin(), t.end());
      break;
    }
    default:
      break;  // the same content under another level or code
  }
  static const std::vector<int> levels = {0, 1, 6};
  if (!repack(e, c, pick(rng, levels), some_policy(rng))) return;
  switch (rng() % 4) {
    case 0:  // a flipped stored bit, for error correction to mend
      if (!e->stored.empty()) e->stored[rng() % e->stored.size()] ^= uint8_t(1 << (rng() % 8));
      break;
    case 1:  // the digest of other content
      e->h[kDigest + rng() % 32] ^= 1;
      seal_header(e);
      break;
    default:
      break;
  }
}

// The content cut into lzip members that are each whole and sealed, then members dropped,
// repeated, swapped or cut, or bytes put after them; the blob's parity and CRC-16 are made
// again, and the digest is that of what the members now decompress to (the old one when they
// do not).
void mutate_members(Entry *e, std::mt19937 &rng) {
  std::vector<uint8_t> c;
  if (!content_of(*e, &c)) return;
  std::vector<std::vector<uint8_t>> members;
  size_t pieces = 1 + rng() % 3;
  for (size_t k = 0, at = 0; k < pieces; k++) {
    size_t end = k + 1 == pieces ? c.size() : std::min(c.size(), at + c.size() / pieces);
    std::vector<uint8_t> m;
    uint64_t n = 0;
    if (compress_blob(c.data() + at, end - at, 1, &m, &n) != 0) return;
    m.resize(n);
    members.push_back(std::move(m));
    at = end;
  }
  size_t k = rng() % members.size();
  switch (rng() % 6) {
    case 0:
      if (members.size() > 1) members.erase(members.begin() + long(k));
      break;
    case 1:
      members.insert(members.begin() + long(k), members[k]);
      break;
    case 2:
      std::swap(members[k], members[rng() % members.size()]);
      break;
    case 3:
      members[k].resize(members[k].size() - std::min<size_t>(members[k].size(), 1 + rng() % 30));
      break;
    case 4:
      members.back().insert(members.back().end(), 1 + rng() % 40, uint8_t(rng()));
      break;
    default:
      break;
  }
  std::vector<uint8_t> blob;
  for (const std::vector<uint8_t> &m : members) blob.insert(blob.end(), m.begin(), m.end());
  std::vector<uint8_t> now;
  uint64_t now_len = 0;
  bool decodes = decompress_blob(blob.data(), blob.size(), &now, &now_len, kMaxContent) == 0;
  if (decodes) now.resize(now_len);
  seal_blob(e, blob, 1, some_policy(rng), decodes ? &now : nullptr);
}

// One field of one recovery packet changed and its CRC-32 made again; the entry repacked.
void mutate_recovery(Entry *e, std::mt19937 &rng) {
  std::vector<uint8_t> c;
  if (!content_of(*e, &c)) return;
  std::vector<std::pair<uint64_t, uint64_t>> spans = recovery_packet_spans(c.data(), c.size());
  if (spans.empty()) return;
  auto [at, len] = spans[rng() % spans.size()];
  if (len <= 12) return;
  static const std::vector<uint64_t> fields = {12, 16, 24, 40, 44, 48, 56, 64, 72};
  uint64_t off = rng() % 2 ? pick(rng, fields) : 12 + rng() % (len - 12);
  if (off >= len) off = 12;
  c[at + off] = rng() % 2 ? uint8_t(rng()) : uint8_t(c[at + off] + 1);
  store_le32(c.data() + at + 8, crc32_buf(c.data() + at + 12, size_t(len - 12)));
  repack(e, c, 0, ecc_policy_for_level(int(rng() % 8)));
}

void mutate_structure(Archive *a, std::mt19937 &rng) {
  size_t n = a->entries.size();
  switch (rng() % 5) {
    case 0:
      if (n) a->entries.insert(a->entries.begin() + long(rng() % (n + 1)), a->entries[rng() % n]);
      break;
    case 1:
      if (n) a->entries.erase(a->entries.begin() + long(rng() % n));
      break;
    case 2:
      if (n > 1) std::swap(a->entries[rng() % n], a->entries[rng() % n]);
      break;
    case 3:
      a->end_marker = !a->end_marker;
      break;
    default:
      a->trailing.assign(1 + rng() % 8, uint8_t(rng()));
      break;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  Archive a;
  if (rng() % 8 == 0 || !parse(data, size, &a) || a.entries.empty())
    return LLVMFuzzerMutate(data, size, max_size);
  size_t i = rng() % a.entries.size();
  for (size_t j = 0; j < a.entries.size() && rng() % 3 == 0; j++)
    if (a.entries[j].recovery()) i = j;  // recovery entries are few: chosen more often
  Entry &e = a.entries[i];
  switch (rng() % 6) {
    case 0:
      mutate_header_field(&e, rng);
      break;
    case 1:
      mutate_path(&a, i, rng);
      break;
    case 2:
      mutate_mode(&e, rng);
      break;
    case 3:
      if (e.recovery())
        mutate_recovery(&e, rng);
      else
        mutate_content(&e, rng);
      break;
    case 4:
      mutate_members(&e, rng);
      break;
    default:
      mutate_structure(&a, rng);
      break;
  }
  std::vector<uint8_t> out = serialize(a);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("archive", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  // The strict scan: every entry it accepts has a safe path and lies inside the file.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  EntryIndex index;
  ScanResult scan = scan_archive_file(path.c_str(), &index);
  if (scan.ok())
    for (const EntryIndexItem &item : index.items)
      if (check_entry_path(item.path.data(), item.path.size()) != 0 || item.header_offset < 0 ||
          uint64_t(item.header_offset) + item.span > size)
        std::abort();
  // Every entry the salvage reader finds: the unpacker fails cleanly or gives content of the
  // recorded digest, never longer than the recorded size; the content of a recovery entry goes
  // to the packet parser.
  std::vector<SalvageEntry> entries;
  SalvageReport report;
  if (salvage_archive_entries(fd, &entries, &report) == 0) {
    for (const SalvageEntry &e : entries) {
      if (e.truncated || e.info.original_size > kMaxContent) continue;
      std::vector<uint8_t> stored(size_t(e.info.stored_size));
      if (pread(fd, stored.data(), stored.size(), off_t(e.blob_offset)) != ssize_t(stored.size()))
        continue;
      std::vector<uint8_t> content;
      uint64_t len = 0;
      int corrected = 0;
      UnpackTrace trace;
      if (unpack_blob_traced(stored.data(), stored.size(), e.info.level != 0,
                             (e.info.flags & ENTRY_FLAG_ECC) != 0, e.info.code_id(), e.info.digest,
                             e.info.blob_size, &content, &len, &corrected, e.info.blob_crc16,
                             e.info.original_size, &trace) != 0)
        continue;
      uint8_t check[32];
      sha256(content.data(), len, check);
      // Never more than the recorded size (the unpacker's limit), and proven by the digest.
      if (len > e.info.original_size || std::memcmp(check, e.info.digest, 32) != 0) std::abort();
      if (e.info.path.rfind(kRecoveryPrefix, 0) == 0) {
        RecoveryParseResult r = parse_recovery_packets(content.data(), size_t(len));
        if (r.ok() && (r.set.crcs.size() != r.set.layout.blocks() ||
                       r.set.crc_known.size() != r.set.layout.blocks()))
          std::abort();
      }
    }
  }
  close(fd);
  return 0;
}
