// The streaming unpacker: a first decoding pass (members on threads when the stream has
// several), then per-chunk candidates whose CRC-16 is predicted before any of them is replayed.
#include "codec/blob_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/content_pump.h"
#include "codec/lzip_stream.h"
#include "common/ordered_pipeline.h"
#include "common/threads.h"
#include "ecc/candidates.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

namespace {

// --- The BCH calls, all in one place (the codes' shared state is read-only: no lock). ---

// Whole chunks [stored, stored + stored_n) into data_n bytes; 0 with the bits corrected.
int bch_run(const uint8_t *stored, uint64_t stored_n, uint64_t data_n, const BchCode *code,
            uint8_t *out, int *corrected) {
  return bch_decode_blob(stored, stored_n, data_n, code, out, corrected);
}

int bch_one(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code, uint8_t *out,
            int *corrected) {
  return bch_decode_codeword(cw, size, len, code, out, corrected);
}

int bch_candidates(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code,
                   uint8_t *out) {
  return bch_codeword_candidates(cw, size, len, code, out, BCH_CANDIDATES_MAX);
}

// Bits in which whole stored chunks differ from the encoding of their `data`.
uint64_t bch_bit_errors(const uint8_t *stored, uint64_t stored_n, const uint8_t *data,
                        uint64_t data_n, const BchCode *code, std::vector<uint8_t> *scratch) {
  scratch->resize(size_t(stored_n));
  if (bch_encode_blob(data, data_n, code, scratch->data()) != stored_n) return 0;
  uint64_t bits = 0;
  for (uint64_t i = 0; i < stored_n; i++)
    bits += uint64_t(__builtin_popcount(unsigned(stored[i] ^ (*scratch)[i])));
  return bits;
}

// --- CRC-16 register arithmetic: polynomials modulo x^16 + 0x1021. ---

uint16_t crc_mulmod(uint16_t a, uint16_t b) {
  uint32_t r = 0;
  for (int i = 15; i >= 0; i--) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
    if ((b >> i) & 1) r ^= a;
  }
  return uint16_t(r);
}

void report_if_differs(UnpackTrace *trace, uint16_t stored_crc, uint16_t computed_crc) {
  if (stored_crc == computed_crc) return;
  trace->crc_report = true;
  trace->stored_crc = stored_crc;
  trace->computed_crc = computed_crc;
}

// --- Content: decompression or copy, the digest, and the sink. ---

// Below this the second thread would cost more than it saves.
constexpr uint64_t kOverlapMin = uint64_t(1) << 20;

class ContentCheck {
 public:
  ContentCheck(const StoredBlob &b, ContentSink *sink, const BlobReadOptions &o)
      : blob_(b), sink_(sink), opt_(o) {
    sha256_init(&sha_);
    if (o.overlap_output && o.threads <= 1 && b.max_content >= kOverlapMin) {
      try {
        pump_ = std::make_unique<ContentPump>(&sha_, sink);
      } catch (const std::system_error &) {
        // No thread for the digest and the sink: they run here, between decodings.
      }
    }
    if (b.compressed)
      dec_ = std::make_unique<LzipStreamDecoder>(
          b.max_content, [this](const uint8_t *p, size_t n) { return out(p, n); });
    else if (b.blob_size > b.max_content)
      bad_ = true;
  }
  // Blob bytes, in order.
  void put(const uint8_t *p, uint64_t n) {
    if (bad_ || n == 0) return;
    if (dec_) {
      if (!dec_->feed(p, n)) bad_ = true;
    } else if (!out(p, size_t(n))) {
      bad_ = true;
    }
  }
  // Content bytes already decompressed (members decoded on workers), in order.
  bool put_content(const uint8_t *p, uint64_t n) { return bad_ ? false : out(p, size_t(n)); }
  bool finish(bool members) {
    if (!bad_ && dec_ && !members && !dec_->finish()) bad_ = true;
    if (pump_ && !pump_->finish()) sink_failed_ = bad_ = true;
    uint8_t check[32];
    sha256_final(&sha_, check);
    return !bad_ && std::memcmp(check, blob_.digest, 32) == 0;
  }
  bool sink_failed() const { return sink_failed_; }
  uint64_t length() const { return len_; }
  bool bad() const { return bad_; }

