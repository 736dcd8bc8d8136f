// Deep repair's search over one BCH codeword: every decoding within t + 1 bits of a received
// word (by the line of locators that fit its syndromes, or by the one-flip scan, its reference)
// and within t + 2 (two flips), each handed out as its error positions. What a decoding is worth
// (the blob's CRC-16, the digest) is for the caller to judge.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "ecc/code_table.h"
#include "ecc/list_decode.h"

// The time a search may take on the monotonic clock, looked at every 256 steps. Each thread of a
// search has its own `timed_out`.
struct DeepDeadline {
  double at;
  int *timed_out;
  uint32_t tick = 0;
  bool passed() {
    if ((++tick & 255) != 0) return false;
    if (monotonic_seconds() <= at) return false;
    *timed_out = 1;
    return true;
  }
  bool timed_out_now() const { return *timed_out != 0; }
};

// A received codeword as the search sees it: its length in bits and its 2t syndromes.
struct SearchWord {
  uint64_t N = 0;
  std::vector<uint32_t> S;
};

// What sees every decoding found: its error positions (bit positions in the codeword, data
// first), true to stop the search. Refers to a callable that outlives the call it is passed to.
class DecodingOffer {
 public:
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, DecodingOffer>)
      DecodingOffer(F &&f)  // NOLINT: made from any callable in place
      : object_(const_cast<void *>(static_cast<const void *>(&f))),
        call_([](void *o, const std::vector<uint64_t> &errs) {
          return bool((*static_cast<std::remove_reference_t<F> *>(o))(errs));
        }) {}
  bool operator()(const std::vector<uint64_t> &errs) const { return call_(object_, errs); }

 private:
  void *object_;
  bool (*call_)(void *, const std::vector<uint64_t> &);
};

struct DeepField;

// The searches of one code. A copy shares the field (immutable) and has scratch of its own, so
// each thread of a search works on its own copy. Returns of family(), family_pairs() and
// pairs_at_anchor(): 1 when the offer stopped the search, 0 when it ran out, -1 when the
// identities lack rank t (the caller scans instead) or the deadline passed.
class DeepSearch {
 public:
  // valid() is false when the code's field cannot be built.
  DeepSearch(const BchCode *code, DeepDeadline deadline);
  bool valid() const { return field_ != nullptr; }
  DeepDeadline &deadline() { return dl_; }

  // Every codeword within t + 1 of `w` at once, by the line of locators.
  int family(const SearchWord &w, DecodingOffer offer, int *offered);
  // The two-flip search by the line of locators, anchor by anchor: the suspects first, then
  // every position.
  int family_pairs(const SearchWord &w, const uint64_t *suspects, int n_suspects,
                   DecodingOffer offer, int *offered);
  // Anchor i of family_pairs; `v` and `errs` are the caller's scratch.
  int pairs_at_anchor(const SearchWord &w, const uint64_t *suspects, int n_suspects, uint64_t i,
                      SearchWord *v, std::vector<uint64_t> *errs, DecodingOffer offer,
                      int *offered);
  // The one-flip (pairs false) or two-flip scan, a decoding per flipped position: false when
  // it ran out or the deadline passed.
  bool scan(const SearchWord &w, bool pairs, const uint64_t *suspects, int n_suspects,
            DecodingOffer offer, int *offered);
  // The line of locators where it applies, else the scan; true when the offer stopped it.
  bool search(const SearchWord &w, bool pairs, const uint64_t *suspects, int n, DecodingOffer offer,
              int *offered);

  bool plain = false;  // the scan only (the reference of the line of locators)

 private:
  bool attempt(const SearchWord &w, const uint32_t *A, const uint64_t *flips, int nf,
               std::vector<uint64_t> *errs) const;
  void group_by_value(std::vector<uint64_t> *keys);

  const BchCode *code_;
  std::shared_ptr<const DeepField> field_;
  DeepDeadline dl_;
  std::vector<uint32_t> start_;    // group_by_value's scratch
  std::vector<uint64_t> grouped_;  //
};
