// The recovery entries of an archive: finding their set with bounded memory, writing them around
// the entries, and the rules that keep a set from ever standing in for intact entries.
#include "recovery/archive_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "archive/crc32.h"
#include "archive/le.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/path_name.h"
#include "common/program.h"
#include "common/temp_files.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "recovery_internal.h"

namespace {

constexpr size_t kCopyChunk = size_t(1) << 20;
constexpr size_t kWindow = size_t(1) << 20;
// Stripes are written with 4 KiB blocks; a larger claim up to this is still read. The wide
// layout's blocks grow with the range, up to 64 MiB.
constexpr uint32_t kMaxBlockSize = uint32_t(1) << 16;
constexpr uint32_t kMaxWideBlockSize = uint32_t(64) << 20;
constexpr size_t kMainPacket = kRecoveryPacketHeader + kMainBody;
constexpr size_t kMainPacketWide = kRecoveryPacketHeader + kMainBodyWide;
constexpr size_t kMaxChecksumPacket = kRecoveryPacketHeader + 16 + 4 * size_t{kChecksumsPerPacket};

// Up to `n` bytes at `at`; fewer only at the end of the file. -1 with errno on a failed read.
ssize_t read_full(int fd, uint64_t at, uint8_t *p, size_t n) { return pread_all(fd, p, n, at); }

bool write_full(int fd, uint64_t at, const uint8_t *p, size_t n) {
  return pwrite_all(fd, p, n, at);
}

// An unnamed file, beside `near` when its directory allows (same file system, room for an
// archive's worth), else in $TMPDIR or /tmp. Invalid with errno.
UniqueFd unnamed_temp(const std::string &near) {
  UniqueFd fd = open_unnamed_temp(dir_of(near).c_str());
  return fd ? std::move(fd) : open_unnamed_temp(temp_dir());
}

// The pieces of a file read in order as one stream, through a window that keeps the bytes not
// yet consumed.
class PieceStream {
 public:
  PieceStream(int fd, const ByteRanges &pieces) : fd_(fd), pieces_(pieces) {}
  // Reads until the window holds `want` bytes or the pieces end; false on a failed read.
  bool fill(size_t want) {
    while (buf_.size() < want && piece_ < pieces_.size()) {
      const auto &[at, n] = pieces_[piece_];
      if (done_ == n) {
        piece_++, done_ = 0;
        continue;
      }
      size_t take = size_t(std::min<uint64_t>(n - done_, std::max(want - buf_.size(), kWindow)));
      size_t old = buf_.size();
      buf_.resize(old + take);
      ssize_t got = read_full(fd_, at + done_, buf_.data() + old, take);
      if (got < 0) return false;
      buf_.resize(old + size_t(got));
      if (size_t(got) < take) {
        done_ = n;  // the file ends inside this piece
      } else {
        done_ += take;
      }
    }
    return true;
  }
  void drop(size_t n) { buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(n)); }
  const uint8_t *data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  bool ended() const { return piece_ >= pieces_.size(); }

 private:
  int fd_;
  const ByteRanges &pieces_;
  size_t piece_ = 0;
  uint64_t done_ = 0;
  std::vector<uint8_t> buf_;
};

// Calls `at(p, avail)` for every magic in the stream, where at least min(max_packet, rest of
// the stream) bytes follow it; `at` returns the bytes to skip (the packet's length, or 1).
template <typename At>
bool for_each_magic(int fd, const ByteRanges &pieces, size_t max_packet, At at) {
  PieceStream s(fd, pieces);
  for (;;) {
    if (!s.fill(kWindow + max_packet)) return false;
    if (s.size() == 0) return true;
    // Magics starting below `limit` are taken from this window; at least max_packet bytes
    // follow each of them unless the stream ends first.
    const size_t limit = std::min(s.size(), kWindow);
    const uint8_t *base = s.data(), *end = base + std::min(s.size(), limit + 7);
    size_t pos = 0;
    while (pos < limit) {
      const uint8_t *q = find_magic(base + pos, end);
      if (!q) {
        pos = limit;
        break;
      }
      size_t i = size_t(q - base);
      size_t skip = at(q, s.size() - i);
      if (skip == 0) return true;
      pos = i + skip;
    }
    s.drop(std::min(pos, s.size()));
  }
}

bool same_header_bytes(int a, uint64_t at_a, int b, uint64_t at_b, uint64_t n) {
  std::vector<uint8_t> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  return read_full(a, at_a, x.data(), x.size()) == ssize_t(n) &&
         read_full(b, at_b, y.data(), y.size()) == ssize_t(n) && x == y;
}

}  // namespace

RollingCrc32::RollingCrc32(size_t window) : window_(window) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table_[i] = c;
  }
  // The register (started at 0) of byte x then `window` zero bytes: what x adds to a window it
  // leaves. The register is linear in the bytes, so leaving and entering are one step each.
  // Linear in x too: the eight single bits cost a pass over the window each, the rest XORs.
  leave_[0] = 0;
  for (int bit = 0; bit < 8; bit++) {
    uint32_t r = step(0, uint8_t(1u << bit));
    for (size_t i = 0; i < window; i++) r = step(r, 0);
    leave_[1u << bit] = r;
  }
  for (uint32_t x = 1; x < 256; x++) leave_[x] = leave_[x & (x - 1)] ^ leave_[x & (0u - x)];
  std::vector<uint8_t> zeros(window, 0);
  zero_crc_ = crc32_buf(zeros.data(), window);
}

void RollingCrc32::start(const uint8_t *p) {
  reg_ = 0;
  for (size_t i = 0; i < window_; i++) reg_ = step(reg_, p[i]);
}

bool is_recovery_entry(const std::string &path) {
  return path == kRecoveryEntryPaths[0] || path == kRecoveryEntryPaths[1];
}

bool recovery_layout_fits(const RecoveryLayout &l, uint64_t file_size) {
  const uint32_t most = l.code == RecoveryCode::Wide ? kMaxWideBlockSize : kMaxBlockSize;
  if (!layout_valid(l) || l.block_size > most || l.block_size > file_size) return false;
  if (l.blocks() > file_size / 4) return false;  // 4 bytes of checksum a block sit in the file
  // The parity packets sit in the file too, at least the two thirds before the range.
  if (l.parity > file_size / l.block_size * 2) return false;
  return l.offset <= file_size && l.length <= file_size - l.offset + l.parity * l.block_size;
}

