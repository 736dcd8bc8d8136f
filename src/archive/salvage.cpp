// Salvage reading: the strict entry walk over a bounded pread window, and the forward search for
// the next header whose CRC-32 and fields check (or do with one or two bits flipped back), with
// events for everything it had to skip.
#include "archive/salvage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/crc32.h"
#include "archive/header_mend.h"
#include "archive/le.h"
#include "archive/path_check.h"
#include "common/io.h"
#include "ecc/code_table.h"

namespace {

// The walk reads a little past each header (the next small entries come with it); the search
// reads in large blocks. The buffer holds a whole header with the longest path.
constexpr size_t kWalkChunk = 4096;
constexpr size_t kSearchChunk = size_t(1) << 20;
constexpr size_t kWindowCap = kSearchChunk + ENTRY_HEADER_SIZE + ENTRY_PATH_MAX;

// A bounded view of the file: bytes [base_, base_ + have_) are resident.
class Window {
 public:
  // A small file gets a buffer of its own size, not the cap.
  Window(int fd, int64_t size)
      : fd_(fd), size_(size), buf_(size_t(std::min<int64_t>(size, int64_t(kWindowCap)))) {}

  // Pointer to bytes [pos, pos + n), or null when they lie past the end of the file or cannot
  // be read (then failed() is true).
  const uint8_t *get(int64_t pos, size_t n, size_t chunk) {
    if (pos < 0 || n > kWindowCap || int64_t(n) > size_ - pos) return nullptr;
    if (pos >= base_ && pos + int64_t(n) <= base_ + int64_t(have_))
      return buf_.data() + (pos - base_);
    size_t want = std::min<int64_t>(std::max(n, std::min(chunk, kWindowCap)), size_ - pos);
    ssize_t read = pread_all(fd_, buf_.data(), want, uint64_t(pos));
    size_t got = read < 0 ? 0 : size_t(read);
    base_ = pos;
    have_ = got;
    if (got < n) {
      failed_ = true;
      return nullptr;
    }
    return buf_.data();
  }
  // Pointer to the bytes from pos that are resident, *n of them (0 and null when pos is not).
  const uint8_t *resident(int64_t pos, size_t *n) const {
    const bool in = pos >= base_ && pos < base_ + int64_t(have_);
    *n = in ? size_t(base_ + int64_t(have_) - pos) : 0;
    return in ? buf_.data() + (pos - base_) : nullptr;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  int64_t size_;
  std::vector<uint8_t> buf_;
  int64_t base_ = 0;
  size_t have_ = 0;
  bool failed_ = false;
};

// The field rules of a header whose CRC-32 matched (or is about to be computed).
bool fields_check(const uint8_t *h) {
  if (h[2] > 9) return false;
  if (load_le16(h) == 0) return false;
  if (h[4] & ENTRY_FLAG_ECC) {
    unsigned id = unsigned(h[5]) * 256 + h[3];
    if (id < 1 || id > unsigned(BCH_CODE_COUNT)) return false;
  }
  return true;
}

// Cheap tests first: most positions of compressed data fail on the level byte alone.
bool header_checks(const uint8_t *h) {
  return fields_check(h) && crc32_buf(h, 76) == load_le32(h + 76);
}

// Whether the fields of `h` check once the one or two bits that syndrome `s` names are flipped
// back (the fields are its first 6 bytes).
bool mended_fields_check(const uint8_t *h, uint32_t s, const HeaderSyndromeFilter &few) {
  int bits[2];
  const int count = few.bits_of(s, bits);
  if (count == 0) return false;
  uint8_t fields[6];
  std::memcpy(fields, h, sizeof fields);
  for (int k = 0; k < count; k++)
    if (bits[k] < 48) fields[bits[k] / 8] = uint8_t(fields[bits[k] / 8] ^ (1u << (bits[k] % 8)));
  return fields_check(fields);
}

// CRC-32 of a sliding 76-byte window. With raw() the register from 0 without the final
// complement, raw(b1..b76) = step(raw(b0..b75), b76) ^ raw(b0 followed by 76 zeros), and
// crc32(w) = raw(w) ^ crc32(76 zero bytes) for any 76-byte w.
struct RollingCrc32 {
  uint32_t table[256], out[256], zeros;
  RollingCrc32() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      table[i] = c;
    }
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t r = step(0, uint8_t(b));
      for (int k = 0; k < 76; k++) r = step(r, 0);
      out[b] = r;
    }
    const uint8_t none[76] = {};
    zeros = crc32_buf(none, sizeof none);
  }
  uint32_t step(uint32_t r, uint8_t b) const { return (r >> 8) ^ table[(r ^ b) & 0xFF]; }
};

