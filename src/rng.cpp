#include "rng.h"

#include <chrono>
#include <memory>
#include <random>

#include "port.h"

namespace {

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void rng_seed(Rng& rng, uint64_t seed, uint64_t stream) {
  uint64_t x = seed;
  uint64_t mixed = splitmix64(x) ^ (stream * 0xd1b54a32d192ed03ULL);
  for (uint64_t& word : rng.s) word = splitmix64(mixed);
}

uint64_t rng_entropy_seed() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No device: the clock below still separates the runs.
  }
  uint64_t clock = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  uint64_t x = seed ^ rng_rotl(clock, 32);
  return splitmix64(x);
}

uint64_t rng_below(Rng& rng, uint64_t n) {
  uint64_t low = 0;
  uint64_t high = port::mul_high(rng_next(rng), n, &low);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) high = port::mul_high(rng_next(rng), n, &low);
  }
  return high;
}

void rng_jump(Rng& rng) {
  // The jump polynomial of xoshiro256 for 2^128 steps (Blackman and Vigna):
  // the state after the jump is the sum, over the set bits of the
  // polynomial, of the states met on the way.
  static const uint64_t JUMP[4] = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL, 0xa9582618e03fc9aaULL,
                                   0x39abdc4529b1661cULL};
  uint64_t s[4] = {0, 0, 0, 0};
  for (uint64_t word : JUMP)
    for (int bit = 0; bit < 64; ++bit) {
      if (word & (uint64_t{1} << bit))
        for (int i = 0; i < 4; ++i) s[i] ^= rng.s[i];
      rng_next(rng);
    }
  for (int i = 0; i < 4; ++i) rng.s[i] = s[i];
}

// The columns of one power of J: column i is the image of the state with
// bit i alone (bit b of word w is column 64 w + b).
struct RngJumps::Power {
  Rng column[256];
};

RngJumps::RngJumps() = default;

RngJumps::~RngJumps() = default;

void RngJumps::jump(Rng& rng, uint64_t count) {
  for (int i = 0; count; ++i, count >>= 1) {
    if (!powers_[i]) {
      auto next = std::make_unique<Power>();
      for (int c = 0; c < 256; ++c) {
        if (i == 0) {
          Rng unit{};
          unit.s[c / 64] = uint64_t{1} << (c % 64);
          rng_jump(unit);
          next->column[c] = unit;
        } else {
          next->column[c] = apply(*powers_[i - 1], powers_[i - 1]->column[c]);
        }
      }
      powers_[i] = std::move(next);
    }
    if (count & 1) rng = apply(*powers_[i], rng);
  }
}

// m times v over GF(2); masks instead of branches, since v's bits are
// random.
Rng RngJumps::apply(const Power& m, const Rng& v) {
  Rng out{};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 64; ++b) {
      const uint64_t take = uint64_t{0} - ((v.s[w] >> b) & 1);
      const Rng& column = m.column[64 * w + b];
      for (int i = 0; i < 4; ++i) out.s[i] ^= column.s[i] & take;
    }
  return out;
}