 private:
  bool out(const uint8_t *p, size_t n) {
    len_ += n;
    if (pump_) {
      if (!pump_->write(p, n)) {
        sink_failed_ = bad_ = true;
        return false;
      }
    } else {
      sha256_update(&sha_, p, n);
    }
    if (!pump_ && !sink_->write(p, n)) {
      sink_failed_ = bad_ = true;
      return false;
    }
    if (opt_.progress) opt_.progress(len_);
    return true;
  }

  const StoredBlob &blob_;
  ContentSink *sink_;
  const BlobReadOptions &opt_;
  Sha256Ctx sha_;
  std::unique_ptr<ContentPump> pump_;  // joined before sha_ is read or gone
  std::unique_ptr<LzipStreamDecoder> dec_;
  bool bad_ = false;
  bool sink_failed_ = false;
  uint64_t len_ = 0;
};

struct MemberResult;

// Where chunk j of the blob lies.
struct Geometry {
  const BchCode *code;
  uint64_t k, L, chunks, blob_size;
  uint64_t len(uint64_t j) const { return std::min(k, blob_size - j * k); }
  uint64_t stored(uint64_t j) const { return j * (k + L); }
};

// One varied chunk: its index, its difference from the base decoding, and whether that
// difference is nothing (such candidates all equal the base blob: only the first counts).
struct Candidate {
  uint64_t chunk;
  std::vector<uint8_t> diff;
  bool same_as_base;
};

class Reader {
 public:
  Reader(const StoredBlob &b, const StoredSource &src, ContentSink *sink, const BlobReadOptions &o,
         BlobReadResult *res)
      : b_(b), src_(src), sink_(sink), opt_(o), res_(res) {}

  int run();

 private:
  bool read(uint64_t off, uint8_t *p, uint64_t n) {
    if (!src_(off, p, size_t(n))) {
      source_failed_ = true;
      return false;
    }
    return true;
  }
  // Starts an attempt that writes content: drops what an earlier one wrote.
  bool begin_attempt() {
    if (dirty_ && !sink_->restart()) return false;
    dirty_ = true;
    return true;
  }
  int run_plain();
  // First decoding: -1 when a chunk fails, else 0 with `crc` and `accepted`.
  int first_decoding(uint16_t *crc, bool *accepted, int *corrected);
  int first_decoding_stored(uint64_t group, class ContentCheck *check, uint16_t *crc,
                            bool *accepted, int *corrected);
  // The same with the members of a multi-member stream on threads; `tried` false when the
  // stream is not one (or its members cannot stand alone) and the one pass must decide.
  int first_decoding_members(uint16_t *crc, bool *accepted, int *corrected, bool *tried);
  void decode_member(const LzipMember &m, struct MemberResult *r);
  // Chunks [j, last): their stored bytes, and their decoding when the whole run decodes.
  struct Group {
    std::vector<uint8_t> stored, data;
    uint64_t stored_n = 0, data_n = 0;
    bool whole = false;
    int corrected = 0;
  };
  bool read_group(uint64_t j, uint64_t last, Group *grp);
  // Normal decodings of every chunk, the base CRC, and the chunk candidates to try.
  bool collect(uint16_t *base_crc, std::vector<Candidate> *out);
  // Replays the blob with one chunk varied; true when its content proves right.
  bool replay(const Candidate &c, uint64_t *bits);
  int status_for_failure() const {
    if (source_failed_) return BLOB_READ_SOURCE_FAILED;
    if (sink_failed_) return BLOB_READ_SINK_FAILED;
    return BLOB_READ_FAILED;
  }

  const StoredBlob &b_;
  const StoredSource &src_;
  ContentSink *sink_;
  const BlobReadOptions &opt_;
  BlobReadResult *res_;
  Geometry g_{};
  bool dirty_ = false;
  bool source_failed_ = false;
  bool sink_failed_ = false;
};