double recovery_percent_of(const RecoveryLayout &l) {
  uint64_t n = std::max<uint64_t>(1, l.blocks());
  auto plans_same = [&](double p) {
    RecoveryLayout t;
    if (!plan_recovery_like(l, 0, l.length, p, &t)) return false;
    // A wide set over grown blocks (as written before) is planned again over 4 KiB blocks:
    // the same parity count there would be a smaller share.
    if (t.block_size != l.block_size) return false;
    return uint64_t{t.stripes} * t.parity_per_stripe == l.parity || t.parity == l.parity;
  };
  double exact = std::min(100.0, 100.0 * double(l.parity) / double(n));
  // Whole percentages first, then halves, tenths, hundredths; the one nearest the exact share.
  for (double step : {1.0, 0.5, 0.1, 0.01}) {
    double best = -1;
    for (double p = step; p <= 100.0 + 1e-9; p += step)
      if (plans_same(p) && (best < 0 || std::fabs(p - exact) < std::fabs(best - exact))) best = p;
    if (best > 0) return best;
  }
  return exact;
}

namespace {

// The first good main packet whose layout fits the file: its set's layout, digest and id.
RecoveryStatus find_main(int fd, const ByteRanges &pieces, uint64_t file_size, RecoverySet *set,
                         int *error) {
  bool have_main = false;
  bool read_ok = for_each_magic(fd, pieces, kMainPacketWide, [&](const uint8_t *q, size_t avail) {
    if (avail < kMainPacket || load_le32(q + 12) != uint32_t(RecoveryPacketType::Main))
      return size_t(1);
    const uint64_t len = load_le64(q + 16);
    if ((len != kMainPacket && len != kMainPacketWide) || good_packet_at(q, avail) != len)
      return size_t(1);
    const size_t body = size_t(len) - kRecoveryPacketHeader;
    uint8_t id[16];
    set_id_of(q + kRecoveryPacketHeader, body, id);
    RecoverySet s;
    if (std::memcmp(id, q + 24, 16) != 0 || !main_from_body(q + kRecoveryPacketHeader, body, &s) ||
        !recovery_layout_fits(s.layout, file_size))
      return size_t(1);
    *set = std::move(s);
    std::memcpy(set->set_id, id, 16);
    have_main = true;
    return size_t(0);
  });
  if (!read_ok) {
    *error = errno;
    return RecoveryStatus::ReadFailed;
  }
  return have_main ? RecoveryStatus::Ok : RecoveryStatus::NoIndex;
}

}  // namespace

RecoveryFindResult find_recovery_set(int fd, const ByteRanges &pieces, uint64_t file_size,
                                     bool with_parity) {
  RecoveryFindResult r;
  RecoverySet &set = r.set;
  r.status = find_main(fd, pieces, file_size, &set, &r.error);
  if (!r.ok()) return r;
  const RecoveryLayout &l = set.layout;
  set.crcs.assign(l.blocks(), 0);
  set.crc_known.assign(l.blocks(), false);
  const size_t parity_len = size_t(parity_packet_size(l));
  // Then every packet of the set.
  bool read_ok = for_each_magic(fd, pieces, std::max(parity_len, kMaxChecksumPacket),
                                [&](const uint8_t *q, size_t avail) {
                                  uint64_t len = good_packet_at(q, avail);
                                  if (len == 0) {
                                    r.packets_bad++;
                                    return size_t(1);
                                  }
                                  if (std::memcmp(q + 24, set.set_id, 16) != 0) return size_t(len);
                                  bool fits = take_set_packet(&set, q, len, with_parity);
                                  if (fits)
                                    r.packets_good++;
                                  else
                                    r.packets_bad++;
                                  return size_t(len);
                                });
  if (!read_ok) {
    r.status = RecoveryStatus::ReadFailed;
    r.error = errno;
  }
  return r;
}

namespace {

// One recovery entry: `n` bytes of the stream file `stream` from `at`, stored as they are (level
// 0 without error correction: the stored bytes are the content), then `pad` zero bytes (which
// hold no packet).
WriteResult write_piece(ArchiveWriter *w, const std::string &path, int stream, uint64_t at,
                        uint64_t n, uint64_t pad, int64_t mtime) {
  WriteResult r = w->begin_entry(path);
  if (!r.ok()) return r;
  Sha256Ctx sha;
  sha256_init(&sha);
  uint16_t crc = CRC16_INIT;
  std::vector<uint8_t> buf(kCopyChunk);
  auto put = [&](const uint8_t *p, size_t k) {
    sha256_update(&sha, p, k);
    crc = crc16_update(crc, p, k);
    return w->write_stored(p, k);
  };
  for (uint64_t done = 0; done < n;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), n - done));
    if (read_full(stream, at + done, buf.data(), want) != ssize_t(want)) {
      WriteResult bad;
      bad.status = WriteStatus::WriteFailed;
      bad.error = errno ? errno : EIO;
      bad.detail = w->temp_path();
      return bad;
    }
    if (!(r = put(buf.data(), want)).ok()) return r;
    done += want;
  }
  std::fill(buf.begin(), buf.end(), 0);
  for (uint64_t done = 0; done < pad;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), pad - done));
    if (!(r = put(buf.data(), want)).ok()) return r;
    done += want;
  }
  EntryInfo info;
  info.path = path;
  info.level = 0;
  info.mode = 0644;
  info.mtime = mtime;
  sha256_final(&sha, info.digest);
  info.blob_crc16 = crc;
  info.original_size = n + pad;
  info.stored_size = n + pad;
  info.blob_size = n + pad;
  return w->end_entry(info);
}

using Spans = std::vector<std::pair<int64_t, uint64_t>>;

bool contiguous(const Spans &entries) {
  for (size_t i = 1; i < entries.size(); i++)
    if (uint64_t(entries[i - 1].first) + entries[i - 1].second != uint64_t(entries[i].first))
      return false;
  return true;
}

// The newest modification time among the entries: recovery entries take it, so that writing
// them again over the same entries gives the same bytes.
int64_t newest_mtime(int fd, const Spans &entries) {
  int64_t newest = 0;
  FilePtr f(fdopen(dup(fd), "rb"));
  if (!f) return 0;
  for (const auto &entry : entries) {
    EntryInfo info;
    if (fseeko(f.get(), off_t(entry.first), SEEK_SET) == 0 &&
        read_entry_header(f.get(), &info) == 0)
      newest = std::max(newest, info.mtime);
  }
  return newest;
}