const RollingCrc32 &rolling_crc32() {
  static const RollingCrc32 r;
  return r;
}

void decode_header(const uint8_t *h, const uint8_t *path, EntryInfo *e) {
  e->path.assign(reinterpret_cast<const char *>(path), load_le16(h));
  e->level = h[2];
  e->code_id_lo = h[3];
  e->flags = h[4];
  e->code_id_hi = h[5];
  e->original_size = load_le64(h + 6);
  e->stored_size = load_le64(h + 14);
  e->blob_size = load_le64(h + 22);
  std::memcpy(e->digest, h + 30, 32);
  e->mode = load_le32(h + 62);
  e->mtime = int64_t(load_le64(h + 66));
  e->blob_crc16 = load_le16(h + 74);
}

class Salvager {
 public:
  Salvager(int fd, int64_t size, const SalvageVisitor &visit, SalvageReport *report)
      : win_(fd, size), size_(size), visit_(visit), rep_(report) {}

  void run() {
    int64_t p = std::min<int64_t>(size_, ARCHIVE_HEADER_SIZE);
    const uint8_t *a = win_.get(0, size_t(p), kWalkChunk);
    if (!a && win_.failed()) return event(SalvageEventKind::kReadError, 0, 0);
    if (p < ARCHIVE_HEADER_SIZE || std::memcmp(a, ARCHIVE_MAGIC, 4) != 0 || a[4] != ARCHIVE_VERSION)
      event(SalvageEventKind::kBadArchiveHeader, 0, uint64_t(p));
    while (p >= 0) p = step(p);
  }

 private:
  // An entry whose header checked, held until what follows its stored bytes is seen: when no
  // header (nor the end marker) stands there, bytes may have been cut out of it, and a header
  // inside its claimed stored bytes shows where they end.
  struct Pending {
    SalvageEntry entry;
    uint64_t span = 0;  // header, path and stored bytes
    bool unsafe = false;
  };

  // Whether p holds the end marker (and nothing after it) or a header that checks, or one whose
  // CRC-32 mends into fields that check (what follows it is not looked at).
  bool well_placed(int64_t p) {
    const int64_t rem = size_ - p;
    if (rem < 2) return false;
    const uint8_t *h = win_.get(p, size_t(std::min<int64_t>(rem, ENTRY_HEADER_SIZE)), kWalkChunk);
    if (!h) return false;
    if (rem == 2) return load_le16(h) == 0;
    if (rem < ENTRY_HEADER_SIZE) return false;
    if (header_checks(h)) return true;
    HeaderMend m;
    return mend_entry_header(h, &m) > 0 && fields_check(m.header);
  }

  // The 80 bytes at p fail their CRC-32 and mend into a header that agrees with everything
  // around it: fields, sizes (the stored size is what the blob's size and code make it), path
  // (its check passes or repairs it; a path without a check must pass the rules) and what
  // follows its stored bytes (a header, one that mends, or the end marker). One or two bits
  // mended with a path that meets its check need no more: damage after the entry does not make
  // them less sure. `m` holds the mended header.
  bool mend_at(int64_t p, HeaderMend *m) {
    if (size_ - p < ENTRY_HEADER_SIZE) return false;
    const uint8_t *h = win_.get(p, ENTRY_HEADER_SIZE, kWalkChunk);
    if (!h || mend_entry_header(h, m) <= 0 || !fields_check(m->header)) return false;
    const uint16_t path_len = load_le16(m->header);
    const int64_t blob_at = p + ENTRY_HEADER_SIZE + path_len;
    if (blob_at > size_) return false;
    const uint8_t *path = win_.get(p + ENTRY_HEADER_SIZE, path_len, kWalkChunk);
    if (!path) return false;
    bool checked = false;
    if (!mended_header_agrees(
            m->header, std::string(reinterpret_cast<const char *>(path), path_len), &checked))
      return false;
    if (!m->burst && checked) return true;
    const uint64_t stored = load_le64(m->header + 14);
    return stored <= uint64_t(size_ - blob_at) && well_placed(blob_at + int64_t(stored));
  }

  // Hands the pending entry on, the walk having reached p; returns where it goes on (p, or the
  // header found inside the entry's stored bytes), or -1 when the visitor ended the walk or
  // the search hit a read error.
  int64_t settle(Pending &pd, int64_t p) {
    SalvageEntry &e = pd.entry;
    int64_t next = p;
    if (!well_placed(p)) {
      int64_t q = find_next(e.blob_offset);
      if (q == -2) return -1;
      if (q >= 0 && q < p) {
        // The stored bytes run into a header: the entry lost bytes, the walk resumes there.
        e.truncated = true;
        e.blob_available = uint64_t(q - e.blob_offset);
        pd.span = uint64_t(q - e.header_offset);
        next = q;
      }
    }
    return hand_on(pd) ? next : -1;
  }