constexpr uint64_t kPiece = uint64_t(1) << 20;

int Reader::run_plain() {
  if (b_.stored_len != b_.blob_size) return BLOB_READ_FAILED;
  g_ = Geometry{nullptr, std::max<uint64_t>(b_.blob_size, 1), 0, 1, b_.blob_size};
  uint16_t member_crc = 0;
  bool accepted = false, tried = false;
  int unused = 0;
  first_decoding_members(&member_crc, &accepted, &unused, &tried);
  if (source_failed_ || sink_failed_) return status_for_failure();
  if (tried) {
    if (accepted) return BLOB_READ_OK;
    report_if_differs(&res_->trace, b_.blob_crc16, member_crc);
    return BLOB_READ_FAILED;
  }
  if (!begin_attempt()) return BLOB_READ_SINK_FAILED;
  ContentCheck check(b_, sink_, opt_);
  std::vector<uint8_t> buf(size_t(std::min(kPiece, std::max<uint64_t>(b_.blob_size, 1))));
  uint16_t crc = CRC16_INIT;
  for (uint64_t pos = 0; pos < b_.blob_size;) {
    uint64_t n = std::min<uint64_t>(buf.size(), b_.blob_size - pos);
    if (!read(pos, buf.data(), n)) return BLOB_READ_SOURCE_FAILED;
    crc = crc16_update(crc, buf.data(), size_t(n));
    check.put(buf.data(), n);
    if (check.sink_failed()) return BLOB_READ_SINK_FAILED;
    pos += n;
  }
  bool ok = check.finish(false);
  if (check.sink_failed()) return BLOB_READ_SINK_FAILED;
  if (crc == b_.blob_crc16 && ok) {
    res_->content_len = check.length();
    return BLOB_READ_OK;
  }
  report_if_differs(&res_->trace, b_.blob_crc16, crc);
  return BLOB_READ_FAILED;
}

int Reader::first_decoding(uint16_t *crc_out, bool *accepted, int *corrected) {
  *accepted = false;
  *corrected = 0;
  if (!begin_attempt()) {
    sink_failed_ = true;
    return -1;
  }
  ContentCheck check(b_, sink_, opt_);
  uint64_t group = std::max<uint64_t>(1, kPiece / g_.k);
  if (!b_.compressed && opt_.threads > 1 && g_.chunks > 2 * group)
    return first_decoding_stored(group, &check, crc_out, accepted, corrected);
  std::vector<uint8_t> stored, data;
  uint16_t crc = CRC16_INIT;
  int64_t sum = 0;
  for (uint64_t j = 0; j < g_.chunks; j += group) {
    uint64_t last = std::min(g_.chunks, j + group);
    uint64_t data_n = (last - 1) * g_.k + g_.len(last - 1) - j * g_.k;
    uint64_t stored_n = data_n + (last - j) * g_.L;
    stored.resize(size_t(stored_n));
    data.resize(size_t(std::max<uint64_t>(data_n, 1)));
    if (!read(g_.stored(j), stored.data(), stored_n)) return -1;
    int c = 0;
    if (bch_run(stored.data(), stored_n, data_n, g_.code, data.data(), &c) != 0) return -1;
    sum += c;
    crc = crc16_update(crc, data.data(), size_t(data_n));
    check.put(data.data(), data_n);
    if (check.sink_failed()) {
      sink_failed_ = true;
      return -1;
    }
  }
  *corrected = int(sum);
  *crc_out = crc;
  bool ok = check.finish(false);
  if (check.sink_failed()) {
    sink_failed_ = true;
    return -1;
  }
  *accepted = crc == b_.blob_crc16 && ok;
  if (*accepted) res_->content_len = check.length();
  return 0;
}

