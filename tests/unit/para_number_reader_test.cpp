// The buffered number reader must convert exactly what the formatted scans
// "%d%d" and "%d%d %lf" convert, with the same results per scan (-1 at the
// end of the file, 0 at a token that is not a number, 1 or 2 when partial),
// across block boundaries too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "input_faults.h"
#include "network_test_helpers.h"
#include "para.h"
#include "para_number_reader.h"
#include "test_support.h"

namespace {

struct Scan {
  int got;
  int64_t a, b;
  double w;
  bool operator==(const Scan& o) const {
    if (got != o.got) return false;
    if (got >= 1 && a != o.a) return false;
    if (got >= 2 && b != o.b) return false;
    if (got >= 3 && !(std::isnan(w) ? std::isnan(o.w) && std::signbit(w) == std::signbit(o.w)
                                    : memcmp(&w, &o.w, sizeof w) == 0))
      return false;
    return true;
  }
};

std::string show(const std::vector<Scan>& scans) {
  std::string s;
  char item[128];
  for (const Scan& x : scans) {
    snprintf(item, sizeof item, "{%d: %lld %lld %g} ", x.got, static_cast<long long>(x.a),
             static_cast<long long>(x.b), x.w);
    s += item;
  }
  return s;
}

// Scans until a scan delivers less than a whole edge, as the loader does.
std::vector<Scan> with_fscanf(const std::string& text, bool weighted) {
  TempFile f(text);
  std::vector<Scan> scans;
  for (;;) {
    int a = 0, b = 0;
    double w = 0;
    int got = weighted ? fscanf(f.file(), "%d%d %lf", &a, &b, &w) : fscanf(f.file(), "%d%d", &a, &b);
    scans.push_back({got, a, b, w});
    if (got != (weighted ? 3 : 2)) break;
  }
  return scans;
}

std::vector<Scan> with_reader(const std::string& text, bool weighted, size_t block = NUMBER_READER_BUFFER) {
  TempFile f(text);
  NumberReader r;
  EXPECT_TRUE(reader_open(r, f.file(), block));
  std::vector<Scan> scans;
  for (;;) {
    Scan s{0, 0, 0, 0};
    s.got = read_int64(r, &s.a);
    if (s.got == 1) s.got += read_int64(r, &s.b) == 1;
    if (weighted && s.got == 2) s.got += read_double(r, &s.w) == 1;
    scans.push_back(s);
    if (s.got != (weighted ? 3 : 2)) break;
  }
  return scans;
}

void expect_same_as_fscanf(const std::string& text, bool weighted) {
  std::vector<Scan> expected = with_fscanf(text, weighted), actual = with_reader(text, weighted);
  EXPECT_TRUE(expected == actual) << "text [" << text.substr(0, 80) << "]\n  fscanf " << show(expected)
                                  << "\n  reader " << show(actual);
}

TEST(NetworkReader, IntegerSyntaxAsFormattedScan) {
  const char* cases[] = {
      "1 2\n3 4\n",
      "1 2\n3 4",
      "  1\t2\r\n3 4\r\n",
      "\n\n1 2\n\n\n3 4\n\n",
      "+1 -2\n-0 +0\n",
      "1 2 3\n",
      "1\n",
      "",
      "   \n \t \n",
      "1 x\n",
      "x 1\n",
      "12abc 3\n",
      "1 2\n# a comment\n3 4\n",
      "0x10 3\n",
      "- 5\n",
      "-\n",
      "-",
      "+",
      "1 -\n",
      "1 -x\n",
      "007 08\n",
      "1 2.5 3 4\n",
      "2147483647 -2147483648\n",
      "1\v2\f3 4\n",
      "1 2\n\x01\n",
      "5 6",
      "1 2\n3",
  };
  for (const char* text : cases) expect_same_as_fscanf(text, false);
}

TEST(NetworkReader, WeightSyntaxAsFormattedScan) {
  const char* cases[] = {
      "1 2 0.5\n3 4 2\n",
      "1 2 1e-3\n",
      "1 2 .5\n",
      "1 2 5.\n",
      "1 2 -.25\n",
      "1 2 inf\n",
      "1 2 -INF\n",
      "1 2 infinity\n",
      "1 2 nan\n",
      "1 2 NAN\n",
      "1 2 0x1.8p3\n",
      "1 2 0X1P-2\n",
      "1 2 1E+2\n",
      "1 2 -0\n",
      "1 2\n",
      "1 2",
      "1 2 x\n",
      "1 2 .\n",
      "1 2 123456789012345678901234567890\n",
      "1 2 0.1234567890123456789\n",
      "1 2 1.5abc 3 4 5\n",
      "1 2 3 4 5 6\n",
      "1 2 1e400\n",
      "1 2 1e-400\n",
      "1 2 0.1\r\n3 4 0.2\r\n",
      "1\n2\n0.75\n",
      "1 2 2.2250738585072011e-308\n",
      "1 2 999999999999999\n",
      "1 2 9999999999999999\n",
      "1 2 0.000000000000001\n",
      "1 2 1.5e3x 3 4 5\n",
      "1 2 +7\n",
  };
  for (const char* text : cases) expect_same_as_fscanf(text, true);
}

// Forms where strtod and the formatted scan part ways; the reader takes the
// longest prefix that is a number and leaves the rest for the next field,
// so a malformed weight is refused at the next edge instead of swallowed.
TEST(NetworkReader, MalformedWeightsEndAtTheirNumericPrefix) {
  struct Case {
    const char* text;
    int second_got;  // result of the next edge's scan
    double weight;
  };
  const Case cases[] = {{"1 2 1e 3 4 5\n", 0, 1.0},
                        {"1 2 1e+ 3 4 5\n", 0, 1.0},
                        {"1 2 0x1p 3 4 5\n", 0, 1.0},
                        {"1 2 infinit 3 4 5\n", 0, INFINITY}};
  for (const Case& c : cases) {
    std::vector<Scan> scans = with_reader(c.text, true);
    ASSERT_EQ(scans.size(), 2u) << c.text;
    EXPECT_EQ(scans[0].got, 3) << c.text;
    EXPECT_EQ(scans[0].w, c.weight) << c.text;
    EXPECT_EQ(scans[1].got, c.second_got) << c.text;
  }
  // nan(chars) is taken whole, as strtod reads it.
  std::vector<Scan> scans = with_reader("1 2 nan(12) 3 4 5\n", true);
  ASSERT_EQ(scans.size(), 3u);
  EXPECT_TRUE(std::isnan(scans[0].w));
  EXPECT_EQ(scans[1].a, 3);
}

// The reader yields exactly `want`, then the end of the file.
void expect_integers(NumberReader& r, const std::vector<int64_t>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    int64_t v = 0;
    ASSERT_EQ(read_int64(r, &v), 1) << "integer " << i;
    ASSERT_EQ(v, want[i]) << "integer " << i;
  }
  int64_t v = 0;
  EXPECT_EQ(read_int64(r, &v), -1);
}