  // The entry to the visitor (or, for an unsafe path, its event), then its truncation event;
  // false when the visitor ended the walk.
  bool hand_on(Pending &pd) {
    const SalvageEntry &e = pd.entry;
    if (pd.unsafe) {
      push(SalvageEvent{SalvageEventKind::kUnsafePath, e.header_offset, pd.span, e.info.path});
    } else {
      rep_->entries++;
      if (!visit_(e)) return false;
    }
    if (e.truncated) event(SalvageEventKind::kTruncatedEntry, e.header_offset, pd.span);
    return true;
  }

  // Reads what stands at p; returns where the walk goes on, or -1 when it is over.
  int64_t step(int64_t p) {
    if (pending_) {
      Pending pd = std::move(*pending_);
      pending_.reset();
      int64_t next = settle(pd, p);
      if (next < 0) return -1;
      p = next;
    }
    const int64_t rem = size_ - p;
    if (rem == 0) return finish(SalvageEventKind::kBadEndMarker, p, 0);
    const uint8_t *h = win_.get(p, size_t(std::min<int64_t>(rem, ENTRY_HEADER_SIZE)), kWalkChunk);
    if (!h) return finish(SalvageEventKind::kReadError, p, 0);
    const bool zero_length = rem >= 2 && load_le16(h) == 0;
    if (zero_length && rem == 2) return -1;  // the end marker, and nothing after it
    if (!zero_length && rem < ENTRY_HEADER_SIZE) {
      if (rem <= 2) return finish(SalvageEventKind::kBadEndMarker, p, uint64_t(rem));
      event(SalvageEventKind::kTruncatedEntry, p, uint64_t(rem));
      return finish(SalvageEventKind::kBadEndMarker, size_, 0);
    }
    HeaderMend mend;
    if ((zero_length || !header_checks(h)) && !mend_at(p, &mend)) {
      if (!zero_length) return resync(p);
      // A zero length with bytes behind it: a damaged header, or trailing bytes.
      int64_t q = find_next(p + 1);
      if (q == -2) return -1;
      if (q < 0) return finish(SalvageEventKind::kTrailingBytes, p + 2, uint64_t(rem - 2));
      event(SalvageEventKind::kSkippedRegion, p, uint64_t(q - p));
      return q;
    }

    const uint16_t path_len = load_le16(mend.bits ? mend.header : h);
    const int64_t blob_at = p + ENTRY_HEADER_SIZE + path_len;
    if (blob_at > size_) {
      event(SalvageEventKind::kTruncatedEntry, p, uint64_t(rem));
      return finish(SalvageEventKind::kBadEndMarker, size_, 0);
    }
    h = win_.get(p, size_t(ENTRY_HEADER_SIZE) + path_len, kWalkChunk);
    if (!h) return finish(SalvageEventKind::kReadError, p, 0);
    SalvageEntry entry;
    entry.header_offset = p;
    entry.blob_offset = blob_at;
    entry.header_bits = mend.bits;
    decode_header(mend.bits ? mend.header : h, h + ENTRY_HEADER_SIZE, &entry.info);
    const uint64_t stored = entry.info.stored_size;
    const uint64_t room = uint64_t(size_ - blob_at);
    entry.truncated = stored > room;
    entry.blob_available = std::min(stored, room);
    const uint64_t span = uint64_t(ENTRY_HEADER_SIZE) + path_len + entry.blob_available;
    PathCheckResult repair;
    if (check_entry_path(entry.info.path.data(), entry.info.path.size()) != 0 &&
        (repair = verify_entry_path(entry.info.path, entry.info.mode)).status ==
            PathCheckStatus::Repaired) {
      // A flipped bit made the path unsafe; its check gives back the one that was written.
      entry.damaged_path = std::move(entry.info.path);
      entry.info.path = std::move(repair.path);
    }
    const bool unsafe = check_entry_path(entry.info.path.data(), entry.info.path.size()) != 0;
    if (mend.bits) {
      // Named by the path its check gives back, when it does.
      PathCheckResult named = verify_entry_path(entry.info.path, entry.info.mode);
      push(SalvageEvent{SalvageEventKind::kRepairedHeader, p, uint64_t(mend.bits),
                        named.status == PathCheckStatus::Repaired ? named.path : entry.info.path});
    }

    if (entry.truncated) {
      // Past the end of the file: cut short there, or bytes cut out of its middle and a header
      // inside what it claims.
      const int64_t q = find_next(blob_at);
      if (q == -2) return -1;
      Pending pd{std::move(entry), span, unsafe};
      // Without a header after it, a good end marker at the end of the file ends it.
      const uint8_t *tail =
          q < 0 && size_ - blob_at >= 2 ? win_.get(size_ - 2, 2, kWalkChunk) : nullptr;
      const bool marker = tail && tail[0] == 0 && tail[1] == 0;
      const int64_t end = q >= 0 ? q : marker ? size_ - 2 : size_;
      pd.entry.blob_available = uint64_t(end - blob_at);
      pd.span = uint64_t(end - p);
      if (!hand_on(pd)) return -1;
      if (q >= 0) return q;
      return marker ? -1 : finish(SalvageEventKind::kBadEndMarker, size_, 0);
    }
    pending_ = Pending{std::move(entry), span, unsafe};
    return blob_at + int64_t(stored);
  }