// The codewords of a stored blob checked on -j threads, a group of about kPiece bytes a job; the
// digest and the sink take the groups in order here, as first_decoding does.
int Reader::first_decoding_stored(uint64_t group, ContentCheck *check, uint16_t *crc_out,
                                  bool *accepted, int *corrected) {
  struct Checked {
    std::vector<uint8_t> data;
    uint64_t data_n = 0;
    bool read_ok = false, bch_ok = false;
    int corrected = 0;
    uint16_t reg = 0;  // CRC-16 register of the group's bytes from 0
  };
  const uint64_t groups = (g_.chunks + group - 1) / group;
  auto work = [&](size_t gi, Checked *r) {
    uint64_t j = uint64_t(gi) * group, last = std::min(g_.chunks, j + group);
    r->data_n = (last - 1) * g_.k + g_.len(last - 1) - j * g_.k;
    uint64_t stored_n = r->data_n + (last - j) * g_.L;
    std::vector<uint8_t> bytes(static_cast<size_t>(stored_n));
    r->data.resize(size_t(std::max<uint64_t>(r->data_n, 1)));
    r->read_ok = src_(g_.stored(j), bytes.data(), size_t(stored_n));
    if (!r->read_ok) return;
    r->bch_ok =
        bch_run(bytes.data(), stored_n, r->data_n, g_.code, r->data.data(), &r->corrected) == 0;
    if (r->bch_ok) r->reg = crc16_update(0, r->data.data(), size_t(r->data_n));
  };
  const uint64_t held = 3 * group * (g_.k + g_.L);
  OrderedPipeline<Checked> pipeline(std::vector<uint64_t>(size_t(groups), held), opt_.threads,
                                    held * uint64_t(2 * opt_.threads), work);
  uint16_t crc = CRC16_INIT;
  int64_t sum = 0;
  for (size_t gi = 0; gi < groups; gi++) {
    std::unique_ptr<Checked> r = pipeline.next(gi);
    if (!r->read_ok) {
      source_failed_ = true;
      return -1;
    }
    if (!r->bch_ok) return -1;
    sum += r->corrected;
    crc = crc16_combine(crc, r->reg, r->data_n);
    check->put(r->data.data(), r->data_n);
    if (check->sink_failed()) {
      sink_failed_ = true;
      return -1;
    }
  }
  *corrected = int(sum);
  *crc_out = crc;
  bool ok = check->finish(false);
  if (check->sink_failed()) {
    sink_failed_ = true;
    return -1;
  }
  *accepted = crc == b_.blob_crc16 && ok;
  if (*accepted) res_->content_len = check->length();
  return 0;
}

// One member decoded on a worker: its bytes' BCH decoding, CRC-16 register and content.
struct MemberResult {
  bool read_ok = true;
  bool bch_ok = true;
  bool lzip_ok = false;
  int corrected = 0;  // in the chunks that start inside the member
  uint16_t reg = 0;   // CRC-16 register of the member's bytes from 0
  std::vector<uint8_t> content;
};

// The member's content, at most the size its trailer claims (already held within the budget,
// so it is reserved at once).
void decode_member_stream(const LzipMember &m, const uint8_t *bytes, MemberResult *r) {
  r->lzip_ok = lzip_decode_whole(bytes, m.size, m.data_size, &r->content);
}

void Reader::decode_member(const LzipMember &m, MemberResult *r) {
  if (!g_.code) {  // without error correction the stored form is the blob
    std::vector<uint8_t> bytes(static_cast<size_t>(m.size));
    if (!src_(m.offset, bytes.data(), bytes.size())) {
      r->read_ok = false;
      return;
    }
    r->reg = crc16_update(0, bytes.data(), bytes.size());
    decode_member_stream(m, bytes.data(), r);
    return;
  }
  const uint64_t first = m.offset / g_.k, last = (m.offset + m.size - 1) / g_.k;
  const uint64_t owned = (m.offset + g_.k - 1) / g_.k;  // chunks that start inside the member
  const uint64_t data_n = (last - first) * g_.k + g_.len(last);
  const uint64_t stored_n = data_n + (last - first + 1) * g_.L;
  std::vector<uint8_t> stored(static_cast<size_t>(stored_n)), data(static_cast<size_t>(data_n));
  if (!src_(g_.stored(first), stored.data(), size_t(stored_n))) {
    r->read_ok = false;
    return;
  }
  uint64_t done = 0;
  if (owned > first) {  // the chunk it starts in belongs to the member before: not counted
    uint64_t len = g_.len(first);
    r->bch_ok = bch_one(stored.data(), len + g_.L, len, g_.code, data.data(), nullptr) == 0;
    done = 1;
  }
  if (r->bch_ok && owned <= last) {
    uint64_t at = done * (g_.k + g_.L), n = data_n - done * g_.k;
    r->bch_ok = bch_run(stored.data() + at, stored_n - at, n, g_.code, data.data() + done * g_.k,
                        &r->corrected) == 0;
  }
  std::vector<uint8_t>().swap(stored);
  if (!r->bch_ok) return;
  const uint8_t *bytes = data.data() + (m.offset - first * g_.k);
  r->reg = crc16_update(0, bytes, size_t(m.size));
  decode_member_stream(m, bytes, r);
}

