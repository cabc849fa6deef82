#include <gtest/gtest.h>

#include <cstdint>

#include "rng.h"

namespace {

// The expected draws were computed apart from the jump polynomial: the
// generator's state transition is linear over GF(2), and its 256 x 256
// matrix squared 128 times is the transition of 2^128 steps.
TEST(RngJump, AdvancesTheStreamByTwoToThe128Draws) {
  const struct {
    uint64_t seed;
    uint64_t first;          // the first draw without a jump
    uint64_t after_one[3];   // the first draws after one jump
    uint64_t after_two;      // the first draw after two
  } cases[] = {
      {20261221, 0x33e8c00d9cc34807ULL, {0x3926433e6a29e964ULL, 0x58627b7a221a9f58ULL, 0x8285aa3476123c82ULL},
       0x9ed9a4a7e0119e56ULL},
      {7, 0x400b0999cae07b06ULL, {0xae155f14f5aa50e6ULL, 0x2e793f8c7e9320ecULL, 0x821a1873c1328c33ULL},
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

}  // namespace