  // The header at p does not check: skip to the next one that does (or to the end marker).
  int64_t resync(int64_t p) {
    int64_t q = find_next(p + 1);
    if (q == -2) return -1;
    if (q >= 0) {
      event(SalvageEventKind::kSkippedRegion, p, uint64_t(q - p));
      return q;
    }
    // No header up to the end: the skipped bytes stop at a good end marker when there is one.
    const uint8_t *tail = size_ - p >= 2 ? win_.get(size_ - 2, 2, kWalkChunk) : nullptr;
    if (tail && tail[0] == 0 && tail[1] == 0) {
      event(SalvageEventKind::kSkippedRegion, p, uint64_t(size_ - 2 - p));
      return -1;
    }
    if (win_.failed()) return finish(SalvageEventKind::kReadError, size_ - 2, 0);
    event(SalvageEventKind::kSkippedRegion, p, uint64_t(size_ - p));
    return finish(SalvageEventKind::kBadEndMarker, size_, 0);
  }

  // The first position at or after `from` holding a header that checks, or one whose one or two
  // flipped bits mend_at takes; -1 for none, -2 after a read error (reported). The search goes on
  // in the bytes already read when mend_at turns a position down.
  int64_t find_next(int64_t from) {
    int64_t q = from;
    while (size_ - q >= ENTRY_HEADER_SIZE) {
      size_t n = 0;
      const uint8_t *b = win_.resident(q, &n);
      if (n < size_t(ENTRY_HEADER_SIZE)) {
        n = size_t(std::min<int64_t>(size_ - q, int64_t(kSearchChunk)));
        b = win_.get(q, n, kSearchChunk);
        if (!b) {
          event(SalvageEventKind::kReadError, q, 0);
          return -2;
        }
      }
      int64_t i = salvage_find_header(b, n);
      if (i < 0) {
        q += int64_t(n - ENTRY_HEADER_SIZE) + 1;
        continue;
      }
      HeaderMend m;
      if (header_checks(b + i) || mend_at(q + i, &m)) return q + i;
      q += i + 1;
    }
    return -1;
  }

 public:
  // Whether an entry begins at p.
  bool entry_at(int64_t p) {
    if (p < 0 || size_ - p < ENTRY_HEADER_SIZE) return false;
    const uint8_t *h = win_.get(p, ENTRY_HEADER_SIZE, kWalkChunk);
    if (!h) return false;
    if (header_checks(h)) return true;
    HeaderMend m;
    return mend_at(p, &m);
  }

 private:
  int64_t finish(SalvageEventKind kind, int64_t offset, uint64_t length) {
    event(kind, offset, length);
    return -1;
  }

  void event(SalvageEventKind kind, int64_t offset, uint64_t length) {
    push(SalvageEvent{kind, offset, length, {}});
  }

  void push(SalvageEvent &&e) {
    if (e.kind == SalvageEventKind::kSkippedRegion) {
      rep_->skipped_bytes += e.length;
      auto &ev = rep_->events;
      if (!ev.empty() && ev.back().kind == e.kind &&
          ev.back().offset + int64_t(ev.back().length) == e.offset) {
        ev.back().length += e.length;
        return;
      }
    }
    if (rep_->events.size() >= SALVAGE_EVENTS_MAX) {
      rep_->events_dropped++;
      return;
    }
    rep_->events.push_back(std::move(e));
  }

  Window win_;
  int64_t size_;
  const SalvageVisitor &visit_;
  SalvageReport *rep_;
  std::optional<Pending> pending_;
};

}  // namespace