int Reader::first_decoding_members(uint16_t *crc_out, bool *accepted, int *corrected, bool *tried) {
  *tried = false;
  if (opt_.threads <= 1 || !b_.compressed || b_.blob_size < 2 * LZIP_MEMBER_MIN) return -1;
  // Member trailers from the stored data bytes as they are, and when that walk fails, from
  // their chunks' decodings (a corrected bit in a trailer must not cost the threads).
  std::vector<uint8_t> cw, chunk;
  uint64_t cached = UINT64_MAX;
  bool decode = false;
  auto bytes_at = [&](uint64_t at, uint8_t *out, size_t n) {
    while (n > 0) {
      uint64_t j = at / g_.k, in = at % g_.k, take = std::min<uint64_t>(n, g_.len(j) - in);
      if (!decode || !g_.code) {
        if (!src_(g_.stored(j) + in, out, size_t(take))) return false;
      } else {
        if (cached != j) {
          uint64_t len = g_.len(j);
          cw.resize(size_t(len + g_.L));
          chunk.resize(size_t(len));
          if (!src_(g_.stored(j), cw.data(), cw.size())) return false;
          if (bch_one(cw.data(), cw.size(), len, g_.code, chunk.data(), nullptr) != 0)
            std::memcpy(chunk.data(), cw.data(), size_t(len));
          cached = j;
        }
        std::memcpy(out, chunk.data() + in, size_t(take));
      }
      at += take;
      out += take;
      n -= size_t(take);
    }
    return true;
  };
  std::vector<LzipMember> members;
  const size_t max_members = size_t(std::min<uint64_t>(b_.blob_size / LZIP_MEMBER_MIN, 1 << 20));
  bool walked = lzip_scan_members(b_.blob_size, bytes_at, max_members, &members);
  if (!walked && g_.code && !source_failed_) {
    decode = true;
    walked = lzip_scan_members(b_.blob_size, bytes_at, max_members, &members);
  }
  std::vector<uint8_t>().swap(cw);
  std::vector<uint8_t>().swap(chunk);
  if (!walked || members.size() < 2) return -1;
  // What a member holds while in flight: its stored and decoded bytes, then its content.
  std::vector<uint64_t> cost(members.size());
  uint64_t claimed = 0;
  for (size_t i = 0; i < members.size(); i++) {
    const LzipMember &m = members[i];
    cost[i] = 2 * m.size + m.data_size + (g_.code ? 2 * (g_.k + g_.L) : 0);
    if (m.data_size > b_.max_content - std::min(claimed, b_.max_content) ||
        cost[i] > opt_.member_budget)
      return -1;  // one pass decides these exactly
    claimed += m.data_size;
  }
  *tried = true;
  if (!begin_attempt()) {
    sink_failed_ = true;
    return -1;
  }

  const size_t n = members.size();
  const size_t threads = size_t(std::min<uint64_t>(uint64_t(opt_.threads), n));
  const size_t window = 2 * threads;
  std::vector<std::unique_ptr<MemberResult>> results(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t next_claim = 0, next_write = 0;
  uint64_t in_flight = 0;
  bool stop = false;
  auto may_claim = [&] {
    if (next_claim >= n || next_claim >= next_write + window) return false;
    return next_claim == next_write || in_flight + cost[next_claim] <= opt_.member_budget;
  };
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || next_claim >= n || may_claim(); });
        if (stop || next_claim >= n) return;
        i = next_claim++;
        in_flight += cost[i];
      }
      auto r = std::make_unique<MemberResult>();
      decode_member(members[i], r.get());
      {
        std::lock_guard<std::mutex> lock(mu);
        results[i] = std::move(r);
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  if (start_threads(&pool, threads, worker) == 0) {
    *tried = false;  // no thread to be had: the one pass decodes on this one
    return -1;
  }

  ContentCheck check(b_, sink_, opt_);
  uint16_t crc = CRC16_INIT;
  int64_t sum = 0;
  enum { ALL_DONE, BCH_FAILED, READ_FAILED, ONE_PASS } outcome = ALL_DONE;
  for (size_t i = 0; i < n && outcome == ALL_DONE; i++) {
    std::unique_ptr<MemberResult> r;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return results[i] != nullptr; });
      r = std::move(results[i]);
    }
    if (!r->read_ok)
      outcome = READ_FAILED;
    else if (!r->bch_ok)
      outcome = BCH_FAILED;
    else if (!r->lzip_ok)
      outcome = ONE_PASS;
    if (outcome == ALL_DONE) {
      crc = crc16_combine(crc, r->reg, members[i].size);
      sum += r->corrected;
      if (!check.put_content(r->content.data(), r->content.size()) && check.sink_failed())
        outcome = READ_FAILED;  // stands for the sink here; told apart below
    }
    r.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      in_flight -= cost[i];
      next_write = i + 1;
      if (outcome != ALL_DONE) stop = true;
    }
    cv.notify_all();
  }
  for (std::thread &t : pool) t.join();

  if (check.sink_failed()) {
    sink_failed_ = true;
    return -1;
  }
  if (outcome == READ_FAILED) {
    source_failed_ = true;
    return -1;
  }
  if (outcome == BCH_FAILED) return -1;  // as the one pass fails at a chunk it cannot decode
  if (outcome == ONE_PASS) {
    *tried = false;  // a member that does not decode alone: the one pass decides
    return -1;
  }
  *corrected = int(sum);
  *crc_out = crc;
  res_->members_on_threads = n;
  bool ok = check.finish(true);
  *accepted = crc == b_.blob_crc16 && ok;
  if (*accepted) res_->content_len = check.length();
  return 0;
}

