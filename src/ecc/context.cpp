// Per-code contexts: built once per code id under a lock, then published for lock-free reading;
// the encoder and the context are separate slots so that encoding never builds field tables.
#include "ecc/context.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "ecc/decoder_internal.h"
#include "ecc/encoder_internal.h"

namespace {
// Builds the shared state of a code on first use and hands out the same pointer afterwards. A code
// is resolved to its table index, the published pointer at that index is read without locking, and
// only a miss takes the build lock, where the check is repeated before anything is built. A
// context is built on top of the encoder in the same slot, while asking for the encoder alone
// leaves the field tables untouched. The remaining functions unpack a context into the arguments
// of the encoding and decoding routines.
struct EncoderFree {
  void operator()(BchEncoder *enc) const { bch_encoder_free(enc); }
};

// The unique_ptr arrays own the objects and are touched only with build held; the atomic arrays
// hold plain pointers to them for readers without the lock. An owner must not be reset once its
// pointer is published, since callers keep it.
struct ContextSlots {
  std::mutex build;
  std::unique_ptr<BchEncoder, EncoderFree> encoders[BCH_CODE_COUNT];
  std::unique_ptr<BchContext> contexts[BCH_CODE_COUNT];
  std::unique_ptr<uint32_t[]> syndrome_tables[BCH_CODE_COUNT];
  std::atomic<const BchEncoder *> encoder_published[BCH_CODE_COUNT] = {};
  std::atomic<const BchContext *> context_published[BCH_CODE_COUNT] = {};
};

// Constant-initialized: no guard to check on each call, and ready before any other code runs.
constinit ContextSlots g_slots;
ContextSlots &slots() { return g_slots; }

// The slot of a code of the table (a copy of an entry counts as the entry), else -1.
int slot_of(const BchCode *code) {
  if (!code) return -1;
  const BchCode *entry = bch_code_by_id(code->id);
  if (!entry) return -1;
  // A matching id is not enough: a copy with, say, a changed t would otherwise be served the state
  // of a different code.
  if (entry != code &&
      (entry->m != code->m || entry->t != code->t || entry->parity_bits != code->parity_bits ||
       entry->n != code->n || entry->gen_bytes != code->gen_bytes ||
       entry->gen_offset != code->gen_offset))
    return -1;
  return int(entry - BchCodeTable);
}

// With the build lock held.
const BchEncoder *encoder_locked(ContextSlots &s, int i) {
  // Relaxed is enough because the mutex already orders this read after the store of an earlier
  // builder.
  if (const BchEncoder *e = s.encoder_published[i].load(std::memory_order_relaxed)) return e;
  // Built from the table's own row, which outlives any copy the caller passed in.
  std::unique_ptr<BchEncoder, EncoderFree> enc(bch_encoder_new(&BchCodeTable[i]));
  // On failure the deleter frees the half-built encoder and the slot stays empty, so a later call
  // starts over.
  if (!enc || bch_encoder_prepare(enc.get(), 1) != 0) return nullptr;
  s.encoders[i] = std::move(enc);
  // Release pairs with the acquire loads outside the lock: a reader that sees the pointer also
  // sees the finished encoder.
  s.encoder_published[i].store(s.encoders[i].get(), std::memory_order_release);
  return s.encoders[i].get();
}
}  // namespace

const BchEncoder *bch_shared_encoder(const BchCode *code) {
  int i = slot_of(code);
  if (i < 0) return nullptr;
  ContextSlots &s = slots();
  if (const BchEncoder *e = s.encoder_published[i].load(std::memory_order_acquire)) return e;
  std::lock_guard<std::mutex> lock(s.build);
  return encoder_locked(s, i);
}