RecoveryWriteResult write_failure(RecoveryWriteStatus s, int error) {
  RecoveryWriteResult r;
  r.status = s;
  r.error = error;
  return r;
}

}  // namespace

RecoveryWriteResult write_entries_with_recovery(ArchiveWriter *w, int src_fd,
                                                const Spans &entries_in, double percent,
                                                const RecoverySet *reuse, const std::string &near,
                                                const RecoveryProgress &progress, int threads) {
  RecoveryWriteResult res;
  Spans entries = entries_in;
  uint64_t length = 0;
  for (const auto &e : entries) length += e.second;
  if (length == 0) return res;  // nothing to protect: the archive as it is
  // Entries from between others (recovery entries dropped, entries deleted) are gathered into
  // one run first: the set covers the bytes as they will stand.
  UniqueFd gathered;
  if (!contiguous(entries)) {
    gathered = unnamed_temp(near);
    if (!gathered) return write_failure(RecoveryWriteStatus::TempFailed, errno);
    std::vector<uint8_t> buf(kCopyChunk);
    uint64_t to = 0;
    for (auto &e : entries) {
      for (uint64_t done = 0; done < e.second;) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), e.second - done));
        if (read_full(src_fd, uint64_t(e.first) + done, buf.data(), want) != ssize_t(want) ||
            !write_full(gathered.get(), to + done, buf.data(), want)) {
          res.status = RecoveryWriteStatus::BuildFailed;
          res.error = res.build.error = errno ? errno : EIO;
          res.build.status = RecoveryStatus::ReadFailed;
          return res;
        }
        done += want;
      }
      e.first = int64_t(to);
      to += e.second;
    }
    src_fd = gathered.get();
  }
  uint64_t start = uint64_t(entries.front().first);
  RecoveryLayout l;
  if (reuse && reuse->layout.length == length) {
    l = reuse->layout;
  } else if (!plan_recovery_wide(0, length, percent, &l)) {
    return write_failure(RecoveryWriteStatus::BadShare, 0);
  }
  if (l.code == RecoveryCode::Stripes) {
    // Every stripe gets the longer parity: a burst or a cut tail of S * parity_per_stripe
    // blocks is rebuilt wherever it falls, not only where it meets the longer stripes.
    l.parity = uint64_t{l.stripes} * l.parity_per_stripe;
  }
  const std::string path0 = kRecoveryEntryPaths[0], path1 = kRecoveryEntryPaths[1];
  uint64_t total = recovery_stream_size(l, kArchiveIndexCopies);
  uint64_t split = recovery_index_copy_offset(l, kArchiveIndexCopies, kArchiveIndexCopies - 1);
  // The range starts on a block boundary of the file, so that a lost 4 KiB block of the disk
  // costs one block of the set, not two: recovery entry 0 ends in zeros up to it.
  uint64_t before = w->size() + ENTRY_HEADER_SIZE + path0.size() + split;
  uint64_t pad = (l.block_size - before % l.block_size) % l.block_size;
  l.offset = before + pad;

  UniqueFd stream = unnamed_temp(near);
  if (!stream) return write_failure(RecoveryWriteStatus::TempFailed, errno);
  uint64_t made = 0;
  RecoverySink sink = [&](uint64_t at, const uint8_t *p, size_t n) {
    made += n;
    if (progress) progress(made, total);
    return write_full(stream.get(), at, p, n);
  };
  if (!reuse || reuse->layout.offset != l.offset || reuse->layout.length != length ||
      write_recovery_stream(*reuse, sink, kArchiveIndexCopies) != RecoveryStatus::Ok)
    res.build = build_recovery(src_fd, start, l, sink, kArchiveIndexCopies, threads);
  if (!res.build.ok()) {
    res.status = RecoveryWriteStatus::BuildFailed;
    res.error = res.build.error;
    return res;
  }
  int64_t mtime = newest_mtime(src_fd, entries);
  WriteResult wr = write_piece(w, path0, stream.get(), 0, split, pad, mtime);
  for (size_t i = 0; wr.ok() && i < entries.size(); i++)
    wr = w->copy_entry(src_fd, entries[i].first, entries[i].second);
  if (wr.ok() && w->size() != l.offset + length)
    return write_failure(RecoveryWriteStatus::Misplaced, 0);
  if (wr.ok()) wr = write_piece(w, path1, stream.get(), split, total - split, 0, mtime);
  if (!wr.ok()) {
    res.status = RecoveryWriteStatus::WriteFailed;
    res.write = wr;
  }
  return res;
}

namespace {

// Damaged blocks as runs: "4096-12287, 40960-45055".
std::string block_runs(const std::vector<uint64_t> &blocks, const RecoveryLayout &l) {
  std::string out;
  size_t runs = 0;
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) j++;
    if (runs == 8) {
      out += ", ...";
      break;
    }
    uint64_t from = l.offset + blocks[i] * l.block_size;
    uint64_t to = std::min(l.offset + (blocks[j] + 1) * l.block_size, l.offset + l.length) - 1;
    out += string_printf("%s%" PRIu64 "-%" PRIu64, runs ? ", " : "", from, to);
    runs++;
    i = j + 1;
  }
  return out;
}

bool packets_near_ends(int fd, uint64_t size) {
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, 1 << 16)));
  for (uint64_t at : {uint64_t(0), size - buf.size()}) {
    ssize_t got = read_full(fd, at, buf.data(), buf.size());
    if (got > 0 && find_magic(buf.data(), buf.data() + got)) return true;
  }
  return false;
}

// The bytes of entry 1 and the end marker after the range, as tavix writes them.
uint64_t frame_after_range(const RecoveryLayout &l) {
  uint64_t total = recovery_stream_size(l, kArchiveIndexCopies);
  uint64_t split = recovery_index_copy_offset(l, kArchiveIndexCopies, kArchiveIndexCopies - 1);
  return ENTRY_HEADER_SIZE + std::strlen(kRecoveryEntryPaths[1]) + (total - split) + 2;
}

