// The program's one pseudo-random generator: xoshiro256** seeded through
// splitmix64, with the few transforms the program needs written here so that
// a seed gives the same stream with any compiler and standard library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

// Independent streams derived from the one run seed, so that the random
// placement of the initial status never replays the simulation's numbers.
enum RngStream : uint64_t {
  RNG_STREAM_PLACEMENT = 1,
  RNG_STREAM_SIMULATION = 2,
  // The infector of each induced event of an annotated event log.
  RNG_STREAM_INFECTOR = 3,
};

struct Rng {
  uint64_t s[4];
};

// Seeds `rng` with the stream `stream` of `seed`.
void rng_seed(Rng& rng, uint64_t seed, uint64_t stream);

// A seed from a non-deterministic source mixed with the clock, for runs
// without [RANDOM_SEED]; runs started in the same second still differ.
uint64_t rng_entropy_seed();

inline uint64_t rng_rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t rng_next(Rng& rng) {
  uint64_t* s = rng.s;
  const uint64_t result = rng_rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rng_rotl(s[3], 45);
  return result;
}

// Uniform in [0, 1), 53 random bits.
inline double rng_uniform(Rng& rng) { return static_cast<double>(rng_next(rng) >> 11) * 0x1.0p-53; }

// Uniform in the open interval (0, 1): never 0 (an infinite waiting time)
// and never 1 (a zero waiting time). Half a step above the largest 53-bit
// value rounds to 1, so that one draw is held at the double below 1; every
// other draw keeps its value, and with it every seeded result.
inline double rng_uniform_open(Rng& rng) {
  const double u = (static_cast<double>(rng_next(rng) >> 11) + 0.5) * 0x1.0p-53;
  return u < 1.0 ? u : 0x1.fffffffffffffp-1;
}

// Uniform integer in [0, n), n > 0, without modulo bias (Lemire's method).
uint64_t rng_below(Rng& rng, uint64_t n);

// Advances the generator by 2^128 draws at the cost of about a thousand:
// the streams that start one jump apart never overlap within 2^128 draws.
void rng_jump(Rng& rng);

// Any number of jumps at once. A jump is linear over GF(2) in the 256 bits
// of the state, a matrix J, so k jumps are the product of the powers
// J^(2^i) of k's set bits, each applied as 256 masked additions of its
// columns: about a jump's cost per set bit of k instead of k jumps. The
// powers are built when a count first needs them (a fraction of a
// millisecond each), 8 KiB apiece. Not for concurrent use.
class RngJumps {
 public:
  RngJumps();
  ~RngJumps();
  RngJumps(const RngJumps&) = delete;
  RngJumps& operator=(const RngJumps&) = delete;

  // Advances `rng` as `count` calls of rng_jump would.
  void jump(Rng& rng, uint64_t count);

 private:
  struct Power;
  static Rng apply(const Power& m, const Rng& v);
  std::array<std::unique_ptr<Power>, 64> powers_;  // powers_[i] is J^(2^i)
};
