// The generator and its transforms. The pinned draws were computed apart
// from this code, from the published xoshiro256** and splitmix64 steps and
// the program's seeding; a change to any of them changes every seeded
// result of the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "rng.h"

namespace {

const uint64_t kAllOnes = UINT64_MAX;

// Inverse of an odd number modulo 2^64, by Newton's iteration (each step
// doubles the correct low bits: 3, 6, 12, 24, 48, 96).
uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// The second state word whose draw is `draw`: the output step
// rotl(s[1] * 5, 7) * 9 undone.
uint64_t word_drawing(uint64_t draw) {
  const uint64_t y = draw * inverse(9);
  return ((y >> 7) | (y << 57)) * inverse(5);
}

// A state whose first two draws are `first` and `second`. The second draw
// reads s[1] ^ s[2] ^ s[0] once the first step has mixed the words.
Rng drawing(uint64_t first, uint64_t second) {
  const uint64_t a = word_drawing(first), b = word_drawing(second);
  Rng rng{{0, a, a ^ b, 0}};
  Rng check = rng;
  EXPECT_EQ(rng_next(check), first);
  EXPECT_EQ(rng_next(check), second);
  return rng;
}

Rng seeded(uint64_t seed, uint64_t stream) {
  Rng rng;
  rng_seed(rng, seed, stream);
  return rng;
}

TEST(RngNext, IsXoshiro256StarStar) {
  // The reference outputs of the published generator from the state 1, 2, 3, 4.
  Rng rng{{1, 2, 3, 4}};
  EXPECT_EQ(rng_next(rng), 11520u);
  EXPECT_EQ(rng_next(rng), 0u);
  EXPECT_EQ(rng_next(rng), 1509978240u);
  EXPECT_EQ(rng_next(rng), 1215971899390074240u);
}

TEST(RngSeed, FirstDrawsOfEachStreamArePinned) {
  const struct {
    uint64_t seed, stream;
    std::vector<uint64_t> draws;
  } cases[] = {
      {42,
       RNG_STREAM_PLACEMENT,
       {0xf44e3a1acfa2809e, 0xb51aa9e30de61c1b, 0xe267c10be0db973c, 0xde4adc33220bf3d3}},
      {42,
       RNG_STREAM_SIMULATION,
       {0xf12cb5635b71b55d, 0xd364b9d981598a53, 0x60f1f9119c257193, 0xdf10eb1ed8983e54}},
      {0, RNG_STREAM_SIMULATION, {0x43afc1641339a7dc}},
      {kAllOnes, RNG_STREAM_SIMULATION, {0x90167eedc06830ef}},
  };
  for (const auto& c : cases) {
    Rng rng = seeded(c.seed, c.stream);
    for (size_t i = 0; i < c.draws.size(); ++i)
      EXPECT_EQ(rng_next(rng), c.draws[i]) << "seed " << c.seed << " stream " << c.stream << " draw " << i;
  }
}

TEST(RngSeed, DerivedDoublesOfTheSimulationStreamArePinned) {
  // From the draws above: the top 53 bits, scaled; the open form adds half
  // a step, which rounds to even where the doubles are coarser than it.
  Rng rng = seeded(42, RNG_STREAM_SIMULATION);
  EXPECT_EQ(rng_uniform(rng), 0x1.e2596ac6b6e36p-1);
  EXPECT_EQ(rng_uniform(rng), 0x1.a6c973b302b31p-1);
  EXPECT_EQ(rng_uniform(rng), 0x1.83c7e4467095cp-2);
  rng = seeded(42, RNG_STREAM_SIMULATION);
  EXPECT_EQ(rng_uniform_open(rng), 0x1.e2596ac6b6e36p-1);
  EXPECT_EQ(rng_uniform_open(rng), 0x1.a6c973b302b32p-1);
  EXPECT_EQ(rng_uniform_open(rng), 0x1.83c7e4467095dp-2);
  rng = seeded(42, RNG_STREAM_SIMULATION);
  const uint64_t below[] = {9, 8, 3, 8, 1, 9, 9, 4};
  for (uint64_t expected : below) EXPECT_EQ(rng_below(rng, 10), expected);
  rng = seeded(42, RNG_STREAM_SIMULATION);
  const uint64_t below_prime[] = {942088454, 825755712, 378692216, 871351910};
  for (uint64_t expected : below_prime) EXPECT_EQ(rng_below(rng, 1000000007), expected);
}

// The placement of the initial status must never replay the simulation's
// numbers: the streams of one seed share no draw over a long window, and
// neither is the other shifted.
TEST(RngSeed, StreamsOfOneSeedAreSeparate) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{42}, kAllOnes}) {
    Rng placement = seeded(seed, RNG_STREAM_PLACEMENT);
    Rng simulation = seeded(seed, RNG_STREAM_SIMULATION);
    std::set<uint64_t> drawn;
    for (int i = 0; i < 10000; ++i) drawn.insert(rng_next(placement));
    int shared = 0;
    for (int i = 0; i < 10000; ++i) shared += drawn.count(rng_next(simulation)) ? 1 : 0;
    EXPECT_EQ(shared, 0) << "seed " << seed;
  }
  Rng a = seeded(7, RNG_STREAM_SIMULATION), b = seeded(8, RNG_STREAM_SIMULATION);
  EXPECT_NE(rng_next(a), rng_next(b));
}