// Blocks whose checksum packets were lost from every index copy are taken as intact unless they
// read as all zeros (a lost sector or a cut), so that the parity goes to the blocks known or
// likely to be damaged; the range's digest, checked before anything is used, decides whether
// that was right. Returns the blocks so taken (0 when the guess does not make it rebuildable).
int guess_unknown(int fd, RecoverySet *set, RecoveryVerifyResult *v, uint64_t *guessed) {
  const RecoveryLayout &l = set->layout;
  RecoverySet guess = *set;
  std::vector<uint8_t> block(l.block_size);
  for (uint64_t b : v->unknown) {
    size_t n = size_t(std::min<uint64_t>(l.block_size, l.length - b * l.block_size));
    ssize_t got = read_full(fd, l.offset + b * l.block_size, block.data(), n);
    if (got < 0) return errno ? errno : EIO;
    std::memset(block.data() + got, 0, n - size_t(got));
    if (std::all_of(block.begin(), block.begin() + ptrdiff_t(n), [](uint8_t c) { return c == 0; }))
      continue;
    guess.crcs[b] = crc32_buf(block.data(), n);
    guess.crc_known[b] = true;
  }
  RecoveryVerifyResult g = verify_recovery_range(fd, guess);
  if (!g.ok()) return g.error ? g.error : EIO;
  if (g.rebuildable) {
    *guessed = v->unknown.size() - g.unknown.size();
    *set = std::move(guess);
    *v = std::move(g);
  }
  return 0;
}

// Where the rebuild changed the bytes of the archive: per rebuilt block, from its first changed
// byte to its last (offsets of the archive). Bytes missing from the archive count as changed.
int changed_runs(int archive, int copy, uint64_t copy_offset, const RecoveryLayout &l,
                 const std::vector<uint64_t> &rebuilt, ByteRanges *runs) {
  std::vector<uint8_t> a(l.block_size), c(l.block_size);
  for (uint64_t b : rebuilt) {
    size_t n = size_t(std::min<uint64_t>(l.block_size, l.length - b * l.block_size));
    uint64_t at = b * l.block_size;
    ssize_t got = read_full(archive, l.offset + at, a.data(), n);
    if (got < 0 || read_full(copy, copy_offset + at, c.data(), n) != ssize_t(n))
      return errno ? errno : EIO;
    size_t first = n, last = 0;
    for (size_t i = 0; i < n; i++)
      if (i >= size_t(got) || a[i] != c[i]) {
        first = std::min(first, i);
        last = i;
      }
    if (first < n) runs->emplace_back(l.offset + at + first, last - first + 1);
  }
  return 0;
}

bool overlaps(const ByteRanges &runs, uint64_t at, uint64_t n) {
  for (const auto &[r, k] : runs)
    if (r < at + n && at < r + k) return true;
  return false;
}

enum class Agreement { Agrees, Stale, Unusable };

// The rebuild's changes against the entries: every entry of the copy they touch must pass its
// own checks, and an entry of the archive they touch that passes its own must stand in the
// copy as it was.
Agreement check_agreement(int archive, int copy, const RecoveryLayout &l,
                          const std::vector<ArchiveSpan> &entries, const ByteRanges &runs,
                          const EntryCheck &check) {
  const uint64_t shift = l.offset - ARCHIVE_HEADER_SIZE;  // archive offset - copy offset
  FilePtr f(fdopen(dup(copy), "rb"));
  if (!f) return Agreement::Unusable;
  std::vector<std::pair<uint64_t, uint64_t>> copied;
  ScanResult scan = scan_archive_stream(f.get(), [&](const EntryInfo &info, int64_t at) {
    copied.emplace_back(uint64_t(at), ENTRY_HEADER_SIZE + info.path.size() + info.stored_size);
  });
  if (!scan.ok()) return Agreement::Unusable;
  for (const auto &[at, n] : copied) {
    EntryInfo info;
    if (overlaps(runs, at + shift, n) && check(copy, at, &info) == EntryVerdict::Fails)
      return Agreement::Unusable;
  }
  for (const ArchiveSpan &e : entries) {
    EntryInfo info;
    if (is_recovery_entry(e.path) || !overlaps(runs, e.header_offset, e.span)) continue;
    if (e.header_offset < l.offset || check(archive, e.header_offset, &info) == EntryVerdict::Fails)
      continue;
    uint64_t head = ENTRY_HEADER_SIZE + info.path.size();
    bool there = std::any_of(copied.begin(), copied.end(),
                             [&](const auto &c) { return c.first + shift == e.header_offset; });
    if (!there || !same_header_bytes(archive, e.header_offset, copy, e.header_offset - shift, head))
      return Agreement::Stale;
  }
  return Agreement::Agrees;
}

// Whether some block the checksums call damaged lies wholly within entries whose stored bytes
// pass their own checks as they are: then the set disagrees with intact entries.
bool damage_within_intact_entries(int fd, const RecoveryLayout &l,
                                  const std::vector<ArchiveSpan> &entries,
                                  const std::vector<uint64_t> &damaged, const EntryCheck &check) {
  std::vector<const ArchiveSpan *> sorted;
  for (const ArchiveSpan &e : entries)
    if (!is_recovery_entry(e.path)) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const ArchiveSpan *a, const ArchiveSpan *b) {
    return a->header_offset < b->header_offset;
  });
  std::map<uint64_t, bool> intact;  // header offset -> passes as stored
  auto passes = [&](const ArchiveSpan &e) {
    auto [it, fresh] = intact.try_emplace(e.header_offset, false);
    EntryInfo info;
    if (fresh) it->second = check(fd, e.header_offset, &info) == EntryVerdict::AsStored;
    return it->second;
  };
  for (uint64_t b : damaged) {
    uint64_t at = l.offset + b * l.block_size;
    uint64_t end = std::min(at + l.block_size, l.offset + l.length);
    auto it =
        std::upper_bound(sorted.begin(), sorted.end(), at,
                         [](uint64_t x, const ArchiveSpan *e) { return x < e->header_offset; });
    if (it == sorted.begin()) continue;
    --it;
    uint64_t covered = at;
    while (it != sorted.end() && (*it)->header_offset <= covered && covered < end) {
      if ((*it)->header_offset + (*it)->span <= covered) break;
      if (!passes(**it)) break;
      covered = (*it)->header_offset + (*it)->span;
      ++it;
    }
    if (covered >= end) return true;
  }
  return false;
}