// Values beyond 64 bits saturate; a value beyond 32 bits keeps its true
// value, so an id written as 2^32 + 5 is never taken for node 5.
TEST(NetworkReader, IntegersKeepTheirValueBeyondThirtyTwoBits) {
  TempFile f(
      "4294967301 -4294967301 99999999999999999999 -99999999999999999999 9223372036854775807 "
      "-9223372036854775808 0000000000000000000000000042");
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file()));
  expect_integers(r, {4294967301, -4294967301, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, 42});
}

// A number cut by the end of a block is read whole: the token of interest is
// placed at every offset around the first block boundary.
TEST(NetworkReader, NumbersAcrossBlockBoundaries) {
  for (bool weighted : {false, true}) {
    const std::string tail =
        weighted ? "123456 -654321 0x1.8p3\n77 88 1.25e-2\n9 10 0.5\n" : "123456 -654321\n77 88\n9 10\n";
    for (int offset = -24; offset <= 2; ++offset) {
      // The tail starts `offset` bytes from the end of the first block.
      std::string text;
      const std::string line = weighted ? "1 2 3\n" : "1 2\n";
      const size_t start = static_cast<size_t>(static_cast<int64_t>(NUMBER_READER_BUFFER) + offset);
      while (text.size() + line.size() < start) text += line;
      text += std::string(start - text.size(), ' ');
      text += tail;
      std::vector<Scan> expected = with_fscanf(text, weighted), actual = with_reader(text, weighted);
      EXPECT_TRUE(expected == actual) << "offset " << offset << " weighted " << weighted;
      EXPECT_EQ(actual.size(), expected.size());
    }
  }
}

