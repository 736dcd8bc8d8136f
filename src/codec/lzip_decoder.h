// Our own decoder of lzip streams (members of "LZIP" header, LZMA data with lc=3 lp=0 pb=2 ended
// by its marker, and the CRC-32 / data size / member size trailer), fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Decodes a stream of members fed in pieces, with the results lzlib gives for it: fails for good
// on a bad header, a dictionary size outside 4 KiB..512 MiB, a distance beyond the member's
// output or its dictionary, a wrong marker, CRC-32, data size or member size, truncation,
// trailing bytes that are not a member, output past the limit, or a refusing callback.
//
// Two ways out. Ring: output goes to `out` in pieces (at the end of every feed() and whenever
// the ring fills); the ring holds min(max(dictionary, 64 KiB), limit) + 16 bytes. Buffer: output
// goes straight to `dst[0, cap)`, the members' dictionaries being the output itself.
//
// The hot loop decodes a symbol without checking the input while kMargin bytes remain (a symbol
// takes fewer); the last bytes of a piece wait in a small stage for the next one, and finish()
// decodes what is left with every byte checked.
class LzipDecoder {
 public:
  using Out = std::function<bool(const uint8_t *data, size_t len)>;
  LzipDecoder(uint64_t limit, Out out);     // ring
  LzipDecoder(uint8_t *dst, uint64_t cap);  // buffer
  ~LzipDecoder();
  LzipDecoder(const LzipDecoder &) = delete;
  LzipDecoder &operator=(const LzipDecoder &) = delete;

  // false once the stream has failed; later calls do nothing.
  bool feed(const uint8_t *data, size_t len);
  // Ends the input; true when the whole stream decoded.
  bool finish();
  bool failed() const { return failed_; }
  bool out_failed() const { return out_failed_; }
  // Output handed out (ring) or finished in `dst` (buffer) so far.
  uint64_t produced() const { return produced_; }
  uint64_t members() const { return members_; }
  size_t ring_bytes() const { return ring_ ? size_ : 0; }  // the ring's allocation

  static constexpr size_t kMargin = 64;  // input bytes that always cover one symbol

  struct Models;

 private:
  enum Phase { kHeader, kInit, kLzma, kTrailer };
  enum Step { kNeedInput, kMarker, kError };
  size_t run(const uint8_t *p, size_t n, bool final);
  template <bool kChecked>
  Step lzma(const uint8_t *p, size_t n, size_t *used);
  bool start_member(const uint8_t *header);
  bool end_member(const uint8_t *trailer);
  bool flush();
  bool wrap();
  bool fail() {
    failed_ = true;
    return false;
  }

  const bool ring_;
  uint64_t limit_;
  Out out_;
  std::unique_ptr<uint8_t[]> ring_buf_;
  uint8_t *buf_ = nullptr;  // the ring or dst
  size_t size_ = 0;         // its bytes
  size_t pos_ = 0;          // next byte written
  size_t flushed_ = 0;      // first byte not yet handed out (ring) or summed (buffer)
  uint64_t produced_ = 0;

  std::unique_ptr<Models> m_;
  Phase phase_ = kHeader;
  uint32_t range_ = 0, code_ = 0;
  uint32_t rep_[4] = {0, 0, 0, 0};
  unsigned state_ = 0;
  uint32_t dict_ = 0;
  uint64_t member_pos_ = 0;  // output of this member
  uint64_t member_in_ = 0;   // input of this member
  uint32_t crc_ = 0;
  uint64_t members_ = 0;

  uint8_t stage_[4 * kMargin];
  size_t staged_ = 0;
  bool failed_ = false;
  bool out_failed_ = false;
};

// The whole stream `src[0, len)` straight into `dst[0, cap)`: true with *out_len set; false on any
// failure lzlib reports, or when the output would pass `cap`.
bool lzip_decode_buffer(const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap,
                        uint64_t *out_len);

// The dictionary size a header's byte 5 codes: 2^(b & 31) less (b >> 5) sixteenths of it (none
// at 4 KiB, as lzlib reads it); 0 when that is outside 4 KiB..512 MiB.
uint32_t lzip_dictionary_size(uint8_t coded);