// The entries, and the bytes that may hold packets: the recovery entries' stored bytes when the
// scan passed, else everything but the stored bytes of the other entries salvage finds. False
// when salvage could not read the file.
bool gather_entries(int fd, const RecoveryInputs &in, uint64_t size,
                    std::vector<ArchiveSpan> *found, ByteRanges *pieces, bool *has_entries) {
  if (in.scan_ok) {
    *found = in.entries;
    for (const ArchiveSpan &e : *found) {
      if (!is_recovery_entry(e.path)) continue;
      uint64_t head = ENTRY_HEADER_SIZE + e.path.size();
      pieces->emplace_back(e.header_offset + head, e.span - head);
    }
    return true;
  }
  uint64_t at = 0;
  SalvageReport rep;
  auto visit = [&](const SalvageEntry &e) {
    uint64_t head = uint64_t(e.blob_offset - e.header_offset);
    found->push_back({uint64_t(e.header_offset), head + e.info.stored_size, e.info.path});
    if (is_recovery_entry(e.info.path)) {
      *has_entries = true;
      return true;
    }
    if (uint64_t(e.blob_offset) > at) pieces->emplace_back(at, uint64_t(e.blob_offset) - at);
    at = std::max(at, uint64_t(e.blob_offset) + e.blob_available);
    return true;
  };
  if (salvage_archive(fd, visit, &rep) != 0) return false;
  if (size > at) pieces->emplace_back(at, size - at);
  return true;
}

// The set holds only while it covers every entry before it and ends at the last one: entries
// added, changed or removed since it was made (an old mount's commit) make it stale, not damage,
// whether or not the archive also is damaged (then only the entries salvage found are known).
bool set_in_place(bool scan_ok, const std::vector<ArchiveSpan> &found, const RecoveryLayout &l) {
  uint64_t range_end = l.offset + l.length;
  // Salvaged, the range may have moved by bytes inserted into it: it ends where entry 1 stands.
  if (!scan_ok)
    for (const ArchiveSpan &e : found)
      if (e.path == kRecoveryEntryPaths[1] && e.header_offset > l.offset)
        range_end = std::max(range_end, e.header_offset);
  if (scan_ok &&
      !(found.size() >= 2 && found.front().path == kRecoveryEntryPaths[0] &&
        found.front().header_offset + found.front().span == l.offset &&
        found.back().path == kRecoveryEntryPaths[1] && found.back().header_offset == range_end))
    return false;
  for (size_t i = 0; i < found.size(); i++) {
    const ArchiveSpan &e = found[i];
    bool fits = is_recovery_entry(e.path)
                    ? !scan_ok || i == 0 || i + 1 == found.size()
                    : e.header_offset >= l.offset && e.header_offset + e.span <= range_end;
    if (!fits) return false;
  }
  return true;
}

// The copy: archive header, the range rebuilt at its end, end marker. False with the reason in
// `out` (its status set when a read or write failed).
bool rebuild_into_copy(int fd, const RecoveryInputs &in, const RecoverySet &set,
                       const std::vector<int64_t> *moved, ArchiveRecovery *out, UniqueFd *copy,
                       RecoveryRebuildResult *r) {
  const char *name = in.name.c_str();
  const RecoveryLayout &l = set.layout;
  auto failed = [&](const char *what) {
    out->status = errno ? errno : EIO;
    out->errors.push_back(string_printf(what, name, std::strerror(out->status)));
    return false;
  };
  *copy = unnamed_temp(in.near);
  if (!*copy) return failed("cannot create a temporary file to rebuild %s: %s\n");
  const char *cannot_write = "cannot write a copy of %s to rebuild it: %s\n";
  uint8_t header[ARCHIVE_HEADER_SIZE] = {};
  if (read_full(fd, 0, header, sizeof header) != ssize_t(sizeof header) ||
      std::memcmp(header, ARCHIVE_MAGIC, 4) != 0 || header[4] != ARCHIVE_VERSION) {
    std::memset(header, 0, sizeof header);
    std::memcpy(header, ARCHIVE_MAGIC, 4);
    header[4] = ARCHIVE_VERSION;
  }
  if (!write_full(copy->get(), 0, header, sizeof header)) return failed(cannot_write);
  std::vector<uint8_t> buf(kCopyChunk);
  if (moved) {
    // Each block from where it was found; the blocks not found are rebuilt.
    if (ftruncate(copy->get(), off_t(ARCHIVE_HEADER_SIZE + l.length)) != 0)
      return failed(cannot_write);
    for (uint64_t b = 0; b < l.blocks(); b++) {
      if ((*moved)[b] < 0) continue;
      size_t len = size_t(std::min<uint64_t>(l.block_size, l.length - b * l.block_size));
      if (read_zero_filled(fd, uint64_t((*moved)[b]), buf.data(), len) < 0)
        return failed("cannot read %s: %s\n");
      if (!write_full(copy->get(), ARCHIVE_HEADER_SIZE + b * l.block_size, buf.data(), len))
        return failed(cannot_write);
    }
  }
  for (uint64_t done = 0; !moved && done < l.length;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), l.length - done));
    ssize_t got = read_full(fd, l.offset + done, buf.data(), want);
    if (got < 0) return failed("cannot read %s: %s\n");
    if (got == 0) break;  // cut: the rest is rebuilt
    if (!write_full(copy->get(), ARCHIVE_HEADER_SIZE + done, buf.data(), size_t(got)))
      return failed(cannot_write);
    done += uint64_t(got);
  }
  RecoverySet shifted = set;
  shifted.layout.offset = ARCHIVE_HEADER_SIZE;
  *r = rebuild_recovery_range(copy->get(), copy->get(), shifted, in.threads);
  if (!r->ok()) {
    out->errors.push_back(
        string_printf("%s: the recovery data did not rebuild the damage (%s); going on "
                      "with error correction and salvage\n",
                      name, recovery_status_name(r->status)));
    return false;
  }
  static const uint8_t kEnd[2] = {0, 0};
  uint64_t end = ARCHIVE_HEADER_SIZE + l.length;
  if (!write_full(copy->get(), end, kEnd, sizeof kEnd) ||
      ftruncate(copy->get(), off_t(end + 2)) != 0)
    return failed(cannot_write);
  return true;
}

