// The lzip member decoder: a range decoder over the usual LZMA probability model (11-bit
// probabilities moved by 1/32), written for lzip's fixed lc=3 lp=0 pb=2.
#include "codec/lzip_decoder.h"

#include <algorithm>
#include <cstring>

#include "archive/crc32.h"

namespace {
constexpr uint32_t kTop = 1u << 24;
constexpr int kBits = 11;
constexpr uint16_t kOne = 1 << kBits;
constexpr int kMove = 5;
constexpr size_t kRingMin = size_t(64) << 10;
constexpr size_t kOvershoot = 16;  // a match copies whole steps of this many bytes

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

struct LenModel {
  uint16_t choice1, choice2;
  uint16_t low[4][8], mid[4][8], high[256];
};
}  // namespace

struct LzipDecoder::Models {
  uint16_t literal[8][0x300];
  uint16_t is_match[12][4];
  uint16_t is_rep[12], is_rep0[12], is_rep1[12], is_rep2[12];
  uint16_t is_rep0_long[12][4];
  uint16_t slot[4][64];
  uint16_t special[115];  // distances 4..127 below their slot's top bits
  uint16_t align[16];
  LenModel match_len, rep_len;
};

namespace {
// The range decoder's registers and input, kept in locals by the hot loop. Checked: a byte past
// the end reads as 0 and marks the symbol as cut short.
#define TAVIX_INLINE inline __attribute__((always_inline))
template <bool kChecked>
struct Rc {
  uint32_t range, code;
  const uint8_t *in, *end;
  bool over = false;

  TAVIX_INLINE uint8_t byte() {
    if constexpr (kChecked) {
      if (in >= end) {
        over = true;
        return 0;
      }
    }
    return *in++;
  }
  TAVIX_INLINE void normalize() {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | byte();
    }
  }
  TAVIX_INLINE unsigned bit(uint16_t &p) {
    normalize();
    const uint32_t bound = (range >> kBits) * p;
    if (code < bound) {
      range = bound;
      p = uint16_t(p + ((kOne - p) >> kMove));
      return 0;
    }
    range -= bound;
    code -= bound;
    p = uint16_t(p - (p >> kMove));
    return 1;
  }
  TAVIX_INLINE unsigned tree(uint16_t *p, int bits) {
    unsigned s = 1;
    for (int i = 0; i < bits; i++) s = (s << 1) | bit(p[s]);
    return s - (1u << bits);
  }
  TAVIX_INLINE unsigned tree_reversed(uint16_t *p, int bits) {
    unsigned s = 1, r = 0;
    for (int i = 0; i < bits; i++) {
      unsigned b = bit(p[s]);
      s = (s << 1) | b;
      r |= b << i;
    }
    return r;
  }
  TAVIX_INLINE uint32_t direct(int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; i++) {
      normalize();
      range >>= 1;
      const uint32_t b = code >= range ? 1 : 0;
      code -= range & (0u - b);
      r = (r << 1) | b;
    }
    return r;
  }
  TAVIX_INLINE unsigned len(LenModel &m, unsigned pos_state) {
    if (bit(m.choice1) == 0) return 2 + tree(m.low[pos_state], 3);
    if (bit(m.choice2) == 0) return 10 + tree(m.mid[pos_state], 3);
    return 18 + tree(m.high, 8);
  }
  TAVIX_INLINE unsigned matched(uint16_t *p, unsigned match_byte) {
    unsigned s = 1;
    for (int i = 7; i >= 0; i--) {
      const unsigned mb = (match_byte >> i) & 1;
      const unsigned b = bit(p[0x100 + (mb << 8) + s]);
      s = (s << 1) | b;
      if (mb != b) {
        while (s < 0x100) s = (s << 1) | bit(p[s]);
        break;
      }
    }
    return s & 0xFF;
  }
};
}  // namespace

