// The item readers: values, echoes, and the messages and fatal end of every
// way an item can be wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "dazov_nrm.h"
#include "para.h"
#include "test_support.h"

namespace {

// A fatal case: the reader applied to `content` must print `out` and end the
// run.
struct FatalCase {
  // Shown when a case fails, to tell which row of the table it was.
  const char* name;
  std::string content;
  std::string out;
};

// Each case has its own file, so no reader starts where another one stopped. The output is
// compared as a whole, so an extra or a missing line fails the case as well. Whatever the reader
// returns is dropped.
void expect_fatal_cases(const std::vector<FatalCase>& cases, const std::function<void(FILE*)>& reader) {
  for (const FatalCase& c : cases) {
    TempFile f(c.content);
    StageRun run = run_stage([&] { reader(f.file()); });
    EXPECT_TRUE(run.fatal) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

// --- Scalars -------------------------------------------------------------------

TEST(ParaIntegerItem, ValuesAndEcho) {
  struct Case {
    const char* name;
    const char* content;
    int64_t value;
  };
  // The value is the first field of the first line that is not blank after the header; the rest of
  // that line and the lines after it are not looked at. Of two sections with the same name the
  // first one counts. Both ends of the 64-bit range are accepted.
  const Case cases[] = {
      {"plain", "[S]\n42\n", 42},
      {"blank lines before the value", "[S]\n\n   \n  -7  \n", -7},
      {"a second number on the line is ignored", "[S]\n100 200\n", 100},
      {"further data lines are ignored", "[T]\n1\n[S]\n5\n6\n", 5},
      {"largest", "[S]\n9223372036854775807\n", INT64_MAX},
      {"smallest", "[S]\n-9223372036854775808\n", INT64_MIN},
      {"first of duplicate headers", "[S]\n1\n[S]\n2\n", 1},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    int64_t value = 0;
    // The echo is made from the number, not from the text: "100 200" prints as [100].
    std::string out = capture_stdout([&] { value = read_integer_item(f.file(), "[S]"); });
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(out, "[S]\t\t[" + std::to_string(c.value) + "]\n") << c.name;
  }
}

// A section with only a comment counts as having no data, yet a comment ahead of a value is taken
// for the value and refused. Counting the data lines skips comments, while fetching the line does
// not. The doubled brackets in section[[S]] come from the header being passed with its own
// brackets. Text that is not an integer is quoted with its whole line, and a number out of range
// by itself.
TEST(ParaIntegerItem, FatalCases) {
  expect_fatal_cases(
      {
          {"absent", "[T]\n1\n", "missing section [S]\nmissing config item in section[[S]]\n"},
          {"no data line", "[S]\n# note\n[T]\n1\n", "missing config item in section[[S]]\n"},
          {"a word", "[S]\nabc def\n", "error: section[S] expects an integer, found [abc def]\n"},
          {"a comment line before the value", "[S]\n# events per round\n100\n",
           "error: section[S] expects an integer, found [# events per round]\n"},
          {"a sign alone", "[S]\n- 5\n", "error: section[S] expects an integer, found [- 5]\n"},
          // An integer fills its field: none of these is taken for its
          // leading digits.
          {"letters after the digits", "[S]\n12abc\n", "error: section[S] expects an integer, found [12abc]\n"},
          {"an exponent", "[S]\n1e6\n", "error: section[S] expects an integer, found [1e6]\n"},
          {"hexadecimal", "[S]\n0x10\n", "error: section[S] expects an integer, found [0x10]\n"},
          {"a fraction", "[S]\n2.5 rounds\n", "error: section[S] expects an integer, found [2.5 rounds]\n"},
          {"digits grouped", "[S]\n1,000\n", "error: section[S] expects an integer, found [1,000]\n"},
          {"beyond 64 bits", "[S]\n9223372036854775808\n",
           "error: section[S] value[9223372036854775808] is out of range\n"},
          {"below 64 bits", "[S]\n-9223372036854775809\n",
           "error: section[S] value[-9223372036854775809] is out of range\n"},
      },
      [](FILE* f) { read_integer_item(f, "[S]"); });
}

// The largest value is 2^64 - 1, and one more is out of range. A minus sign has a message of its
// own, so -1 does not turn into a huge number.
TEST(ParaUnsignedItem, ValuesAndFatalCases) {
  TempFile f("[S]\n18446744073709551615\n");
  uint64_t value = 0;
  std::string out = capture_stdout([&] { value = read_unsigned_item(f.file(), "[S]"); });
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(out, "[S]\t\t[18446744073709551615]\n");

  expect_fatal_cases(
      {
          {"negative", "[S]\n-1\n", "error: section[S] value[-1] must not be negative\n"},
          {"beyond 64 bits", "[S]\n18446744073709551616\n",
           "error: section[S] value[18446744073709551616] is out of range\n"},
          {"a word", "[S]\nseed\n", "error: section[S] expects an unsigned integer, found [seed]\n"},
          {"hexadecimal", "[S]\n0x10\n", "error: section[S] expects an unsigned integer, found [0x10]\n"},
          {"no data line", "[S]\n", "missing config item in section[[S]]\n"},
      },
      [](FILE* f) { read_unsigned_item(f, "[S]"); });
}

TEST(ParaMaxTime, ValuesAndEcho) {
  struct Case {
    const char* content;
    double value;
    const char* out;
  };
  // The echo keeps four significant digits while the value keeps them all: 123.456789 prints as
  // 123.5 but is compared in full. Zero and infinity are both accepted as a limit.
  const Case cases[] = {
      {"[MAX_TIME]\n1000000\n", 1e6, "[MAX_TIME]\t\t[1e+06]\n"},
      {"[MAX_TIME]\n\n 0.5 9\n", 0.5, "[MAX_TIME]\t\t[0.5]\n"},
      {"[MAX_TIME]\n123.456789\n", 123.456789, "[MAX_TIME]\t\t[123.5]\n"},
      {"[MAX_TIME]\n10\n", 10, "[MAX_TIME]\t\t[10]\n"},
      {"[MAX_TIME]\n0\n", 0, "[MAX_TIME]\t\t[0]\n"},
      {"[MAX_TIME]\ninf\n", HUGE_VAL, "[MAX_TIME]\t\t[inf]\n"},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    double value = 0;
    std::string out = capture_stdout([&] { value = read_max_time(f.file()); });
    EXPECT_EQ(value, c.value) << c.content;
    EXPECT_EQ(out, c.out) << c.content;
  }
  // A nan needs its own check because every comparison with it is false, so a test for values
  // below zero would let it through. Minus infinity is caught by the test for negative values.
  expect_fatal_cases(
      {
          {"absent", "[S]\n1\n", "missing section [MAX_TIME]\nmissing config item in section[[MAX_TIME]]\n"},
          {"a word", "[MAX_TIME]\nforever\n", "error: section[MAX_TIME] expects a number, found [forever]\n"},
          {"a comment line before the value", "[MAX_TIME]\n#limit\n5\n",
           "error: section[MAX_TIME] expects a number, found [#limit]\n"},
          // Every round would end before its first event.
          {"nan", "[MAX_TIME]\nnan\n", "error: section[MAX_TIME] value[nan] is not a number\n"},
          {"-nan", "[MAX_TIME]\n-nan\n", "error: section[MAX_TIME] value[-nan] is not a number\n"},
          {"negative", "[MAX_TIME]\n-0.5\n", "error: section[MAX_TIME] value[-0.5] must not be negative\n"},
          {"minus infinity", "[MAX_TIME]\n-inf\n",
           "error: section[MAX_TIME] value[-inf] must not be negative\n"},
      },
      [](FILE* f) { read_max_time(f); });
}

// --- Line items ------------------------------------------------------------------

TEST(ParaStringItem, ValuesAndEcho) {
  // Unlike the numeric items, this reader skips comment lines ahead of the value. A # starts a
  // comment only as the first character that is not blank, so "0 # c" is kept whole. The trimming
  // also takes off the carriage return of a line ending in \r\n.
  struct Case {
    const char* name;
    const char* content;
    const char* value;
  };
  const Case cases[] = {
      {"plain", "[S]\nout.txt\n", "out.txt"},
      {"blanks inside are kept, around are trimmed", "[S]\n   my results/run 1.txt  \r\n",
       "my results/run 1.txt"},
      {"comment lines before the value", "[S]\n# where\n\n  # to\nout.txt\n", "out.txt"},
      {"a # after text belongs to the value", "[S]\n0 # c\n", "0 # c"},
      {"only the first data line", "[S]\na\nb\n", "a"},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    std::string value;
    std::string out = capture_stdout([&] { value = read_string_item(f.file(), "[S]"); });
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(out, std::string("[S]\t\t[") + c.value + "]\n") << c.name;
  }
}

TEST(ParaStringItem, FatalCases) {
  const std::string truncated = "line truncated, exceeding max length[16384], in file[?] line[2]\n";
  // An over-long line is still counted as data, so the run ends with "get [S] failed" and not with
  // the message about a missing item.
  expect_fatal_cases(
      {
          {"absent", "[T]\n1\n", "missing section [S]\nmissing config item in section[[S]]\n"},
          {"no data line", "[S]\n#c\n\n[T]\nx\n", "missing config item in section[[S]]\n"},
          // Once while counting, once while taking the value.
          {"over-long first data line", "[S]\n" + std::string(16383, 'p') + "\n",
           truncated + truncated + "error: get [S] failed\n"},
      },
      [](FILE* f) { read_string_item(f, "[S]"); });
}

// --- Inducer list -----------------------------------------------------------------

TEST(ParaInducerList, ValuesAndEcho) {
  // The second argument is the number of ids expected, one for each layer. They must all be on one
  // line, separated by any blanks.
  TempFile f("[INDUCER_LIST]\n\n 2\t3  \n");
  std::vector<uint64_t> ids;
  std::string out = capture_stdout([&] { ids = read_inducer_list(f.file(), 2); });
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(out, "[INDUCER_LIST]\n  2  3\n");
}

TEST(ParaInducerList, MinusOneConvertsAsUnsigned) {
  // An id outside the compartments is accepted: that layer never induces.
  TempFile f("[INDUCER_LIST]\n-1\n");
  // This differs from read_unsigned_item, which refuses -1. Here it wraps around to 2^64 - 1.
  std::vector<uint64_t> ids;
  std::string out = capture_stdout([&] { ids = read_inducer_list(f.file(), 1); });
  EXPECT_EQ(ids, (std::vector<uint64_t>{UINT64_MAX}));
  EXPECT_EQ(out, "[INDUCER_LIST]\n  18446744073709551615\n");
}

// The shape is checked first, and those messages come without the header. The header is echoed
// before the ids are converted, so a bad id is reported below it. A comment is not counted in the
// shape check, but it is then taken for the line of ids and refused.
TEST(ParaInducerList, FatalCases) {
  expect_fatal_cases(
      {
          {"two lines of one value", "[INDUCER_LIST]\n1\n2\n",
           "section[INDUCER_LIST] line[1] column number [1] error, should be[2]\n"
           "error: expecting 1 by 2 array for [INDUCER_LIST]\n"},
          {"absent", "[T]\n1\n",
           "missing section [INDUCER_LIST]\n"
           "section[INDUCER_LIST] line number [0] error, should be[1]\n"
           "error: expecting 1 by 2 array for [INDUCER_LIST]\n"},
          {"a value too many", "[INDUCER_LIST]\n1 2 3\n",
           "section[INDUCER_LIST] line[1] column number [3] error, should be[2]\n"
           "error: expecting 1 by 2 array for [INDUCER_LIST]\n"},
          {"a comment line before the values", "[INDUCER_LIST]\n# ids\n1 2\n",
           "[INDUCER_LIST]\nerror: section[INDUCER_LIST] expects a compartment id, found [# ids]\n"},
          {"a word", "[INDUCER_LIST]\n1 two\n",
           "[INDUCER_LIST]\nerror: section[INDUCER_LIST] expects a compartment id, found [two]\n"},
          {"beyond 64 bits", "[INDUCER_LIST]\n1 18446744073709551616\n",
           "[INDUCER_LIST]\nerror: section[INDUCER_LIST] value[18446744073709551616] is out of range\n"},
      },
      [](FILE* f) { read_inducer_list(f, 2); });
}

// --- Rate matrices ---------------------------------------------------------------------

TEST(ParaNodalMatrix, RowsAddressedByIdWithTotals) {
  // Three compartments with first id 1: the rows are 1 to 3, and the comment and the blank line
  // between them are skipped.
  TempFile f(
      "[NODAL_TRAN_MATRIX]\n"
      "0.1 0 0\n"
      "# between rows\n"
      "\n"
      "0 0.5 0.25\n"
      "0 0 0\n"
      "[NEXT]\n");
  // Declared outside the lambda, so that the matrix is still there after the output has been
  // captured.
  RateMatrix m;
  std::string out = capture_stdout([&] { m = read_nodal_matrix(f.file(), 3, 1); });
  // Rows for the compartments 1 .. 3 only; their columns are addressed by id.
  ASSERT_EQ(m.row_begin(), 1u);
  // row_end is one past the last row, 1 + 3 = 4. The same number is the column of the row total,
  // as seen in m[1][4].
  ASSERT_EQ(m.row_end(), 4u);
  EXPECT_EQ(m[1][1], 0.1);
  EXPECT_EQ(m[1][4], 0.1);  // the diagonal counts towards the total
  EXPECT_EQ(m[2][2], 0.5);
  EXPECT_EQ(m[2][3], 0.25);
  // 0.5 + 0.25 is exact in binary, so comparing for equality is fine here.
  EXPECT_EQ(m[2][4], 0.75);
  EXPECT_EQ(m[3][4], 0.0);
  // The total is kept in the matrix but left out of the echo, which shows just the three columns
  // that were read.
  EXPECT_EQ(out,
            "[NODAL_TRAN_MATRIX]\n"
            "0.1\t0\t0\t\n"
            "0\t0.5\t0.25\t\n"
            "0\t0\t0\t\n");
}

// Near 1e16 neighbouring doubles are 2 apart, so adding 1 is a tie that rounds back to 1e16, both
// times. Adding 1 + 1 first gives 2, which does change the sum. A different order of summing would
// therefore change the stored totals.
TEST(ParaNodalMatrix, TotalIsSummedFromTheFirstEntryUp) {
  // 1e16 + 1 + 1 in that order loses both ones; summed the other way they
  // would survive.
  TempFile f("[NODAL_TRAN_MATRIX]\n1e16 1 1\n0 0 0\n0 0 0\n");
  RateMatrix m;
  capture_stdout([&] { m = read_nodal_matrix(f.file(), 3, 0); });
  EXPECT_EQ(m[0][3], (1e16 + 1) + 1);
  EXPECT_NE(m[0][3], 1e16 + (1 + 1));
}

// The shape of the whole section is checked before any value. Line numbers skip comments and start
// at 1, whereas row[1] is the second row, as the first id is 0. For the last case 1e308 + 1e308 is
// 2e308, above the largest double of about 1.8e308, though each rate alone is finite. No row is
// echoed in any of these cases.
TEST(ParaNodalMatrix, FatalCases) {
  expect_fatal_cases(
      {
          {"a field too many", "[NODAL_TRAN_MATRIX]\n0 1\n# c\n1 0 2\n",
           "section[NODAL_TRAN_MATRIX] line[2] column number [3] error, should be[2]\n"
           "read nodal transition rate matrix failed.\n"},
          {"a row too few", "[NODAL_TRAN_MATRIX]\n0 1\n",
           "section[NODAL_TRAN_MATRIX] line number [1] error, should be[2]\n"
           "read nodal transition rate matrix failed.\n"},
          {"a word in a row", "[NODAL_TRAN_MATRIX]\n0 1\n# c\n1 x\n",
           "error: section[NODAL_TRAN_MATRIX] line[2] column[2] expects a rate, found [x]\n"},
          {"a negative rate", "[NODAL_TRAN_MATRIX]\n0 -1\n1 0\n",
           "error: section[NODAL_TRAN_MATRIX] line[1] column[2] rate[-1] is negative or not finite\n"},
          {"nan", "[NODAL_TRAN_MATRIX]\n0 1\nnan 0\n",
           "error: section[NODAL_TRAN_MATRIX] line[2] column[1] rate[nan] is negative or not finite\n"},
          {"inf", "[NODAL_TRAN_MATRIX]\n0 inf\n1 0\n",
           "error: section[NODAL_TRAN_MATRIX] line[1] column[2] rate[inf] is negative or not finite\n"},
          // Finite rates whose total is not: the engine draws from the total.
          {"total beyond the doubles", "[NODAL_TRAN_MATRIX]\n0 1\n# c\n1e308 1e308\n",
           "error: section[NODAL_TRAN_MATRIX] line[2] rates of row[1] add up to a total that is not finite\n"},
      },
      [](FILE* f) { read_nodal_matrix(f, 2, 0); });
}

// With no compartments the expected number of lines is 0, so a missing or empty section passes the
// count, and a later step refuses it. For the missing section both steps print that it is missing,
// hence the repeated line.
TEST(ParaNodalMatrix, AbsentOrEmptyWithNoCompartments) {
  expect_fatal_cases(
      {
          {"absent", "[T]\n1\n",
           "missing section [NODAL_TRAN_MATRIX]\nmissing section [NODAL_TRAN_MATRIX]\n"
           "missing config item in section[[NODAL_TRAN_MATRIX]]\n"},
          {"empty", "[NODAL_TRAN_MATRIX]\n# none\n[T]\n",
           "missing config item in section[[NODAL_TRAN_MATRIX]]\n"},
      },
      [](FILE* f) { read_nodal_matrix(f, 0, 0); });
}

// The arguments are compartments, layers and first id. The blocks are told apart by counting
// alone: the first two data lines are layer 0 and the next two layer 1. The comment between them
// is only for the reader of the file.
TEST(ParaEdgedMatrices, LayerBlocksWithCommentsBetween) {
  TempFile f(
      "[EDGED_TRAN_MATRIX]\n"
      "0 1.5\n"
      "0 0\n"
      "\n# layer 1\n\n"
      "0 2\n"
      "0.25 0.5\n");
  std::vector<RateMatrix> e;
  std::string out = capture_stdout([&] { e = read_edged_matrices(f.file(), 2, 2, 3); });
  ASSERT_EQ(e.size(), 2u);
  // Each layer has a matrix of its own, with rows 3 and 4, so the range is checked for both before
  // indexing.
  for (const RateMatrix& m : e) {
    ASSERT_EQ(m.row_begin(), 3u);
    ASSERT_EQ(m.row_end(), 5u);
  }
  // Indexed by layer, then row id, then column id. The total is in column 3 + 2 = 5, so row 4 of
  // layer 1 holds 0.25 + 0.5 = 0.75 there.
  EXPECT_EQ(e[0][3][4], 1.5);
  EXPECT_EQ(e[0][3][5], 1.5);
  EXPECT_EQ(e[0][4][5], 0.0);
  EXPECT_EQ(e[1][3][4], 2.0);
  EXPECT_EQ(e[1][4][3], 0.25);
  EXPECT_EQ(e[1][4][5], 0.75);
  // A blank line closes each block in the echo, including the last one.
  EXPECT_EQ(out,
            "[EDGED_TRAN_MATRIX]\n"
            "0\t1.5\t\n0\t0\t\n\n"
            "0\t2\t\n0.25\t0.5\t\n\n");
}

// The number of lines expected is layers times compartments, 2 * 2 = 4, and it is checked for the
// section as a whole. Line[4] is thus the second row of layer 1.
TEST(ParaEdgedMatrices, FatalCases) {
  expect_fatal_cases(
      {
          {"one block for two layers", "[EDGED_TRAN_MATRIX]\n0 1\n1 0\n",
           "section[EDGED_TRAN_MATRIX] line number [2] error, should be[4]\n"
           "read edge based transition rate matrix failed.\n"},
          {"absent", "[T]\n",
           "missing section [EDGED_TRAN_MATRIX]\n"
           "section[EDGED_TRAN_MATRIX] line number [0] error, should be[4]\n"
           "read edge based transition rate matrix failed.\n"},
          {"a field too few in layer 1", "[EDGED_TRAN_MATRIX]\n0 1\n1 0\n0 1\n1\n",
           "section[EDGED_TRAN_MATRIX] line[4] column number [1] error, should be[2]\n"
           "read edge based transition rate matrix failed.\n"},
          // Data lines are numbered through all the blocks.
          {"a word in layer 1", "[EDGED_TRAN_MATRIX]\n0 1\n1 0\n# layer 1\n0 1\n1 one\n",
           "error: section[EDGED_TRAN_MATRIX] line[4] column[2] expects a rate, found [one]\n"},
      },
      [](FILE* f) { read_edged_matrices(f, 2, 2, 0); });
}

// --- Sizes and allocation failures ------------------------------------------------------

const char kTwoByTwo[] = "[NODAL_TRAN_MATRIX]\n0 1\n1 0\n[EDGED_TRAN_MATRIX]\n0 1\n1 0\n";

// The file has 2 by 2 tables while 5 compartments are asked for, and still only the allocation
// message is expected: the memory is taken before the shape of the section is checked.
TEST(ParaRateTables, SizesThatCannotBeAllocatedOrCounted) {
  // The lists of row slots and the rows, under a cap just below them: with
  // 5 compartments a slot list takes 40 bytes, a row 48 (its total
  // included; the edged message leaves the total out), and the one layer's
  // matrix record 32.
  struct Capped {
    // A limit of 39 stops the slot list of 5 * 8 = 40 bytes. A limit of 47 lets that list through
    // and stops the first row, (5 + 1) * 8 = 48 bytes. That row is named row[7] after the first
    // id, which is 7 here.
    const char* name;
    bool nodal;
    uint64_t limit;
    const char* out;
  };
  for (const Capped& c : std::vector<Capped>{
           {"nodal row list", true, 39, "Memory allocation failure for nodal transisition matrix , size[40]\n"},
           {"nodal row", true, 47,
            "Memory allocation failure for nodal transisition matrix row[7], size[48]\n"},
           {"edged layer row list", false, 39,
            "Memory allocation failure for edge based transisition matrix layer[0], size[40]\n"},
           {"edged row", false, 47,
            "Memory allocation failure for edge based transisition matrix layer[0], row[7], size[40]\n"},
       }) {
    expect_fatal_cases({{c.name, kTwoByTwo, c.out}}, [&](FILE* f) {
      // Set inside the reader, so that the cap does not touch the writing of the temporary file.
      AllocationLimit cap(c.limit);
      if (c.nodal)
        read_nodal_matrix(f, 5, 7);
      else
        read_edged_matrices(f, 5, 1, 7);
    });
  }
  // The size in the message is 8 bytes for each of the 2^60 layers, which is 2^63. At 32 bytes a
  // record the list itself would need 2^65 bytes, more than 64 bits can count.
  const uint64_t huge = uint64_t{1} << 60;
  expect_fatal_cases({{"edged layer list", kTwoByTwo,
                       "Memory allocation failure for edge based transisition, size[9223372036854775808]\n"}},
                     [&](FILE* f) { read_edged_matrices(f, 2, huge, 0); });
  // Ids whose row end B + M + 1 would wrap around.
  const std::string overflow =
      "error: [STATUS_BEGIN][9223372036854775807] with [2] compartments is too large for the rate tables\n";
  // 2^63 - 1 + 2 + 1 is past the signed 64-bit range although an unsigned number could hold it, so
  // ids are refused well before 2^64. The message has no allocation failure ahead of it.
  expect_fatal_cases({{"nodal", kTwoByTwo, overflow}}, [](FILE* f) { read_nodal_matrix(f, 2, INT64_MAX); });
  expect_fatal_cases({{"edged", kTwoByTwo, overflow}},
                     [](FILE* f) { read_edged_matrices(f, 2, 1, INT64_MAX); });
  // Here the count is the large one: 1 + (2^64 - 1) + 1 wraps around to 1, so a plain sum would
  // look small and pass.
  expect_fatal_cases({{"count wraps", kTwoByTwo,
                       "error: [STATUS_BEGIN][1] with [18446744073709551615] compartments is too large for the "
                       "rate tables\n"}},
                     [](FILE* f) { read_nodal_matrix(f, UINT64_MAX, 1); });
}

// Only the model's own compartments take memory: a first id of 2^60 reads
// like 0, and its rows are addressed by id.
TEST(ParaRateTables, HugeFirstIdTakesNoMemoryForTheIdsBelowIt) {
  // A table with a slot for every id below 2^60 could not be allocated, so this read succeeds only
  // if the rows start at B.
  const uint64_t B = uint64_t{1} << 60;
  TempFile f(kTwoByTwo);
  RateMatrix nodal;
  std::vector<RateMatrix> edged;
  // Both readers work on the same open file, one after the other, each on its own section. The
  // echo is captured only to keep it out of the test output.
  capture_stdout([&] {
    nodal = read_nodal_matrix(f.file(), 2, B);
    edged = read_edged_matrices(f.file(), 2, 1, B);
  });
  // The range is checked first because the lines below index by id, and with another first row
  // they would reach outside the table.
  ASSERT_EQ(nodal.row_begin(), B);
  ASSERT_EQ(nodal.row_end(), B + 2);
  EXPECT_EQ(nodal[B][B + 1], 1.0);
  EXPECT_EQ(nodal[B + 1][B], 1.0);
  EXPECT_EQ(nodal[B + 1][B + 2], 1.0);  // the row total
  ASSERT_EQ(edged.size(), 1u);
  // The same addressing holds for the layers: column B + 1 is the rate and column B + 2 the total
  // of the row, 0 + 1 = 1.
  EXPECT_EQ(edged[0][B][B + 1], 1.0);
  EXPECT_EQ(edged[0][B][B + 2], 1.0);
}

}  // namespace
