#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nrm_writer.h"
#include "rng.h"

namespace {

std::string printf_lf(double v) {
  char text[400];
  const int n = snprintf(text, sizeof text, "%lf", v);
  return std::string(text, static_cast<size_t>(n));
}

std::string fixed6(double v) {
  char text[400];
  // Poison the buffer so that a short or unterminated result cannot borrow
  // bytes from an earlier call.
  memset(text, 'X', sizeof text);
  const size_t n = format_fixed6(text, v);
  EXPECT_LE(n, 330u);
  return std::string(text, n);
}

double from_bits(uint64_t bits) {
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// Compares the two formatters over `count` values from `make` and reports
// the first few differences with the bit pattern of the value.
template <class Make>
void expect_same_as_printf(const char* family, uint64_t count, Make make) {
  int shown = 0;
  uint64_t mismatches = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const double v = make(i);
    const std::string want = printf_lf(v);
    const std::string got = fixed6(v);
    if (want != got) {
      ++mismatches;
      if (shown++ < 5) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        ADD_FAILURE() << family << ": bits 0x" << std::hex << bits << " printf \"" << want
                      << "\" format_fixed6 \"" << got << "\"";
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << family;
}

TEST(FormatFixed6, SpecialValuesMatchPrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {-1e-9, "-0.000000"},  // rounds to zero, keeps the sign
      {-4e-7, "-0.000000"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {-nan, "-nan"},
      {std::copysign(nan, -1.0), "-nan"},
      {from_bits(0x7ff0000000000001ULL), "nan"},  // signalling, payload 1
      {from_bits(0xfff8000000000123ULL), "-nan"},
      {DBL_MIN, "0.000000"},
      {DBL_TRUE_MIN, "0.000000"},
      {-DBL_TRUE_MIN, "-0.000000"},
      {0.5, "0.500000"},
      {1.0, "1.000000"},
      {1e6, "1000000.000000"},
      {0.0000005, "0.000000"},  // the double lies just below the tie
      {0.0078125, "0.007812"},  // exact tie, rounds to the even digit
      {0.0234375, "0.023438"},  // exact tie, rounds up to the even digit
      {-0.0078125, "-0.007812"},
      {2.5e-7, "0.000000"},
      {123456.7890125, "123456.789012"},
      {1.7976931348623157e308, nullptr},  // checked against printf below
      {1e308, nullptr},
      {-DBL_MAX, nullptr},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr) {
      EXPECT_EQ(fixed6(c.v), c.text) << c.v;
    }
    EXPECT_EQ(fixed6(c.v), printf_lf(c.v)) << c.v;
  }
  // 1e308 has 309 digits before the point, DBL_MAX too.
  EXPECT_EQ(fixed6(1e308).size(), 309u + 7u);
  EXPECT_EQ(fixed6(-DBL_MAX).size(), 1u + 309u + 7u);
}

TEST(FormatFixed6, RandomBitPatternsMatchPrintf) {
  Rng rng;
  rng_seed(rng, 20240601, 7);
  expect_same_as_printf("random bits", 300000, [&](uint64_t) { return from_bits(rng_next(rng)); });
  // Exponents near the point, where all the decimals are significant.
  expect_same_as_printf("random bits, small exponents", 700000, [&](uint64_t) {
    const uint64_t exponent = 1023 - 40 + rng_below(rng, 100);  // 2^-40 .. 2^59
    const uint64_t bits = (rng_next(rng) & 0x800fffffffffffffULL) | (exponent << 52);
    return from_bits(bits);
  });
  expect_same_as_printf("subnormals", 20000,
                        [&](uint64_t) { return from_bits(rng_next(rng) & 0x800fffffffffffffULL); });
}

TEST(FormatFixed6, TypicalResultValuesMatchPrintf) {
  Rng rng;
  rng_seed(rng, 99, 3);
  // Times and rates of a run: up to a million, with many decimals.
  expect_same_as_printf("uniform 0..1e6", 1000000, [&](uint64_t) { return rng_uniform(rng) * 1e6; });
  expect_same_as_printf("uniform 0..1", 300000, [&](uint64_t) { return rng_uniform(rng); });
  // Averages of populations over rounds: integers over small counts.
  expect_same_as_printf("count / rounds", 300000, [&](uint64_t) {
    return static_cast<double>(rng_below(rng, 2000000)) / static_cast<double>(1 + rng_below(rng, 1000));
  });
}

TEST(FormatFixed6, ValuesAtTheSixthDecimalRoundingPointMatchPrintf) {
  Rng rng;
  rng_seed(rng, 5, 11);
  // The decimal midpoints k/1e6 + 0.5e-6 are not doubles; the doubles on
  // either side of one must round in opposite directions.
  expect_same_as_printf("midpoints and neighbours", 600000, [&](uint64_t i) {
    const double k = static_cast<double>(rng_below(rng, 1000000000000ULL));
    const double mid = (k + 0.5) / 1e6;
    switch (i % 3) {
      case 0: return mid;
      case 1: return std::nextafter(mid, 0.0);
      default: return std::nextafter(mid, 1e300);
    }
  });
  // Odd multiples of 2^-7 are exact ties at the seventh decimal (…5 with
  // nothing after it): printf rounds them to the even sixth decimal.
  expect_same_as_printf("exact ties q/128", 300000, [&](uint64_t i) {
    const double q = static_cast<double>(2 * rng_below(rng, uint64_t{1} << 45) + 1);
    const double v = q / 128.0;
    return i % 2 ? -v : v;
  });
  expect_same_as_printf("x.xxxxxx5 decimal literals", 300000, [&](uint64_t) {
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 "5", rng_below(rng, 100000), rng_below(rng, 1000000));
    return strtod(text, nullptr);
  });
}

TEST(WriterIntegers, MatchPrintf) {
  const uint64_t unsigned_cases[] = {0, 1, 9, 10, 4294967295ULL, 4294967296ULL, UINT64_MAX};
  const int64_t signed_cases[] = {0, -1, 1, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
  char path[] = "/tmp/dazov_writer_int_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ResultWriter w;
  ASSERT_TRUE(writer_open(w, path));
  std::string want;
  char text[64];
  for (uint64_t v : unsigned_cases) {
    writer_put_u64(w, v);
    writer_put_char(w, ' ');
    snprintf(text, sizeof text, "%" PRIu64 " ", v);
    want += text;
  }
  for (int64_t v : signed_cases) {
    writer_put_i64(w, v);
    writer_put_char(w, ' ');
    snprintf(text, sizeof text, "%" PRId64 " ", v);
    want += text;
  }
  ASSERT_TRUE(writer_close(w));
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string got(want.size() + 16, '\0');
  got.resize(fread(got.data(), 1, got.size(), f));
  fclose(f);
  unlink(path);
  EXPECT_EQ(got, want);
}

class WriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/dazov_writer_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string read_back() const {
    std::string text;
    FILE* f = fopen(path_.c_str(), "r");
    if (f == nullptr) return "<cannot open>";
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
  }
  std::string path_;
};

TEST_F(WriterFile, EventLinesRoundTripAcrossManyFlushes) {
  // Several megabytes of short pieces, so that pieces cross the buffer's
  // boundary at every possible offset.
  Rng rng;
  rng_seed(rng, 42, 1);
  ResultWriter w;
  ASSERT_TRUE(writer_open(w, path_.c_str()));
  std::string want;
  char text[128];
  for (int line = 0; line < 120000; ++line) {
    const double t = rng_uniform(rng) * 1000.0;
    const double rate = rng_uniform(rng) * 1e5;
    const uint64_t node = rng_below(rng, 1000000);
    writer_put_fixed6(w, t);
    writer_put_char(w, ' ');
    writer_put_fixed6(w, rate);
    writer_put_char(w, ' ');
    writer_put_u64(w, node);
    writer_put_str(w, " 0 1 [");
    writer_put_i64(w, -static_cast<int64_t>(line));
    writer_put(w, "],[]\n", 5);
    snprintf(text, sizeof text, "%lf %lf %" PRIu64 " 0 1 [%d],[]\n", t, rate, node, -line);
    want += text;
  }
  EXPECT_FALSE(w.failed);
  ASSERT_TRUE(writer_close(w));
  const std::string got = read_back();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(WriterFile, BlockLargerThanTheBufferKeepsItsPlace) {
  std::string big(3 * (size_t{1} << 20) + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ResultWriter w;
  ASSERT_TRUE(writer_open(w, path_.c_str()));
  writer_put_str(w, "head ");
  writer_put(w, big.data(), big.size());
  writer_put_str(w, " tail");
  ASSERT_TRUE(writer_close(w));
  const std::string got = read_back();
  ASSERT_EQ(got.size(), big.size() + 10);
  EXPECT_TRUE(got == "head " + big + " tail");
}

TEST_F(WriterFile, OpenEmptiesAnExistingFile) {
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("old content that must go\n", f);
  fclose(f);
  ResultWriter w;
  ASSERT_TRUE(writer_open(w, path_.c_str()));
  writer_put_str(w, "new");
  ASSERT_TRUE(writer_close(w));
  EXPECT_EQ(read_back(), "new");
}

TEST(Writer, OpenFailsForAPathThatCannotBeCreated) {
  ResultWriter w;
  EXPECT_FALSE(writer_open(w, "/nonexistent_dir_for_writer_test/out.txt"));
}

TEST(Writer, FullDeviceMakesCloseFail) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  const size_t sizes[] = {10, (size_t{1} << 20) + 1, 5 * (size_t{1} << 20)};
  for (size_t size : sizes) {
    ResultWriter w;
    ASSERT_TRUE(writer_open(w, "/dev/full"));
    std::string data(size, 'x');
    writer_put(w, data.data(), data.size());
    writer_put_fixed6(w, 1.5);
    EXPECT_FALSE(writer_close(w)) << size;
    EXPECT_TRUE(w.failed) << size;
  }
}

}  // namespace