uint32_t lzip_dictionary_size(uint8_t coded) {
  uint64_t size = uint64_t(1) << (coded & 0x1F);
  if (size > 4096) size -= (size / 16) * ((coded >> 5) & 7);  // as lzlib reads it
  if (size < (uint64_t(1) << 12) || size > (uint64_t(1) << 29)) return 0;
  return uint32_t(size);
}

LzipDecoder::LzipDecoder(uint64_t limit, Out out)
    : ring_(true),
      limit_(limit),
      out_(std::move(out)),
      m_(std::make_unique_for_overwrite<Models>()) {}

LzipDecoder::LzipDecoder(uint8_t *dst, uint64_t cap)
    : ring_(false),
      limit_(cap),
      buf_(dst),
      size_(size_t(cap)),
      m_(std::make_unique_for_overwrite<Models>()) {}

LzipDecoder::~LzipDecoder() = default;

// Hands out (ring) or sums (buffer) what was decoded since the last flush.
bool LzipDecoder::flush() {
  if (pos_ == flushed_) return true;
  const size_t n = pos_ - flushed_;
  crc_ = crc32_update(crc_, buf_ + flushed_, n);
  if (ring_) {
    if (n > limit_ - produced_) return fail();
    if (!out_(buf_ + flushed_, n)) {
      out_failed_ = true;
      return fail();
    }
  }
  produced_ += n;
  flushed_ = pos_;
  return true;
}

// The output is at the end of the buffer and wants one more byte: the ring starts over once
// handed out, while the room under the limit lasts (so that a ring smaller than the dictionary
// never holds more than the limit); a buffer is full.
bool LzipDecoder::wrap() {
  if (!ring_ || !flush() || produced_ >= limit_) return fail();
  pos_ = flushed_ = 0;
  return true;
}

bool LzipDecoder::start_member(const uint8_t *h) {
  if (std::memcmp(h, "LZIP", 4) != 0 || h[4] != 1) return fail();
  dict_ = lzip_dictionary_size(h[5]);
  if (dict_ == 0) return fail();
  if (ring_) {
    const uint64_t room = std::max<uint64_t>(limit_ - produced_, 1);
    const size_t want =
        size_t(std::min<uint64_t>(std::max<size_t>(dict_, kRingMin), room)) + kOvershoot;
    if (size_ < want) {  // nothing of an earlier member is needed again
      ring_buf_.reset();
      ring_buf_ = std::make_unique_for_overwrite<uint8_t[]>(want);
      buf_ = ring_buf_.get();
      size_ = want;
      pos_ = flushed_ = 0;
    }
  }
  uint16_t *p = reinterpret_cast<uint16_t *>(m_.get());
  std::fill(p, p + sizeof(Models) / 2, uint16_t(kOne / 2));
  std::memset(rep_, 0, sizeof rep_);
  state_ = 0;
  member_pos_ = 0;
  member_in_ = 6;
  crc_ = 0;
  return true;
}

bool LzipDecoder::end_member(const uint8_t *t) {
  if (uint32_t(le(t, 4)) != crc_ || le(t + 4, 8) != member_pos_ || le(t + 12, 8) != member_in_ + 20)
    return fail();
  members_++;
  return true;
}