bool Reader::read_group(uint64_t j, uint64_t last, Group *grp) {
  grp->data_n = (last - 1) * g_.k + g_.len(last - 1) - j * g_.k;
  grp->stored_n = grp->data_n + (last - j) * g_.L;
  grp->stored.resize(size_t(grp->stored_n));
  grp->data.resize(size_t(std::max<uint64_t>(grp->data_n, 1)));
  if (!read(g_.stored(j), grp->stored.data(), grp->stored_n)) return false;
  grp->corrected = 0;
  grp->whole = bch_run(grp->stored.data(), grp->stored_n, grp->data_n, g_.code, grp->data.data(),
                       &grp->corrected) == 0;
  return true;
}

bool Reader::collect(uint16_t *base_crc, std::vector<Candidate> *out) {
  std::vector<Candidate> failed_list, decoded_list;
  bool some_failed = false;
  std::vector<uint8_t> room;
  Group grp;
  uint16_t crc = CRC16_INIT;
  auto add = [&](std::vector<Candidate> *list, uint64_t j, int count, const uint8_t *base) {
    uint64_t len = g_.len(j);
    for (int i = 0; i < count && list->size() < size_t(BCH_CANDIDATES_MAX); i++) {
      const uint8_t *cand = room.data() + uint64_t(i) * len;
      bool same = len == 0 || std::memcmp(cand, base, size_t(len)) == 0;
      if (same && std::any_of(list->begin(), list->end(),
                              [](const Candidate &c) { return c.same_as_base; }))
        continue;
      Candidate c{j, std::vector<uint8_t>(size_t(len)), same};
      for (uint64_t x = 0; x < len; x++) c.diff[x] = uint8_t(cand[x] ^ base[x]);
      list->push_back(std::move(c));
    }
  };
  const uint64_t group = std::max<uint64_t>(1, kPiece / g_.k);
  for (uint64_t j0 = 0; j0 < g_.chunks; j0 += group) {
    uint64_t last = std::min(g_.chunks, j0 + group);
    if (!read_group(j0, last, &grp)) return false;
    // A group that decodes with nothing corrected, or whose corrected chunks would not be
    // varied, needs no look at its chunks one by one.
    if (grp.whole &&
        (grp.corrected == 0 || some_failed || decoded_list.size() >= size_t(BCH_CANDIDATES_MAX))) {
      crc = crc16_update(crc, grp.data.data(), size_t(grp.data_n));
      continue;
    }
    for (uint64_t j = j0; j < last; j++) {
      uint64_t len = g_.len(j), size = len + g_.L;
      const uint8_t *cw = grp.stored.data() + (j - j0) * (g_.k + g_.L);
      uint8_t *base = grp.data.data() + (j - j0) * g_.k;
      int c = 0;
      bool decoded = bch_one(cw, size, len, g_.code, base, &c) == 0;
      if (!decoded && len) std::memcpy(base, cw, size_t(len));
      crc = crc16_update(crc, base, size_t(len));
      // A clean word (nothing corrected) gives no candidates.
      bool wanted = decoded ? (!some_failed && c != 0 && decoded_list.size() < BCH_CANDIDATES_MAX)
                            : failed_list.size() < BCH_CANDIDATES_MAX;
      if (!decoded) some_failed = true;
      if (!wanted) continue;
      room.resize(size_t(std::max<uint64_t>(BCH_CANDIDATES_MAX * len, 1)));
      int count = bch_candidates(cw, size, len, g_.code, room.data());
      if (count > 0) add(decoded ? &decoded_list : &failed_list, j, count, base);
    }
  }
  *base_crc = crc;
  *out = std::move(some_failed ? failed_list : decoded_list);
  return true;
}