// A small file gets a small buffer; should it grow after the reader is
// attached, the rest comes in later refills, and the number that straddles
// the old end of the file is read whole.
TEST(NetworkReader, SmallFileThatGrowsIsReadWhole) {
  TempFile f("1 2\n3 45");
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file()));
  EXPECT_EQ(r.capacity, NUMBER_READER_SMALL);
  std::string more = "67\n";
  std::vector<int64_t> want = {1, 2, 3, 4567};
  for (int64_t i = 0; i < 3000; ++i) {
    more += std::to_string(i) + " " + std::to_string(-i) + "\n";
    want.push_back(i);
    want.push_back(-i);
  }
  FILE* append = fopen(f.path().c_str(), "a");
  ASSERT_NE(append, nullptr);
  fputs(more.c_str(), append);
  fclose(append);
  expect_integers(r, want);
}

// A field longer than the space left in a block, for a weight.
TEST(NetworkReader, LongWeightFieldAcrossBoundary) {
  std::string text(NUMBER_READER_BUFFER - 10, ' ');
  text += "1 2 0." + std::string(300, '0') + "15\n3 4 5\n";
  std::vector<Scan> expected = with_fscanf(text, true), actual = with_reader(text, true);
  EXPECT_TRUE(expected == actual) << show(expected) << "\n" << show(actual);
}

// A field longer than a whole block is read whole, as the formatted scan
// reads it, never as two numbers: through a block of a few bytes, and
// through the real block for the field of the seen case ("0." and 1.2
// million zeros, then "5"), which took the 5 for the next edge's source.
TEST(NetworkReader, FieldLongerThanTheBlockIsReadWhole) {
  const std::string zeros(300, '0');
  const struct {
    const char* what;
    std::string text;
    bool weighted;
    size_t block;
  } cases[] = {
      {"decimal weight", "1 2 0." + zeros + "5\n3 4 0.5\n", true, 16},
      {"weight with digits to round", "1 2 1." + zeros + "1e-5\n3 4 0.5\n", true, 16},
      {"hex weight", "1 2 0x1." + zeros + "8p3\n3 4 2\n", true, 16},
      {"weight that goes on with letters", "1 2 0.5" + zeros + "abc 3 4 5\n", true, 16},
      {"the first field of the file", "0." + zeros + "5 3 4\n", true, 16},
      {"node id with leading zeros", zeros + "42 7\n8 " + zeros + "9\n", false, 16},
      {"block of eight bytes", "1 2 0.25\n3 4 0." + zeros + "75\n", true, 8},
      {"real block, 1.2 million zeros", "1 2 0." + std::string(1200000, '0') + "5\n2 3 0.25\n3 1 0.5\n", true,
       NUMBER_READER_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Scan> expected = with_fscanf(c.text, c.weighted),
                      actual = with_reader(c.text, c.weighted, c.block);
    EXPECT_TRUE(expected == actual) << show(expected) << "\n" << show(actual);
  }
  // A whole-field integer, as the status file reads it.
  TempFile f(zeros + "7 x\n");
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file(), 16));
  int64_t v = 0;
  EXPECT_EQ(read_int64_field(r, &v), 1);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(read_int64_field(r, &v), 0);
  EXPECT_EQ(read_field_text(r, 8), "x");
}