// Blocks moved by bytes inserted into or removed from the range, found by their CRC-32s
// wherever they now lie (a CRC-32 rolled over every block-sized window near the range): pos[b]
// is where block b's bytes are in the file (-1: not found). Blocks without a known CRC-32, and a
// short last block, are taken to follow the block before them. True when some block was found
// moved and every stripe then has parity left for the blocks not found.
bool find_moved_blocks(int fd, const RecoverySet &set, uint64_t size, std::vector<int64_t> *pos) {
  const RecoveryLayout &l = set.layout;
  const uint64_t n = l.blocks(), bs = l.block_size;
  if (n < 2) return false;
  RollingCrc32 rolling(bs);
  // Full blocks with a known CRC-32, by CRC-32, and a filter on its low bits.
  std::vector<std::pair<uint32_t, uint64_t>> by_crc;
  for (uint64_t b = 0; b + 1 < n || (b + 1 == n && l.length % bs == 0); b++)
    if (set.crc_known[b]) by_crc.emplace_back(set.crcs[b], b);
  std::sort(by_crc.begin(), by_crc.end());
  std::vector<uint64_t> filter(size_t(1) << 18, 0);  // 2^24 bits
  for (const auto &[c, b] : by_crc) filter[(c & 0xffffff) >> 6] |= uint64_t(1) << (c & 63);
  pos->assign(n, -1);
  std::vector<uint64_t> best(n, UINT64_MAX);
  const uint64_t slack = uint64_t(1) << 20;
  const uint64_t from = l.offset > slack ? l.offset - slack : 0;
  const uint64_t to = std::min(size, l.offset + l.length + slack);
  if (to < from + bs) return false;
  std::vector<uint8_t> buf;
  uint64_t base = from;  // file offset of buf[0]
  auto fill = [&](uint64_t want_end) {
    if (base + buf.size() >= want_end) return true;
    size_t old = buf.size();
    size_t more = size_t(
        std::min<uint64_t>(to - base - old, std::max<uint64_t>(kWindow, want_end - base - old)));
    buf.resize(old + more);
    ssize_t got = read_full(fd, base + old, buf.data() + old, more);
    if (got < 0) return false;
    buf.resize(old + size_t(got));
    return base + buf.size() >= want_end;
  };
  if (!fill(from + bs)) return false;
  rolling.start(buf.data());
  for (uint64_t p = from;; p++) {
    uint32_t c = rolling.crc();
    if (filter[(c & 0xffffff) >> 6] >> (c & 63) & 1) {
      auto it = std::lower_bound(by_crc.begin(), by_crc.end(), std::make_pair(c, uint64_t(0)));
      for (; it != by_crc.end() && it->first == c; ++it) {
        uint64_t b = it->second, expected = l.offset + b * bs;
        uint64_t dist = p > expected ? p - expected : expected - p;
        if (dist < best[b]) best[b] = dist, (*pos)[b] = int64_t(p);
      }
    }
    if (p + bs >= to) break;
    if (p + bs + 1 > base + buf.size()) {
      size_t drop = size_t(p - base);  // keep the window
      buf.erase(buf.begin(), buf.begin() + ptrdiff_t(drop));
      base = p;
      if (!fill(p + bs + 1)) break;
    }
    rolling.roll(buf[p - base], buf[p + bs - base]);
  }
  // A block found where neither found neighbour's shift puts it is its bytes found elsewhere
  // (the same text stored twice, say, where the damage took the block itself): it is taken as
  // not found, so that the parity rebuilds it and the blocks found stay in order.
  std::vector<int64_t> shift(n, 0);
  for (uint64_t b = 0; b < n; b++)
    if ((*pos)[b] >= 0) shift[b] = (*pos)[b] - int64_t(l.offset + b * bs);
  std::vector<uint64_t> stray;
  int64_t prev = -1;  // the last found block before b
  for (uint64_t b = 0; b < n; b++) {
    if ((*pos)[b] < 0) continue;
    uint64_t next = b + 1;
    while (next < n && (*pos)[next] < 0) next++;
    bool with_prev = prev >= 0 && shift[uint64_t(prev)] == shift[b];
    bool with_next = next < n && shift[next] == shift[b];
    if (!with_prev && !with_next && (prev >= 0 || next < n)) stray.push_back(b);
    prev = int64_t(b);
  }
  for (uint64_t b : stray) (*pos)[b] = -1;
  bool moved = false;
  for (uint64_t b = 0; b < n; b++) {
    if ((*pos)[b] < 0 && b > 0 && (*pos)[b - 1] >= 0 &&
        (!set.crc_known[b] || (b + 1 == n && l.length % bs != 0)))
      (*pos)[b] = (*pos)[b - 1] + int64_t(bs);
    moved |= (*pos)[b] >= 0 && uint64_t((*pos)[b]) != l.offset + b * bs;
  }
  if (!moved) return false;
  std::vector<uint32_t> lost(l.stripes, 0);
  for (uint64_t b = 0; b < n; b++)
    if ((*pos)[b] < 0) lost[b % l.stripes]++;
  for (uint32_t st = 0; st < l.stripes; st++) {
    uint32_t left = 0;
    for (uint32_t j = 0; j < l.stripe_parity(st); j++) left += uint32_t(set.parity.count({st, j}));
    if (lost[st] > left) return false;
  }
  return true;
}