bool Reader::replay(const Candidate &cand, uint64_t *bits) {
  if (!begin_attempt()) {
    sink_failed_ = true;
    return false;
  }
  ContentCheck check(b_, sink_, opt_);
  Group grp;
  std::vector<uint8_t> encoded;
  uint64_t total_bits = 0;
  const uint64_t group = std::max<uint64_t>(1, kPiece / g_.k);
  for (uint64_t j0 = 0; j0 < g_.chunks; j0 += group) {
    uint64_t last = std::min(g_.chunks, j0 + group);
    if (!read_group(j0, last, &grp)) return false;
    if (!grp.whole) {
      for (uint64_t j = j0; j < last; j++) {
        uint64_t len = g_.len(j);
        const uint8_t *cw = grp.stored.data() + (j - j0) * (g_.k + g_.L);
        uint8_t *base = grp.data.data() + (j - j0) * g_.k;
        if (bch_one(cw, len + g_.L, len, g_.code, base, nullptr) != 0 && len)
          std::memcpy(base, cw, size_t(len));
      }
    }
    if (cand.chunk >= j0 && cand.chunk < last) {
      uint8_t *at = grp.data.data() + (cand.chunk - j0) * g_.k;
      for (size_t x = 0; x < cand.diff.size(); x++) at[x] ^= cand.diff[x];
    }
    total_bits += bch_bit_errors(grp.stored.data(), grp.stored_n, grp.data.data(), grp.data_n,
                                 g_.code, &encoded);
    check.put(grp.data.data(), grp.data_n);
    if (check.sink_failed()) {
      sink_failed_ = true;
      return false;
    }
  }
  bool ok = check.finish(false);
  if (check.sink_failed()) {
    sink_failed_ = true;
    return false;
  }
  if (ok) {
    res_->content_len = check.length();
    *bits = total_bits;
  }
  return ok;
}