// One symbol after another from p[0, n) until the marker, an error, or (unchecked) fewer than
// kMargin bytes left. *used: the bytes taken.
template <bool kChecked>
LzipDecoder::Step LzipDecoder::lzma(const uint8_t *p, size_t n, size_t *used) {
  Rc<kChecked> rc{range_, code_, p, p + n};
  Models &m = *m_;
  uint8_t *const buf = buf_;
  const size_t size = size_;
  size_t pos = pos_;
  uint64_t mpos = member_pos_;
  unsigned state = state_;
  uint32_t rep0 = rep_[0], rep1 = rep_[1], rep2 = rep_[2], rep3 = rep_[3];
  Step step = kError;

  auto save = [&] {
    range_ = rc.range;
    code_ = rc.code;
    pos_ = pos;
    member_pos_ = mpos;
    state_ = state;
    rep_[0] = rep0;
    rep_[1] = rep1;
    rep_[2] = rep2;
    rep_[3] = rep3;
    *used = size_t(rc.in - p);
  };
  auto put = [&](uint8_t b) {
    if (pos == size) {
      pos_ = pos;
      if (!wrap()) return false;
      pos = 0;
    }
    buf[pos++] = b;
    mpos++;
    return true;
  };
  auto peek = [&](uint32_t dist) -> uint8_t {  // dist < mpos
    return buf[pos > dist ? pos - dist - 1 : pos + size - dist - 1];
  };
  // Copies len bytes from dist back (dist < mpos, or mpos == 0: the zeros before the start).
  auto copy = [&](uint32_t dist, unsigned len) {
    if (mpos == 0) {
      for (unsigned i = 0; i < len; i++)
        if (!put(0)) return false;
      return true;
    }
    size_t src = pos > dist ? pos - dist - 1 : pos + size - dist - 1;
    const size_t gap = src < pos ? pos - src : src - pos;
    if (size - pos >= len + kOvershoot && size - src >= len + kOvershoot) {
      uint8_t *d = buf + pos;
      const uint8_t *s = buf + src;
      if (gap >= kOvershoot) {
        // 16 bytes a step, past the match's end: those bytes are written again before they
        // are read, and the ring keeps kOvershoot bytes beyond the farthest distance.
        for (unsigned i = 0; i < len; i += kOvershoot) std::memcpy(d + i, s + i, kOvershoot);
      } else if (gap == 1) {
        std::memset(d, *s, len);
      } else {
        for (unsigned i = 0; i < len; i++) d[i] = s[i];
      }
      pos += len;
      mpos += len;
      return true;
    }
    for (unsigned i = 0; i < len; i++) {
      const uint8_t b = buf[src];
      if (++src == size) src = 0;
      if (!put(b)) return false;
    }
    return true;
  };

  for (;;) {
    if constexpr (!kChecked) {
      if (size_t(rc.end - rc.in) < kMargin) {
        step = kNeedInput;
        break;
      }
    } else {
      if (rc.over) break;
    }
    const unsigned pos_state = unsigned(mpos) & 3;
    if (rc.bit(m.is_match[state][pos_state]) == 0) {
      const uint8_t prev = mpos ? peek(0) : 0;
      uint16_t *lit = m.literal[prev >> 5];
      const unsigned b = state < 7 ? rc.tree(lit, 8) : rc.matched(lit, peek(rep0));
      state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      if (!put(uint8_t(b))) break;
      continue;
    }
    unsigned len;
    if (rc.bit(m.is_rep[state]) != 0) {
      if (rc.bit(m.is_rep0[state]) == 0) {
        if (rc.bit(m.is_rep0_long[state][pos_state]) == 0) {
          if (mpos != 0 && rep0 >= mpos) break;
          state = state < 7 ? 9 : 11;
          if (!put(mpos ? peek(rep0) : 0)) break;
          continue;
        }
      } else {
        uint32_t dist;
        if (rc.bit(m.is_rep1[state]) == 0) {
          dist = rep1;
        } else {
          if (rc.bit(m.is_rep2[state]) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < 7 ? 8 : 11;
      len = rc.len(m.rep_len, pos_state);
      if (mpos != 0 && rep0 >= mpos) break;  // never in a stream that decodes: kept for safety
    } else {
      const uint32_t last3 = rep3;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = rc.len(m.match_len, pos_state);
      const unsigned slot = rc.tree(m.slot[std::min(len - 2, 3u)], 6);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const int direct = int(slot >> 1) - 1;
        rep0 = (2 | (slot & 1)) << direct;
        if (slot < 14) {
          rep0 += rc.tree_reversed(m.special + rep0 - slot, direct);
        } else {
          rep0 += rc.direct(direct - 4) << 4;
          rep0 += rc.tree_reversed(m.align, 4);
          if (rep0 == 0xFFFFFFFFu) {
            rc.normalize();
            if (rc.over) break;
            if (len == 2) {
              step = kMarker;
              break;
            }
            if (len != 3) break;
            // A sync flush: the range decoder starts again on the next 5 bytes, the distances
            // and the state as they were before the marker (as the encoder keeps them).
            rc.code = 0;
            for (int i = 0; i < 5; i++) rc.code = (rc.code << 8) | rc.byte();
            rc.range = 0xFFFFFFFFu;
            rep0 = rep1;
            rep1 = rep2;
            rep2 = rep3;
            rep3 = last3;
            continue;
          }
        }
      }
      state = state < 7 ? 7 : 10;
      if (rep0 >= dict_ || rep0 >= mpos) break;
    }
    if (!copy(rep0, len)) break;
  }
  save();
  return step;
}

size_t LzipDecoder::run(const uint8_t *p, size_t n, bool final) {
  size_t at = 0;
  while (!failed_) {
    const size_t left = n - at;
    if (phase_ == kHeader) {
      if (left < 6) {
        // The stream may end after a member; anything else left over is not a member.
        if (final && (left > 0 || members_ == 0)) fail();
        return at;
      }
      if (!start_member(p + at)) return at;
      at += 6;
      phase_ = kInit;
    } else if (phase_ == kInit) {
      if (left < 5) {
        if (final) fail();
        return at;
      }
      // The first byte is the encoder's zero: the code is the four after it.
      code_ = uint32_t(p[at + 1]) << 24 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 8 |
              p[at + 4];
      range_ = 0xFFFFFFFFu;
      at += 5;
      member_in_ += 5;
      phase_ = kLzma;
    } else if (phase_ == kLzma) {
      size_t used = 0;
      Step s = lzma<false>(p + at, left, &used);
      at += used;
      member_in_ += used;
      if (s == kNeedInput) {
        if (!final) return at;
        used = 0;
        s = lzma<true>(p + at, n - at, &used);
        at += used;
        member_in_ += used;
      }
      if (s != kMarker) {
        fail();
        return at;
      }
      if (!flush()) return at;
      phase_ = kTrailer;
    } else {
      if (left < 20) {
        if (final) fail();
        return at;
      }
      if (!end_member(p + at)) return at;
      at += 20;
      phase_ = kHeader;
    }
  }
  return at;
}

bool LzipDecoder::feed(const uint8_t *data, size_t len) {
  if (failed_) return false;
  while (len > 0 && !failed_) {
    if (staged_ > 0) {
      // The last bytes of the earlier piece, topped up from this one.
      const size_t old = staged_;
      const size_t add = std::min(len, sizeof stage_ - staged_);
      std::memcpy(stage_ + staged_, data, add);
      staged_ += add;
      const size_t used = run(stage_, staged_, false);
      if (used >= old) {  // on into this piece itself
        staged_ = 0;
        data += used - old;
        len -= used - old;
      } else {
        std::memmove(stage_, stage_ + used, staged_ - used);
        staged_ -= used;
        data += add;
        len -= add;
      }
      continue;
    }
    const size_t used = run(data, len, false);
    if (failed_) break;
    std::memcpy(stage_, data + used, len - used);  // fewer than any phase needs
    staged_ = len - used;
    break;
  }
  if (failed_ || !flush()) return false;
  return true;
}

bool LzipDecoder::finish() {
  if (failed_) return false;
  run(stage_, staged_, true);
  staged_ = 0;
  if (failed_) return false;
  if (phase_ != kHeader) return fail();
  return flush();
}

bool lzip_decode_buffer(const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap,
                        uint64_t *out_len) {
  LzipDecoder dec(dst, cap);
  if (!dec.feed(src, size_t(len)) || !dec.finish()) return false;
  *out_len = dec.produced();
  return true;
}