const BchContext *bch_context(const BchCode *code) {
  // An entry of the table itself (the usual caller) finds its slot by its address alone.
  uintptr_t off = uintptr_t(code) - uintptr_t(BchCodeTable);
  // An address below the table wraps to a huge offset and fails the first test; the modulo rejects
  // addresses inside a row. With 16-byte rows, offset 32 is slot 2.
  if (off < sizeof BchCodeTable && off % sizeof(BchCode) == 0)
    if (const BchContext *c =
            g_slots.context_published[off / sizeof(BchCode)].load(std::memory_order_acquire))
      return c;
  int i = slot_of(code);
  if (i < 0) return nullptr;
  ContextSlots &s = slots();
  if (const BchContext *c = s.context_published[i].load(std::memory_order_acquire)) return c;
  std::lock_guard<std::mutex> lock(s.build);
  // Another thread may have finished this context while we waited for the lock.
  if (const BchContext *c = s.context_published[i].load(std::memory_order_relaxed)) return c;
  // Not bch_shared_encoder, which would lock the same non-recursive mutex again. The encoder stays
  // published even if a later step here fails.
  const BchEncoder *enc = encoder_locked(s, i);
  const GfTables *field = enc ? gf_field(BchCodeTable[i].m) : nullptr;
  if (!field) return nullptr;
  std::unique_ptr<BchContext> ctx(new (std::nothrow) BchContext{});
  if (!ctx) return nullptr;
  ctx->code = &BchCodeTable[i];
  ctx->enc = enc;
  ctx->field = field;
  gf_fast_init(&ctx->fast, field);
  int t = ctx->code->t;
  const size_t words = BCH_DIFFERENCE_TABLE_WORDS;
  std::unique_ptr<uint32_t[]> tables(new (std::nothrow) uint32_t[size_t(t) * words]);
  if (!tables) return nullptr;
  // One table per odd syndrome, since the even ones follow by squaring: j = 1, 3, 5 fill tables 0,
  // 1, 2, and the last, 2t - 1, fills table t - 1.
  for (int j = 1; j <= 2 * t; j += 2)
    bch_syndrome_difference_table(uint32_t(j), ctx->code->parity_bits, &ctx->fast,
                                  tables.get() + size_t(j / 2) * words);
  // Moving the owner below does not move the array, so this pointer stays valid.
  ctx->syndrome_tables = tables.get();
  s.syndrome_tables[i] = std::move(tables);
  s.contexts[i] = std::move(ctx);
  s.context_published[i].store(s.contexts[i].get(), std::memory_order_release);
  return s.contexts[i].get();
}

int bch_encode_codeword_ctx(const BchContext *ctx, const uint8_t *data, uint64_t len,
                            uint8_t *out) {
  return bch_encode_codeword_with(ctx->enc, data, len, out);
}

uint64_t bch_encode_blob_ctx(const BchContext *ctx, const uint8_t *data, uint64_t len,
                             uint8_t *out) {
  return bch_encode_blob_prepared(ctx->enc, data, len, out);
}

int bch_decode_codeword_ctx(const BchContext *ctx, const uint8_t *cw, uint64_t size, uint64_t len,
                            uint8_t *out, int *corrected) {
  return bch_decode_codeword_fast(ctx->enc, &ctx->fast, ctx->syndrome_tables, cw, size, len, out,
                                  corrected);
}

int bch_decode_blob_ctx(const BchContext *ctx, const uint8_t *stored, uint64_t stored_size,
                        uint64_t data_size, uint8_t *out, int *corrected_total) {
  return bch_decode_blob_fast(ctx->enc, &ctx->fast, ctx->syndrome_tables, stored, stored_size,
                              data_size, out, corrected_total);
}

int bch_syndromes_ctx(const BchContext *ctx, const uint8_t *word, uint64_t size, uint64_t len,
                      uint32_t *S) {
  // Only the pointers are tested here; bch_syndromes_fast checks the size and returns 1 for a
  // codeword without writing S.
  if (!ctx || !word || !S) return -1;
  return bch_syndromes_fast(ctx->enc, &ctx->fast, ctx->syndrome_tables, word, size, len, S);
}