int Reader::run() {
  *res_ = BlobReadResult();
  if (!b_.has_ecc) return run_plain();
  const BchCode *code = bch_code_by_id(b_.code_id);
  if (!code) return BLOB_READ_FAILED;
  if (bch_stored_size(b_.blob_size, code) != b_.stored_len) return BLOB_READ_FAILED;
  uint64_t k = bch_data_bytes(code);
  g_ = Geometry{code, k, uint64_t((code->parity_bits + 7) / 8),
                b_.blob_size ? b_.blob_size / k + (b_.blob_size % k != 0) : 1, b_.blob_size};

  uint16_t crc = 0;
  bool accepted = false, tried = false;
  int corrected = 0;
  int decoded = first_decoding_members(&crc, &accepted, &corrected, &tried);
  if (!tried) decoded = first_decoding(&crc, &accepted, &corrected);
  if (source_failed_ || sink_failed_) return status_for_failure();
  bool have_crc = decoded == 0;
  if (have_crc) {
    res_->corrected_bits = corrected;
    if (accepted) {
      res_->trace.source = corrected ? UNPACK_CORRECTED : UNPACK_INTACT;
      res_->trace.bits_fixed = uint64_t(corrected);
      return BLOB_READ_OK;
    }
  }

  uint16_t base_crc = 0;
  std::vector<Candidate> candidates;
  if (!collect(&base_crc, &candidates)) return status_for_failure();
  if (candidates.empty()) {
    if (have_crc) report_if_differs(&res_->trace, b_.blob_crc16, crc);
    return BLOB_READ_FAILED;
  }
  for (const Candidate &c : candidates) {
    // The candidate blob's CRC from the base CRC and the chunk's difference alone.
    uint64_t after = g_.blob_size - (c.chunk * g_.k + c.diff.size());
    crc = uint16_t(base_crc ^ crc16_zeros(crc16_update(0, c.diff.data(), c.diff.size()), after));
    if (crc != b_.blob_crc16) continue;
    uint64_t bits = 0;
    if (replay(c, &bits)) {
      res_->trace.source = UNPACK_CANDIDATE;
      res_->trace.bits_fixed = bits;
      return BLOB_READ_OK;
    }
    if (source_failed_ || sink_failed_) return status_for_failure();
  }
  report_if_differs(&res_->trace, b_.blob_crc16, crc);
  return BLOB_READ_FAILED;
}

}  // namespace

uint16_t crc16_zeros(uint16_t reg, uint64_t n) {
  // reg * x^(8n) mod P, with x^8 raised by squaring.
  uint16_t power = 0x0100, result = 1;
  for (; n; n >>= 1) {
    if (n & 1) result = crc_mulmod(result, power);
    power = crc_mulmod(power, power);
  }
  return crc_mulmod(reg, result);
}

int read_blob(const StoredBlob &blob, const StoredSource &source, ContentSink *sink,
              const BlobReadOptions &options, BlobReadResult *result) {
  Reader reader(blob, source, sink, options, result);
  int rc = reader.run();
  if (rc != BLOB_READ_OK) result->content_len = 0;
  return rc;
}

int codeword_margin(const StoredSource &source, uint64_t stored_len, uint16_t code_id,
                    uint64_t blob_size, CodewordMargin *margin) {
  *margin = CodewordMargin();
  const BchCode *code = bch_code_by_id(code_id);
  if (!code || bch_stored_size(blob_size, code) != stored_len) return -1;
  margin->t = code->t;
  const uint64_t L = (code->parity_bits + 7u) / 8u;
  const uint64_t k = bch_data_bytes(code);
  std::vector<uint8_t> cw(size_t(std::min(blob_size, k) + L)), out(cw.size());
  uint64_t pos = 0, done = 0;
  do {  // an empty blob still has its parity codeword
    const uint64_t chunk = std::min(blob_size - done, k);
    const uint64_t need = chunk + L;
    if (!source(pos, cw.data(), size_t(need))) return -1;
    int c = 0;
    if (bch_decode_codeword(cw.data(), need, chunk, code, out.data(), &c) != 0)
      margin->failed++;
    else
      margin->worst = std::max(margin->worst, c);
    margin->codewords++;
    pos += need;
    done += chunk;
  } while (done < blob_size);
  return 0;
}