int64_t salvage_find_header(const uint8_t *buf, size_t n) {
  if (n < size_t(ENTRY_HEADER_SIZE)) return -1;
  const RollingCrc32 &rc = rolling_crc32();
  const HeaderSyndromeFilter &few = header_syndrome_filter();
  uint32_t r = 0;
  for (int k = 0; k < 76; k++) r = rc.step(r, buf[k]);
  // In blocks of 64 offsets: the syndromes, with the first bitmap's words they need fetched
  // meanwhile (a prefetch does not hold the rolling CRC-32's chain up as a load would), then that
  // bitmap's verdicts without a branch, the second bitmap's words fetched for those it let by,
  // and those looked at once the next block's syndromes are computed.
  const size_t count = n - ENTRY_HEADER_SIZE + 1;
  struct Block {
    size_t base = 0;
    uint64_t candidates = 0;
    uint32_t syndromes[64];
  } blocks[2];
  auto first_hit = [&](const Block &b) -> int64_t {
    for (uint64_t c = b.candidates; c; c &= c - 1) {
      const int k = __builtin_ctzll(c);
      const uint32_t s = b.syndromes[k];
      const uint8_t *h = buf + b.base + size_t(k);
      if (s == 0 ? fields_check(h) : few.probably(s) && mended_fields_check(h, s, few))
        return int64_t(b.base) + k;
    }
    return -1;
  };
  for (size_t base = 0, i = 0; base < count; base += 64, i ^= 1) {
    Block &b = blocks[i];
    const size_t m = std::min<size_t>(64, count - base);
    b.base = base;
    for (size_t k = 0; k < m; k++) {
      const uint8_t *h = buf + base + k;
      const uint32_t s = r ^ rc.zeros ^ load_le32(h + 76);
      b.syndromes[k] = s;
      few.prefetch(s);
      r = rc.step(r, h[76]) ^ rc.out[h[0]];  // h[76] is at most byte n - 4
    }
    b.candidates = 0;
    for (size_t k = 0; k < m; k++)
      b.candidates |= uint64_t(b.syndromes[k] == 0 || few.maybe(b.syndromes[k])) << k;
    for (uint64_t c = b.candidates; c; c &= c - 1)
      few.prefetch_second(b.syndromes[__builtin_ctzll(c)]);
    if (base > 0)
      if (int64_t hit = first_hit(blocks[i ^ 1]); hit >= 0) return hit;
    if (base + 64 >= count) return first_hit(b);
  }
  return -1;
}

int64_t salvage_find_header_plain(const uint8_t *buf, size_t n) {
  for (size_t i = 0; i + ENTRY_HEADER_SIZE <= n; i++) {
    if (header_checks(buf + i)) return int64_t(i);
    HeaderMend m;
    if (mend_entry_header(buf + i, &m) > 0 && !m.burst && fields_check(m.header)) return int64_t(i);
  }
  return -1;
}

int salvage_archive(int fd, const SalvageVisitor &visit, SalvageReport *report) {
  *report = SalvageReport();
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  report->file_size = int64_t(st.st_size);
  Salvager(fd, report->file_size, visit, report).run();
  return 0;
}

bool SalvageReport::lossless() const {
  if (events_dropped) return false;
  for (const SalvageEvent &e : events)
    if (e.kind != SalvageEventKind::kRepairedHeader &&
        e.kind != SalvageEventKind::kBadArchiveHeader)
      return false;
  return true;
}

bool salvage_entry_at(int fd, int64_t offset) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  SalvageReport report;
  SalvageVisitor none = [](const SalvageEntry &) { return true; };
  return Salvager(fd, int64_t(st.st_size), none, &report).entry_at(offset);
}

int salvage_archive_entries(int fd, std::vector<SalvageEntry> *entries, SalvageReport *report) {
  entries->clear();
  return salvage_archive(
      fd,
      [entries](const SalvageEntry &e) {
        entries->push_back(e);
        return true;
      },
      report);
}

const char *salvage_event_name(SalvageEventKind kind) {
  switch (kind) {
    case SalvageEventKind::kBadArchiveHeader:
      return "bad archive header";
    case SalvageEventKind::kSkippedRegion:
      return "skipped region";
    case SalvageEventKind::kUnsafePath:
      return "unsafe path";
    case SalvageEventKind::kRepairedHeader:
      return "repaired header";
    case SalvageEventKind::kTruncatedEntry:
      return "truncated entry";
    case SalvageEventKind::kBadEndMarker:
      return "missing or damaged end marker";
    case SalvageEventKind::kTrailingBytes:
      return "trailing bytes";
    case SalvageEventKind::kReadError:
      return "read error";
  }
  return "unknown";
}