// The buffer grows for a long field up to NUMBER_READER_FIELD blocks; a field
// longer than that, which no number needs, ends the run naming the file and
// the line, whichever reader meets it.
TEST(NetworkReader, FieldBeyondTheLimitEndsTheRun) {
  constexpr size_t kBlock = 16;
  const std::string field(kBlock * NUMBER_READER_FIELD + 1, '0');
  const std::function<void(NumberReader&)> reads[] = {
      [](NumberReader& r) {
        double w;
        while (read_double(r, &w) == 1) {
        }
      },
      [](NumberReader& r) {
        int64_t v;
        while (read_int64_field(r, &v) == 1) {
        }
      },
  };
  for (const auto& read : reads) {
    TempFile f("1 2 5\n\n3 4 " + field + "\n");
    StageRun o = run_stage([&] {
      InputFile input = adopt_input(fopen(f.path().c_str(), "r"), "edges.txt");
      NumberReader r;
      reader_open(r, input.get(), kBlock);
      read(r);
    });
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(
        o.out,
        "error: file[edges.txt] line[3] holds a field of more than [1024] bytes, which no number needs\n");
  }
  // One byte less is still a number.
  std::vector<Scan> scans = with_reader("1 2 " + field.substr(1) + "\n", true, kBlock);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].got, 3);
  EXPECT_EQ(scans[1].got, -1);
}

// The short-decimal conversion must give strtod's correctly rounded double.
TEST(NetworkReader, PlainDecimalsMatchStrtod) {
  std::mt19937_64 gen(12345);
  std::vector<std::string> numbers;
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(gen() % 17);
    std::string number = gen() % 4 == 0 ? "-" : "";
    const int point = static_cast<int>(gen() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point) number += '.';
      number += static_cast<char>('0' + gen() % 10);
    }
    numbers.push_back(number);
    text += number + (i % 2 ? "\n" : " ");
  }
  TempFile f(text);
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file()));
  for (const std::string& number : numbers) {
    double got = -1;
    ASSERT_EQ(read_double(r, &got), 1) << number;
    const double want = strtod(number.c_str(), nullptr);
    ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << number << " " << got << " " << want;
  }
}