// The rebuild's changes against the entries when blocks were moved: every entry of the copy the
// rebuild wrote into must pass its own checks, and an entry of the archive that passes its own
// and was not copied whole from consecutive blocks must stand in the copy as it was.
Agreement check_realigned(int archive, int copy, const RecoveryLayout &l,
                          const std::vector<ArchiveSpan> &entries, const std::vector<int64_t> &pos,
                          const std::vector<uint64_t> &rebuilt, const EntryCheck &check) {
  const uint64_t n = l.blocks(), bs = l.block_size;
  std::vector<bool> is_rebuilt(n, false);
  for (uint64_t b : rebuilt) is_rebuilt[b] = true;
  ByteRanges verbatim;  // archive bytes that stand in the copy as they are, in one piece each
  ByteRanges written;   // copy bytes the rebuild wrote
  for (uint64_t b = 0; b < n; b++) {
    uint64_t len = std::min<uint64_t>(bs, l.length - b * bs);
    if (is_rebuilt[b] || pos[b] < 0) {
      written.emplace_back(ARCHIVE_HEADER_SIZE + b * bs, len);
      continue;
    }
    uint64_t at = uint64_t(pos[b]);
    if (!verbatim.empty() && b > 0 && !is_rebuilt[b - 1] && pos[b - 1] >= 0 &&
        verbatim.back().first + verbatim.back().second == at)
      verbatim.back().second += len;
    else
      verbatim.emplace_back(at, len);
  }
  FilePtr f(fdopen(dup(copy), "rb"));
  if (!f) return Agreement::Unusable;
  std::set<std::string> heads;  // header and path of every entry of the copy
  struct Copied {
    uint64_t at, span, head;
  };
  std::vector<Copied> copied;
  ScanResult scan = scan_archive_stream(f.get(), [&](const EntryInfo &info, int64_t at) {
    uint64_t head = ENTRY_HEADER_SIZE + info.path.size();
    copied.push_back({uint64_t(at), head + info.stored_size, head});
  });
  if (!scan.ok()) return Agreement::Unusable;
  for (const Copied &c : copied) {
    EntryInfo info;
    if (overlaps(written, c.at, c.span) && check(copy, c.at, &info) == EntryVerdict::Fails)
      return Agreement::Unusable;
    std::string head(size_t(c.head), '\0');
    if (read_full(copy, c.at, reinterpret_cast<uint8_t *>(head.data()), head.size()) !=
        ssize_t(head.size()))
      return Agreement::Unusable;
    heads.insert(std::move(head));
  }
  // What the rebuild wrote must stand for damage: the archive's bytes between the blocks found
  // around each run of blocks not found must not all be entries that pass their checks (an
  // entry removed whole, as an old mount's commit did, leaves no damage there: the set is stale).
  std::map<uint64_t, bool> passes;  // header offset -> passes its checks
  auto entry_passes = [&](const ArchiveSpan &e) {
    auto [it, fresh] = passes.try_emplace(e.header_offset, false);
    EntryInfo info;
    if (fresh) it->second = check(archive, e.header_offset, &info) != EntryVerdict::Fails;
    return it->second;
  };
  auto intact = [&](uint64_t from, uint64_t to) {  // [from, to) only entries that pass
    if (to <= from) {  // nothing between: intact unless a failing entry touches the place
      for (const ArchiveSpan &e : entries)
        if (!is_recovery_entry(e.path) && e.header_offset <= from &&
            from <= e.header_offset + e.span && !entry_passes(e))
          return false;
      return true;
    }
    uint64_t covered = from;
    bool progress = true;
    while (covered < to && progress) {
      progress = false;
      for (const ArchiveSpan &e : entries)
        if (!is_recovery_entry(e.path) && e.header_offset <= covered &&
            covered < e.header_offset + e.span) {
          if (!entry_passes(e)) return false;
          covered = e.header_offset + e.span;
          progress = true;
          break;
        }
    }
    return covered >= to;
  };
  for (uint64_t b = 0; b < n;) {
    if (pos[b] >= 0 && !is_rebuilt[b]) {
      b++;
      continue;
    }
    uint64_t e = b;
    while (e < n && (pos[e] < 0 || is_rebuilt[e])) e++;
    uint64_t from = b > 0 && pos[b - 1] >= 0 ? uint64_t(pos[b - 1]) + bs : l.offset + b * bs;
    uint64_t to = e < n && pos[e] >= 0 ? uint64_t(pos[e]) : l.offset + e * bs;
    if (intact(from, to)) return Agreement::Stale;
    b = e;
  }
  for (const ArchiveSpan &e : entries) {
    if (is_recovery_entry(e.path)) continue;
    bool whole = std::any_of(verbatim.begin(), verbatim.end(), [&](const auto &v) {
      return v.first <= e.header_offset && e.header_offset + e.span <= v.first + v.second;
    });
    EntryInfo info;
    if (whole || check(archive, e.header_offset, &info) == EntryVerdict::Fails) continue;
    std::string head(ENTRY_HEADER_SIZE + info.path.size(), '\0');
    if (read_full(archive, e.header_offset, reinterpret_cast<uint8_t *>(head.data()),
                  head.size()) != ssize_t(head.size()) ||
        !heads.count(head))
      return Agreement::Stale;
  }
  return Agreement::Agrees;
}

const char kStale[] =
    "%s: the recovery data does not match the entries (changed after it was made); not used; "
    "tavix --add-recovery writes it again\n";

}  // namespace