TEST(RngUniform, ExtremeDrawsStayInTheHalfOpenInterval) {
  Rng low = drawing(0, 1), high = drawing(kAllOnes, 1);
  EXPECT_EQ(rng_uniform(low), 0.0);
  EXPECT_EQ(rng_uniform(high), 0x1.fffffffffffffp-1);  // 1 - 2^-53
}

// A draw of 1 would be a zero waiting time and a draw of 0 an infinite one.
TEST(RngUniformOpen, ExtremeDrawsStayInsideTheOpenInterval) {
  const struct {
    uint64_t draw;
    double value;
  } cases[] = {
      {0, 0x1p-54},                        // half the first step
      {(uint64_t{1} << 11) - 1, 0x1p-54},  // the 11 low bits are not used
      {uint64_t{1} << 11, 0x1.8p-53},
      {uint64_t{1} << 63, 0.5},  // half a step rounds to even
      {kAllOnes - (uint64_t{1} << 11), 0x1.ffffffffffffep-1},
      {kAllOnes, 0x1.fffffffffffffp-1},  // would round to 1
  };
  for (const auto& c : cases) {
    Rng rng = drawing(c.draw, 1);
    const double u = rng_uniform_open(rng);
    EXPECT_EQ(u, c.value) << std::hex << c.draw;
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(RngBelow, OneIsAlwaysZeroAndTakesOneDraw) {
  for (uint64_t draw : {uint64_t{0}, uint64_t{1}, kAllOnes}) {
    Rng rng = drawing(draw, 5);
    EXPECT_EQ(rng_below(rng, 1), 0u);
    EXPECT_EQ(rng_next(rng), 5u);  // the next draw is still there
  }
}

TEST(RngBelow, PowersOfTwoTakeTheTopBitsWithoutRejection) {
  Rng rng = seeded(3, RNG_STREAM_SIMULATION);
  for (int k = 1; k < 64; ++k) {
    Rng copy = rng;
    const uint64_t draw = rng_next(copy);
    EXPECT_EQ(rng_below(rng, uint64_t{1} << k), draw >> (64 - k)) << "2^" << k;
    EXPECT_EQ(rng_next(rng), rng_next(copy)) << "2^" << k;  // one draw taken
  }
  // The extremes of the draw reach both ends.
  Rng low = drawing(0, 5), high = drawing(kAllOnes, 5);
  EXPECT_EQ(rng_below(low, uint64_t{1} << 40), 0u);
  EXPECT_EQ(rng_below(high, uint64_t{1} << 40), (uint64_t{1} << 40) - 1);
}

TEST(RngBelow, LargestRangeReachesItsTopAndRejectsOnlyTheZeroDraw) {
  // n = 2^64 - 1: draw x maps to x - 1 (x > 0); the only biased product is
  // that of the draw 0, which is rejected for the next one.
  const uint64_t n = kAllOnes;
  Rng top = drawing(kAllOnes, 5);
  EXPECT_EQ(rng_below(top, n), n - 1);
  Rng one = drawing(1, 5);
  EXPECT_EQ(rng_below(one, n), 0u);
  Rng zero = drawing(0, 1000);
  EXPECT_EQ(rng_below(zero, n), 999u);
}

// n = 3 * 2^62: the draw x maps to floor(3x / 4), so without rejection the
// results divisible by 3 would take half the draws. The draws divisible by 4
// are the ones rejected.
TEST(RngBelow, RejectionRemovesTheModuloBias) {
  const uint64_t n = uint64_t{3} << 62;
  auto mapped = [](uint64_t x) { return x / 4 * 3 + (x % 4) * 3 / 4; };
  const uint64_t kept = 0x123456789abcdef1;
  Rng rejected = drawing(uint64_t{4} << 40, kept);
  EXPECT_EQ(rng_below(rejected, n), mapped(kept));
  Rng accepted = drawing((uint64_t{4} << 40) + 1, kept);
  EXPECT_EQ(rng_below(accepted, n), mapped((uint64_t{4} << 40) + 1));

  Rng rng = seeded(11, RNG_STREAM_SIMULATION);
  const int draws = 30000;
  int divisible = 0;
  for (int i = 0; i < draws; ++i) {
    const uint64_t r = rng_below(rng, n);
    ASSERT_LT(r, n);
    divisible += r % 3 == 0 ? 1 : 0;
  }
  // One third, give or take seven standard deviations (0.0027 each).
  EXPECT_NEAR(static_cast<double>(divisible) / draws, 1.0 / 3, 0.02);
}

// The expected draws were computed apart from the jump polynomial: the
// generator's state transition is linear over GF(2), and its 256 x 256
// matrix squared 128 times is the transition of 2^128 steps.
TEST(RngJump, AdvancesTheStreamByTwoToThe128Draws) {
  const struct {
    uint64_t seed;
    uint64_t first;         // the first draw without a jump
    uint64_t after_one[3];  // the first draws after one jump
    uint64_t after_two;     // the first draw after two
  } cases[] = {
      {20261221,
       0x33e8c00d9cc34807ULL,
       {0x3926433e6a29e964ULL, 0x58627b7a221a9f58ULL, 0x8285aa3476123c82ULL},
       0x9ed9a4a7e0119e56ULL},
      {7,
       0x400b0999cae07b06ULL,
       {0xae155f14f5aa50e6ULL, 0x2e793f8c7e9320ecULL, 0x821a1873c1328c33ULL},
       0x1559bfba082e1a8cULL},
  };
  for (const auto& c : cases) {
    Rng plain;
    rng_seed(plain, c.seed, RNG_STREAM_SIMULATION);
    Rng jumped = plain;
    EXPECT_EQ(rng_next(plain), c.first) << c.seed;
    rng_jump(jumped);
    Rng twice = jumped;
    for (uint64_t expected : c.after_one) EXPECT_EQ(rng_next(jumped), expected) << c.seed;
    rng_jump(twice);
    EXPECT_EQ(rng_next(twice), c.after_two) << c.seed;
  }
}

// k jumps at once are k single jumps, for counts with one bit and with
// many, from several states; counts too large to take one by one are
// checked by composing them.
TEST(RngJumps, AnyCountIsThatManySingleJumps) {
  RngJumps jumps;
  for (uint64_t seed : {1ULL, 7ULL, 20261221ULL}) {
    Rng start;
    rng_seed(start, seed, RNG_STREAM_SIMULATION);
    Rng one_by_one = start;
    uint64_t done = 0;
    for (uint64_t count : {0ULL, 1ULL, 2ULL, 3ULL, 5ULL, 64ULL, 255ULL, 256ULL, 1000ULL, 4097ULL}) {
      while (done < count) rng_jump(one_by_one), ++done;
      Rng at_once = start;
      jumps.jump(at_once, count);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(at_once.s[i], one_by_one.s[i]) << seed << " " << count;
    }
    for (uint64_t big : {uint64_t{1} << 40, (uint64_t{1} << 63) + 12345, ~uint64_t{0}}) {
      Rng whole = start, parts = start;
      jumps.jump(whole, big);
      jumps.jump(parts, big - 1000);
      jumps.jump(parts, 1000);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(whole.s[i], parts.s[i]) << seed << " " << big;
    }
  }
}

}  // namespace