TEST(NetworkReader, CountsLinesAndShowsFields) {
  TempFile f("1 2\n\n3 \r\n  word-with-more-characters-than-shown 4\n");
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file()));
  int64_t v;
  ASSERT_EQ(read_int64(r, &v), 1);
  EXPECT_EQ(r.line, 1u);
  ASSERT_EQ(read_int64(r, &v), 1);
  ASSERT_EQ(read_int64(r, &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(r.line, 3u);
  ASSERT_EQ(read_int64(r, &v), 0);
  EXPECT_EQ(r.line, 4u);
  EXPECT_EQ(read_field_text(r, 10), "word-with-");
  ASSERT_EQ(read_int64(r, &v), 1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(read_field_text(r, 10), "");
}

// The reader starts where the line primitives left the file.
TEST(NetworkReader, StartsAtTheFilePosition) {
  TempFile f("# header\n5 6\n");
  char line[64];
  ASSERT_NE(fgets(line, sizeof line, f.file()), nullptr);
  NumberReader r;
  ASSERT_TRUE(reader_open(r, f.file()));
  int64_t a = 0, b = 0;
  ASSERT_EQ(read_int64(r, &a), 1);
  ASSERT_EQ(read_int64(r, &b), 1);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  // Lines are counted from the start of the file, not of the reading.
  EXPECT_EQ(r.line, 2u);
}

// Integers that must fill their field, as the status file's are.
TEST(NetworkReader, WholeFieldIntegers) {
  struct Case {
    std::string text;
    int got;
    int64_t value;     // when got is 1
    std::string rest;  // the next field, for a failure: shown whole
  };
  const Case cases[] = {
      {"12 7", 1, 12, "7"},
      {"  \n+7\n", 1, 7, ""},
      {"-0", 1, 0, ""},
      {"99999999999999999999", 1, INT64_MAX, ""},
      {"-99999999999999999999", 1, INT64_MIN, ""},
      {"1.5 2", 0, 0, "1.5"},
      {"2x", 0, 0, "2x"},
      {"1e6", 0, 0, "1e6"},
      {"-", 0, 0, "-"},
      {"+ 3", 0, 0, "+"},
      {" \n ", -1, 0, ""},
      // A field cut by the end of the first block is read whole.
      {std::string(NUMBER_READER_BUFFER - 4, ' ') + "123456789 1", 1, 123456789, "1"},
      {std::string(NUMBER_READER_BUFFER - 4, ' ') + "1234567.9", 0, 0, "1234567.9"},
  };
  for (const Case& c : cases) {
    TempFile f(c.text);
    NumberReader r;
    ASSERT_TRUE(reader_open(r, f.file()));
    int64_t v = -42;
    EXPECT_EQ(read_int64_field(r, &v), c.got) << c.text;
    if (c.got == 1) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    EXPECT_EQ(read_field_text(r, 64), c.rest) << c.text;
  }
}

// A NUL byte ends the run wherever a read meets it: at the start of a
// field, right after a number, inside a weight.
TEST(NetworkReader, NulByteEndsTheRunNamingFileAndLine) {
  using Read = std::function<void(NumberReader&)>;
  const Read integers = [](NumberReader& r) {
    int64_t v;
    while (read_int64(r, &v) == 1) {
    }
  };
  const Read weights = [](NumberReader& r) {
    double w;
    while (read_double(r, &w) == 1) {
    }
  };
  const Read whole_fields = [](NumberReader& r) {
    int64_t v;
    while (read_int64_field(r, &v) == 1) {
    }
  };
  const Read field_text = [](NumberReader& r) {
    while (!read_field_text(r, 8).empty()) {
    }
  };
  struct Case {
    std::string text;
    Read read;
    size_t line;
  };
  const Case cases[] = {
      {std::string("1 2\n\0 3\n", 8), integers, 2}, {std::string("1 2\n3\0\n", 7), integers, 2},
      {std::string("-\0", 2), integers, 1},         {std::string("0.5\n\n0.25\0", 10), weights, 3},
      {std::string("0.5\n1e-3\0", 9), weights, 2},  {std::string("\0", 1), weights, 1},
      {std::string("1\n2\0", 4), whole_fields, 2},  {std::string("word\nmore\0", 10), field_text, 2},
  };
  for (const Case& c : cases) {
    TempFile f(c.text);
    StageRun o = run_stage([&] {
      InputFile input = adopt_input(fopen(f.path().c_str(), "r"), "edges.txt");
      NumberReader r;
      reader_open(r, input.get());
      c.read(r);
    });
    EXPECT_TRUE(o.fatal) << c.text;
    EXPECT_EQ(o.out, "error: file[edges.txt] line[" + std::to_string(c.line) + "] holds a NUL byte\n")
        << c.text;
  }
}

TEST(NetworkReader, ReadErrorIsNoEndOfFile) {
  StageRun o = run_stage([] {
    InputFile input = adopt_input(failing_file("1 2\n3 4\n"), "faulty.txt");
    NumberReader r;
    reader_open(r, input.get());
    int64_t v;
    while (read_int64(r, &v) == 1) {
    }
  });
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(o.out, "error: read of file[faulty.txt] failed\nreason: Input/output error\n");
}

}  // namespace