ArchiveRecovery recover_archive(int fd, const RecoveryInputs &in, const EntryCheck &check) {
  ArchiveRecovery out;
  const char *name = in.name.c_str();
  auto read_failed = [&](int e) {
    out.status = e ? e : EIO;
    out.errors.push_back(string_printf("cannot read %s: %s\n", name, std::strerror(out.status)));
    return std::move(out);
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return out;
  const uint64_t size = uint64_t(st.st_size);
  bool has_entries = false;
  for (const ArchiveSpan &e : in.entries) has_entries |= is_recovery_entry(e.path);
  if (in.scan_ok && !has_entries) return out;
  // A damaged archive is searched only when recovery packets show within 64 KiB of its start
  // (entry 0) or its end (entry 1), so that one without recovery data costs two reads.
  if (!in.scan_ok && !has_entries && !packets_near_ends(fd, size)) return out;

  std::vector<ArchiveSpan> found;
  ByteRanges pieces;
  if (!gather_entries(fd, in, size, &found, &pieces, &has_entries)) return out;
  RecoveryFindResult f = find_recovery_set(fd, pieces, size, false);
  if (f.status == RecoveryStatus::ReadFailed) return read_failed(f.error);
  if (!f.ok()) {
    if (has_entries)
      out.errors.push_back(
          string_printf("%s: the recovery data has no readable index; not used\n", name));
    return out;
  }
  RecoverySet set = std::move(f.set);
  const RecoveryLayout &l = set.layout;
  out.percent = recovery_percent_of(l);
  const uint64_t range_end = l.offset + l.length;

  bool placed = set_in_place(in.scan_ok, found, l);
  if (!placed) {
    out.errors.push_back(string_printf(kStale, name));
    return out;
  }
  RecoveryVerifyResult v = verify_recovery_range(fd, set);
  if (!v.ok()) return read_failed(v.error);
  uint64_t guessed = 0;
  if (!v.rebuildable && !v.unknown.empty())
    if (int e = guess_unknown(fd, &set, &v, &guessed)) return read_failed(e);
  bool range_good = v.damaged.empty() && v.unknown.empty() && v.sha256_ok;
  // Beyond the parity where it stands, the range may only have moved: bytes inserted or
  // removed shift every block after them.
  std::vector<int64_t> moved;
  bool realigned = !range_good && !v.rebuildable && find_moved_blocks(fd, set, size, &moved);
  if (!realigned && !v.damaged.empty() &&
      damage_within_intact_entries(fd, l, found, v.damaged, check)) {
    out.errors.push_back(string_printf(kStale, name));
    return out;
  }
  if (range_good && in.scan_ok) {
    // A recovery entry whose bytes do not match its digest is written again by --repair.
    bool entries_bad = false;
    std::string bad_entries;  // the recovery entries whose bytes fail their digest, named
    for (const ArchiveSpan &e : found) {
      EntryInfo info;
      if (is_recovery_entry(e.path) &&
          check(fd, e.header_offset, &info) != EntryVerdict::AsStored) {
        entries_bad = true;
        bad_entries += (bad_entries.empty() ? "" : ", ") + e.path;
      }
    }
    out.have_set = true;
    out.needs_refresh = entries_bad || v.parity_missing > 0 || f.packets_bad > 0;
    out.set = std::move(set);
    if (out.needs_refresh && in.testing)
      out.notes.push_back(string_printf(
          "%s: the recovery entries are damaged (%s%s%" PRIu64
          " parity blocks missing); the entries they protect are intact; tavix --repair "
          "writes them again\n",
          name, bad_entries.c_str(), bad_entries.empty() ? "" : ": ", v.parity_missing));
    return out;
  }
  // Where the range ends now, had bytes moved it.
  int64_t end_shift = 0;
  if (realigned)
    for (uint64_t b = l.blocks(); b-- > 0;)
      if (moved[b] >= 0) {
        end_shift = moved[b] - int64_t(l.offset + b * l.block_size);
        break;
      }
  if (!in.scan_ok && int64_t(size) > int64_t(range_end + frame_after_range(l)) + end_shift) {
    // Bytes where an entry outside the set may have stood: the copy cannot hold them.
    out.outside_damaged = true;
    out.errors.push_back(string_printf(
        "%s: %" PRIu64 " bytes after the recovery data hold no readable entry\n", name,
        uint64_t(int64_t(size - range_end - frame_after_range(l)) - end_shift)));
  }
  if (!v.damaged.empty())
    out.errors.push_back(string_printf(
        "%s: %zu damaged block(s) of %" PRIu64 " found by the recovery checksums (bytes %s)\n",
        name, v.damaged.size(), l.blocks(), block_runs(v.damaged, l).c_str()));
  if (!v.unknown.empty() || guessed)
    out.errors.push_back(string_printf("%s: %" PRIu64
                                       " blocks have no readable recovery checksum%s\n",
                                       name, guessed ? guessed : uint64_t(v.unknown.size()),
                                       guessed ? "; taken as intact, the digest checks them" : ""));
  if (realigned) {
    uint64_t found_moved = 0, lost = 0;
    for (uint64_t b = 0; b < l.blocks(); b++) {
      found_moved += moved[b] >= 0 && uint64_t(moved[b]) != l.offset + b * l.block_size;
      lost += moved[b] < 0;
    }
    out.errors.push_back(
        string_printf("%s: %" PRIu64 " blocks found %lld bytes %s their place (bytes %s), "
                      "%" PRIu64 " not found\n",
                      name, found_moved, (long long)(end_shift < 0 ? -end_shift : end_shift),
                      end_shift < 0 ? "before" : "after", end_shift < 0 ? "removed" : "inserted",
                      lost));
  }
  if (!range_good && !v.rebuildable && !realigned) {
    out.errors.push_back(string_printf(
        "%s: the damage is beyond what the recovery data can rebuild (%" PRIu64 " of %" PRIu64
        " parity blocks left); going on with error correction and salvage\n",
        name, l.parity - v.parity_missing, l.parity));
    return out;
  }
  if (!range_good) {
    // Only now the parity itself: an intact archive never holds it.
    RecoveryFindResult full = find_recovery_set(fd, pieces, size, true);
    if (full.status == RecoveryStatus::ReadFailed) return read_failed(full.error);
    if (!full.ok() || std::memcmp(full.set.set_id, set.set_id, 16) != 0) return out;
    set.parity = std::move(full.set.parity);
  }

  UniqueFd copy;
  RecoveryRebuildResult r;
  if (!rebuild_into_copy(fd, in, set, realigned ? &moved : nullptr, &out, &copy, &r)) return out;
  ByteRanges runs;
  if (!realigned)
    if (int e = changed_runs(fd, copy.get(), ARCHIVE_HEADER_SIZE, l, r.rebuilt, &runs))
      return read_failed(e);
  Agreement agreement = realigned
                            ? check_realigned(fd, copy.get(), l, found, moved, r.rebuilt, check)
                            : check_agreement(fd, copy.get(), l, found, runs, check);
  switch (agreement) {
    case Agreement::Agrees:
      break;
    case Agreement::Stale:
      out.errors.push_back(string_printf(kStale, name));
      return out;
    case Agreement::Unusable:
      out.errors.push_back(
          string_printf("%s: the entries rebuilt from the recovery data do not pass "
                        "their checks; not used; going on with error correction and "
                        "salvage\n",
                        name));
      return out;
  }
  out.copy_fd = copy.release();
  out.have_set = true;
  out.needs_refresh = true;
  out.set = std::move(set);
  if (!r.rebuilt.empty())
    out.notes.push_back(string_printf("%s: %zu damaged block(s) rebuilt from the recovery data%s\n",
                                      name, r.rebuilt.size(),
                                      in.testing ? "; tavix --repair writes them back" : ""));
  else
    out.notes.push_back(string_printf(
        "%s: the protected entries are intact; only the recovery entries or the archive's "
        "frame are damaged%s\n",
        name, in.testing ? "; tavix --repair writes them again" : ""));
  return out;
}

double recovery_share_of(int fd, const EntryIndex &index) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  ByteRanges pieces;
  for (const EntryIndexItem &item : index.items) {
    if (!is_recovery_entry(item.path)) continue;
    uint64_t head = ENTRY_HEADER_SIZE + item.path.size();
    pieces.emplace_back(uint64_t(item.header_offset) + head, item.span - head);
  }
  if (pieces.empty()) return 0;
  RecoverySet set;
  int error = 0;
  return find_main(fd, pieces, uint64_t(st.st_size), &set, &error) == RecoveryStatus::Ok
             ? recovery_percent_of(set.layout)
             : 0;
}
