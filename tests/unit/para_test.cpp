// The section primitives: line syntax, white space, the line limit, section
// lookup, counting, shape tests and field scanning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "input_faults.h"
#include "network_test_helpers.h"
#include "para.h"
#include "test_support.h"

namespace {

// The over-long message of line `line` of a file opened without a name.
std::string truncated(int line) {
  // The 16384 includes the terminating zero, so at most 16383 characters of a line are kept. The
  // question mark stands in for the name of a file that has none.
  return "line truncated, exceeding max length[16384], in file[?] line[" + std::to_string(line) + "]\n";
}

// Result and text of one read_line call, with what it printed.
struct LineRead {
  // Length of the trimmed text, 0 at the end of the file, or -1 for an over-long line.
  int result;
  std::string text;
  std::string printed;
};

// The static buffer is overwritten by the next call, so the text is copied into the result and
// earlier results stay valid for comparison. The copy stops at the first zero byte, which means
// read_line has to leave a terminated string even at the end of the file.
LineRead next_line(FILE* file) {
  static char buffer[LINE_BUFFER_SIZE];
  LineRead r{};
  r.printed = capture_stdout([&] { r.result = read_line(file, buffer); });
  r.text = buffer;
  return r;
}

// Reads from the current position to the end, which shows exactly where the function under test
// left the file. The stream is at its end afterwards, so it must be repositioned before further
// reading.
std::string rest_of(FILE* file) {
  std::string text;
  // An int keeps EOF apart from the byte 0xFF, which a char could not do.
  int c;
  while ((c = getc(file)) != EOF) text.push_back(static_cast<char>(c));
  return text;
}

// --- read_line ---------------------------------------------------------------

TEST(ParaReadLine, SkipsBlankLinesAndTrimsTrailingWhiteSpace) {
  // Leading white space is dropped as well, vertical tab and form feed included, while the blank
  // inside first line stays and counts towards its length of 10. A last line without a line feed
  // is still returned before the 0 that marks the end.
  TempFile f("\n  \t\n   first line  \t\r\n\r\n\v\fsecond\nlast without line feed  ");
  LineRead a = next_line(f.file());
  EXPECT_EQ(a.result, 10);
  EXPECT_EQ(a.text, "first line");
  LineRead b = next_line(f.file());
  EXPECT_EQ(b.result, 6);
  EXPECT_EQ(b.text, "second");
  LineRead c = next_line(f.file());
  EXPECT_EQ(c.text, "last without line feed");
  LineRead end = next_line(f.file());
  EXPECT_EQ(end.result, 0);
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(a.printed + b.printed + c.printed + end.printed, "");
}

TEST(ParaReadLine, EmptyAndBlankFilesGiveEndOfFile) {
  for (const char* content : {"", "\n\n", " \t\r\n  "}) {
    TempFile f(content);
    EXPECT_EQ(next_line(f.file()).result, 0) << '"' << content << '"';
  }
}

TEST(ParaReadLine, BytesOutsideAsciiAreNeverWhiteSpace) {
  // 0xA0 and 0x85 are blanks in some 8-bit locales; here they are text.
  TempFile f("\xa0x\xa0\n\x85\n");
  // Lengths are in bytes, so the three bytes give 3. If 0x85 were taken for a blank, the second
  // line would be skipped and the next call would return 0.
  LineRead a = next_line(f.file());
  EXPECT_EQ(a.result, 3);
  EXPECT_EQ(a.text, "\xa0x\xa0");
  LineRead b = next_line(f.file());
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.text, "\x85");
}

TEST(ParaReadLine, LineOf16382CharactersIsReadWhole) {
  // This is the longest line that fits: 16382 characters, the line feed and the terminating zero
  // make 16384.
  std::string line(16382, 'a');
  TempFile f(line + "\nnext\n");
  LineRead a = next_line(f.file());
  EXPECT_EQ(a.result, 16382);
  EXPECT_EQ(a.text, line);
  EXPECT_EQ(a.printed, "");
  EXPECT_EQ(next_line(f.file()).text, "next");
}

TEST(ParaReadLine, OverLongLinesKeep16383CharactersAndTheNextLineIsWhole) {
  struct Case {
    const char* name;
    std::string line;
    std::string after;
  };
  std::string chars16383(16383, 'b');
  const Case cases[] = {
      {"16383 characters", chars16383, "\nnext line\n"},
      {"20000 characters", std::string(16000, 'c') + std::string(4000, 'd'), "\nnext line\n"},
      // Trailing blanks count towards the limit and are kept untrimmed.
      {"16382 characters and a blank", std::string(16382, 'e') + " ", "\nnext line\n"},
      {"16383 characters and a carriage return", chars16383, "\r\nnext line\n"},
  };
  for (const Case& c : cases) {
    TempFile f(c.line + c.after);
    LineRead a = next_line(f.file());
    EXPECT_EQ(a.result, -1) << c.name;
    // The 20000-character line is cut after its 16000 c and 383 d. The other lines have exactly
    // 16383 characters and come back unchanged.
    EXPECT_EQ(a.text, c.line.substr(0, 16383)) << c.name;
    EXPECT_EQ(a.printed, truncated(1)) << c.name;
    // The cut-off remainder must be discarded up to its line feed, or it would turn up here as a
    // line of its own.
    LineRead b = next_line(f.file());
    EXPECT_EQ(b.result, 9) << c.name;
    EXPECT_EQ(b.text, "next line") << c.name;
    EXPECT_EQ(b.printed, "") << c.name;
  }
}

TEST(ParaReadLine, OverLongLastLineWithoutLineFeed) {
  // Discarding the remainder has to stop at the end of the file too, since no line feed follows.
  TempFile f(std::string(17000, 'x'));
  LineRead a = next_line(f.file());
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.text.size(), 16383u);
  EXPECT_EQ(next_line(f.file()).result, 0);
}

// --- seek_section --------------------------------------------------------------

TEST(ParaSeekSection, HeadersWithBlanksAndCarriageReturnsAreFound) {
  // White space around the header is ignored, a carriage return included, and a section without a
  // body still counts as found.
  const char* files[] = {
      "[MAX_TIME]\n5\n",
      "   [MAX_TIME]   \n5\n",
      "\t[MAX_TIME]\r\n5\r\n",
      "# note\n\n[OTHER]\n1\n  [MAX_TIME]\t \r\n5\n",
      "[MAX_TIME]",  // header on the last line, no body
  };
  for (const char* content : files) {
    TempFile f(content);
    std::string printed = capture_stdout([&] { EXPECT_EQ(seek_section(f.file(), "[MAX_TIME]"), 0); });
    EXPECT_EQ(printed, "") << content;
  }
}

TEST(ParaSeekSection, StandsAtTheLineAfterTheHeader) {
  TempFile f("[A]\n1\n[MAX_TIME]\n  42 7\nrest\n");
  ASSERT_EQ(seek_section(f.file(), "[MAX_TIME]"), 0);
  // The position is the raw start of the next line, so its leading blanks are still there to be
  // read.
  EXPECT_EQ(rest_of(f.file()), "  42 7\nrest\n");
  // Every lookup starts from the beginning, whatever the position.
  ASSERT_EQ(seek_section(f.file(), "[A]"), 0);
  EXPECT_EQ(rest_of(f.file()), "1\n[MAX_TIME]\n  42 7\nrest\n");
}

TEST(ParaSeekSection, LowerCaseOrTextAfterTheBracketIsNoHeader) {
  // The comparison is case-sensitive and covers the whole trimmed line, so a trailing comment
  // hides a header just as a leading # does.
  const char* files[] = {
      "[max_time]\n5\n",   "[MAX_TIME] # time limit\n5\n", "[MAX_TIME]x\n5\n", "MAX_TIME\n5\n",
      "# [MAX_TIME]\n5\n",
  };
  for (const char* content : files) {
    TempFile f(content);
    std::string printed = capture_stdout([&] { EXPECT_EQ(seek_section(f.file(), "[MAX_TIME]"), -1); });
    EXPECT_EQ(printed, "missing section [MAX_TIME]\n") << content;
  }
}

TEST(ParaSeekSection, MissingMessageIsPrintedOnEveryLookup) {
  TempFile f("[A]\n1\n");
  // The message about a missing section is not remembered between lookups, unlike the one about
  // over-long lines in a named file.
  std::string printed = capture_stdout([&] {
    seek_section(f.file(), "[B]");
    seek_section(f.file(), "[B]");
  });
  EXPECT_EQ(printed, "missing section [B]\nmissing section [B]\n");
}

TEST(ParaSeekSection, OverLongLineBeforeTheHeaderIsReportedAndPassed) {
  // The long line is passed as one line, so the header after it is still recognised at the start
  // of its own line.
  TempFile f(std::string(20000, 'z') + "\n[A]\n1\n");
  std::string printed = capture_stdout([&] { EXPECT_EQ(seek_section(f.file(), "[A]"), 0); });
  EXPECT_EQ(printed, truncated(1));
}

TEST(ParaHasSection, TestsPresenceWithoutPrinting) {
  TempFile f(std::string(20000, 'z') + "\n  [SEED] \r\n1\n");
  // Neither the over-long line nor the absent headers may print anything, which makes has_section
  // suited to optional sections.
  std::string printed = capture_stdout([&] {
    EXPECT_TRUE(has_section(f.file(), "[SEED]"));
    EXPECT_FALSE(has_section(f.file(), "[OTHER]"));
    EXPECT_FALSE(has_section(f.file(), "[seed]"));
  });
  EXPECT_EQ(printed, "");
}

// --- count_section_lines ---------------------------------------------------------

TEST(ParaCountSectionLines, Cases) {
  struct Case {
    const char* name;
    const char* content;
    int64_t lines;
  };
  // A line starting with [ ends the section even without a closing bracket, and a # makes a
  // comment only at the start of the trimmed text. With a repeated header only the first body
  // counts, which gives 1 here and not 3.
  const Case cases[] = {
      {"plain", "[S]\n1\n2\n3\n", 3},
      {"blank lines do not end the section", "[S]\n\n1\n\n  \n2\n\n", 2},
      {"comment lines are not counted", "[S]\n# a\n1\n  # b\n2\n#\n", 2},
      {"a # after text is data", "[S]\n1 # word\n", 1},
      {"a [ line ends the section", "[S]\n1\n2\n[UNKNOWN\n3\n", 2},
      {"the next header ends it", "[S]\n1\n[T]\n2\n3\n", 1},
      {"duplicate header: first occurrence", "[S]\n1\n[T]\n[S]\n1\n2\n3\n", 1},
      {"lines before the first header are ignored", "1\n2\n[S]\n3\n", 1},
      {"empty section", "[S]\n# only a comment\n[T]\n1\n", 0},
      {"header on the last line", "[T]\n1\n[S]", 0},
      {"carriage returns", "[S]\r\n1\r\n\r\n2\r\n", 2},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    std::string printed =
        capture_stdout([&] { EXPECT_EQ(count_section_lines(f.file(), "[S]"), c.lines) << c.name; });
    EXPECT_EQ(printed, "") << c.name;
  }
}

TEST(ParaCountSectionLines, AbsentSectionPrintsAndReturnsMinusOne) {
  TempFile f("[T]\n1\n");
  // The -1 keeps an absent section apart from an empty one, which gives 0.
  std::string printed = capture_stdout([&] { EXPECT_EQ(count_section_lines(f.file(), "[S]"), -1); });
  EXPECT_EQ(printed, "missing section [S]\n");
}

TEST(ParaCountSectionLines, OverLongDataLineIsCountedAndReported) {
  TempFile f("[S]\n1\n" + std::string(16383, '5') + "\n2\n");
  std::string printed = capture_stdout([&] { EXPECT_EQ(count_section_lines(f.file(), "[S]"), 3); });
  EXPECT_EQ(printed, truncated(3));
}

// --- check_section_shape -----------------------------------------------------------

TEST(ParaCheckSectionShape, Cases) {
  struct Case {
    const char* name;
    const char* content;
    // Zero leaves the number of lines unchecked, so an expected 0 does not demand an empty
    // section.
    uint64_t lines;
    // Zero leaves the number of fields unchecked, and lines may then differ in width.
    uint64_t fields;
    int result;
    const char* printed;
  };
  const Case cases[] = {
      {"fits", "[S]\n1 2\n\n# c\n3 4\n[T]\n", 2, 2, 0, ""},
      {"untested counts", "[S]\n1\n2 3 4\n", 0, 0, 0, ""},
      {"line count only", "[S]\n1\n2 3 4\n", 2, 0, 0, ""},
      {"field count only", "[S]\n1 2\n3 4\n5 6\n", 0, 2, 0, ""},
      {"a field too many, comments not numbered", "[S]\n# c\n1 2\n# c\n3 4 5\n", 2, 2, -1,
       "section[S] line[2] column number [3] error, should be[2]\n"},
      {"first wrong line is reported", "[S]\n1\n2\n", 2, 2, -1,
       "section[S] line[1] column number [1] error, should be[2]\n"},
      {"too few lines", "[S]\n1 2\n[T]\n3 4\n", 2, 2, -1, "section[S] line number [1] error, should be[2]\n"},
      {"too many lines", "[S]\n1\n2\n3\n", 2, 1, -1, "section[S] line number [3] error, should be[2]\n"},
      {"blanks inside a line", "[S]\n  1 \t 2  \r\n", 1, 2, 0, ""},
      {"a # after text is a field", "[S]\n1 # word\n", 1, 3, 0, ""},
      {"absent, one line expected", "[T]\n1\n", 1, 2, -1,
       "missing section [S]\nsection[S] line number [0] error, should be[1]\n"},
      {"absent, nothing expected", "[T]\n1\n", 0, 0, 0, "missing section [S]\n"},
      {"duplicate header: first occurrence", "[S]\n1 2\n[S]\n1\n2\n", 1, 2, 0, ""},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    std::string printed = capture_stdout(
        [&] { EXPECT_EQ(check_section_shape(f.file(), "[S]", c.lines, c.fields), c.result) << c.name; });
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

TEST(ParaCheckSectionShape, OverLongLineEndsTheSection) {
  // Here the long line ends the count, whereas count_section_lines goes on past it. Only the 1
  // before it is seen: that falls short of three expected lines, but satisfies a check of the
  // fields alone.
  std::string content = "[S]\n1\n" + std::string(16383, '7') + "\n2\n";
  {
    TempFile f(content);
    std::string printed = capture_stdout([&] { EXPECT_EQ(check_section_shape(f.file(), "[S]", 3, 0), -1); });
    EXPECT_EQ(printed, truncated(3) + "section[S] line number [1] error, should be[3]\n");
  }
  {
    TempFile f(content);
    std::string printed = capture_stdout([&] { EXPECT_EQ(check_section_shape(f.file(), "[S]", 0, 1), 0); });
    EXPECT_EQ(printed, truncated(3));
  }
}

// --- skip_comment_lines --------------------------------------------------------------

TEST(ParaSkipCommentLines, Cases) {
  struct Case {
    const char* name;
    std::string content;
    // Only comments before the first data line count; blank lines between them are passed without
    // being counted.
    int64_t comments;
    // What must remain unread, beginning with the first data line.
    std::string rest;
  };
  const Case cases[] = {
      {"comments only", "# a\n#b\n  # c\n", 3, ""},
      {"comments only, no final line feed", "# a\n# b", 2, ""},
      {"no comments", "1 2\n# later\n", 0, "1 2\n# later\n"},
      {"comments then data", "# a\n\n # b\n1 2\n3 4\n", 2, "1 2\n3 4\n"},
      {"empty file", "", 0, ""},
      {"over-long comment counts", "#" + std::string(17000, 'c') + "\n1 2\n", 1, "1 2\n"},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    fgetc(f.file());  // any position: the count starts from the beginning
    int64_t n = 0;
    // The count leaves through n because capture_stdout returns the printed text. That text is
    // dropped here, as the over-long comment prints a message.
    capture_stdout([&] { n = skip_comment_lines(f.file()); });
    EXPECT_EQ(n, c.comments) << c.name;
    EXPECT_EQ(rest_of(f.file()), c.rest) << c.name;
  }
}

// A file opened without a name cannot tell which lines it has reported.
TEST(ParaSkipCommentLines, OverLongCommentIsReportedOnBothPasses) {
  TempFile f("#" + std::string(17000, 'c') + "\n1 2\n");
  // A single call reads the leading comments twice, once to count them and once to take up its
  // position behind them, so the same line is reported twice.
  std::string printed = capture_stdout([&] { skip_comment_lines(f.file()); });
  EXPECT_EQ(printed, truncated(1) + truncated(1));
}

// --- count_columns ----------------------------------------------------------------------

TEST(ParaCountColumns, Cases) {
  struct Case {
    const char* name;
    const char* content;
    int64_t columns;
    const char* rest;
  };
  // One call consumes one non-blank line and any blank lines before it, and 0 means that nothing
  // is left. The last literal is split because the b would otherwise be read as another digit of
  // the hex escape. The byte 0xA0 does not separate fields, so the line holds two.
  const Case cases[] = {
      {"last line without line feed", "1 2", 2, ""},
      {"blanks around and between", "   1 \t  2   \r\n3\n", 2, "3\n"},
      {"leading blank lines", "\n\n  \n1 2 3\n4\n", 3, "4\n"},
      {"one field", "x\n", 1, ""},
      {"nothing left", "\n  \n", 0, ""},
      {"empty", "", 0, ""},
      {"non-ASCII bytes are field characters",
       "a\xa0"
       "b c\n",
       2, ""},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    EXPECT_EQ(count_columns(f.file()), c.columns) << c.name;
    EXPECT_EQ(rest_of(f.file()), c.rest) << c.name;
  }
}

TEST(ParaCountColumns, CountsFromTheCurrentPosition) {
  TempFile f("# header line\n10 20 0.5\n");
  // The comment line has three fields as well. The 0 from the second call therefore shows that the
  // first one read the data line and not the comment.
  skip_comment_lines(f.file());
  EXPECT_EQ(count_columns(f.file()), 3);
  EXPECT_EQ(count_columns(f.file()), 0);
}

// --- scan_next ------------------------------------------------------------------------------

TEST(ParaScanNext, NumberWordNumber) {
  const char* text = "0.5 word 2";
  const char* cursor = text;
  double value = -1;
  EXPECT_EQ(scan_next(&cursor, "%lf ", &value), 1);
  EXPECT_EQ(value, 0.5);
  EXPECT_STREQ(cursor, "word 2");
  // Resetting the value shows that a failed conversion stores nothing. The cursor stays on the
  // word as well, so the caller can still read or report it.
  value = -1;
  EXPECT_EQ(scan_next(&cursor, "%lf ", &value), 0);
  EXPECT_EQ(value, -1);
  EXPECT_STREQ(cursor, "word 2");
}

TEST(ParaScanNext, EachValueTakesOneWholeField) {
  // The conversion takes 3 from 3abc, and the cursor then passes the leftover abc to reach the
  // next field. Otherwise the next call would start in the middle of a field.
  const char* cursor = "  3abc\t 4   5";
  double a = 0, b = 0, c = 0;
  EXPECT_EQ(scan_next(&cursor, "%lf ", &a), 1);
  EXPECT_EQ(a, 3);
  EXPECT_STREQ(cursor, "4   5");
  EXPECT_EQ(scan_next(&cursor, "%lf ", &b), 1);
  EXPECT_STREQ(cursor, "5");
  EXPECT_EQ(scan_next(&cursor, "%lf ", &c), 1);
  EXPECT_EQ(c, 5);
  EXPECT_STREQ(cursor, "");
  // A negative result means the text ran out, while 0 means a field was there but did not convert.
  EXPECT_LT(scan_next(&cursor, "%lf ", &c), 0);  // the text has ended
  EXPECT_STREQ(cursor, "");
}

TEST(ParaScanNext, SeveralConversionsMoveSeveralFields) {
  const char* cursor = "1 2 3 4";
  long long x = 0, y = 0;
  // This format has no trailing blank, yet the cursor still ends at the start of the third field.
  EXPECT_EQ(scan_next(&cursor, "%lld %lld", &x, &y), 2);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_STREQ(cursor, "3 4");
}

TEST(ParaScanNext, BlankTextEndsBeforeTheFirstConversion) {
  const char* text = "   \t ";
  const char* cursor = text;
  double value = 0;
  // The blanks are consumed even though nothing is converted, so the cursor ends at the
  // terminating zero.
  EXPECT_LT(scan_next(&cursor, "%lf ", &value), 0);
  EXPECT_STREQ(cursor, "");
}

// --- Input files ---------------------------------------------------------------

const std::string kBom = "\xEF\xBB\xBF";

TEST(ParaInputFile, ByteOrderMarkIsSkippedOnEveryRewind) {
  TempFile f(kBom + "[S]\n1\n");
  char line[LINE_BUFFER_SIZE];
  // The second lookup returns to the start of the file and meets the mark again. Were it not
  // skipped there, its bytes would precede the bracket and the header would not match.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(seek_section(f.file(), "[S]"), 0) << pass;
    EXPECT_EQ(read_line(f.file(), line), 1);
    EXPECT_STREQ(line, "1");
  }
  TempFile edges(kBom + "# comment\n1 2\n");
  EXPECT_EQ(skip_comment_lines(edges.file()), 1);
  EXPECT_EQ(count_columns(edges.file()), 2);
  // Only the whole mark is skipped: two of its bytes belong to the line.
  TempFile partial("\xEF\xBB[S]\n1\n");
  EXPECT_FALSE(has_section(partial.file(), "[S]"));
  // The failed lookup has read to the end, so the file is rewound before its first line is read.
  // Two stray bytes and the three of [S] give the length 5.
  rewind_input(partial.file());
  EXPECT_EQ(read_line(partial.file(), line), 5);
  EXPECT_STREQ(line, "\xEF\xBB[S]");
}

TEST(ParaInputFile, OpenFailuresGiveTheReason) {
  ScratchDir dir;
  const std::string fifo = dir.dir() + "/pipe";
  // Without the pipe its case would fail for another reason, so the test stops here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular =
      "reason: not a regular file; the file is read more than once, which a pipe or a device does not allow\n";
  struct Case {
    std::string path;
    std::string reason;
  };
  // The directory needs a refusal of its own, since on Linux fopen can open one for reading and
  // only the reads fail. The name of 5000 characters exceeds the system's limit for a path.
  const Case cases[] = {
      {dir.dir() + "/absent.txt", "reason: No such file or directory\n"},
      {dir.dir(), "reason: Is a directory\n"},
      {std::string(5000, 'n'), "reason: File name too long\n"},
      {"/dev/zero", not_regular},
      // A pipe without a writer is refused at once, not waited for.
      {fifo, not_regular},
  };
  for (const Case& c : cases) {
    // The caller's format and arguments make up the first line, and the reason is appended to it.
    // The fixed x shows that the path is not put in by the function itself.
    StageRun o = run_stage([&] { open_input_or_exit(c.path.c_str(), "open [%s] failed\n", "x"); });
    EXPECT_TRUE(o.fatal) << c.path;
    EXPECT_EQ(o.out, "open [x] failed\n" + c.reason) << c.path;
  }
  // The pipe was made with mkfifo and not through dir.write, so the test removes it while the
  // directory still exists.
  unlink(fifo.c_str());
}

TEST(ParaInputFile, OpensRegularFilesUnderTheirName) {
  ScratchDir dir;
  const std::string path = dir.write("in.txt", kBom + "first\n");
  InputFile f = open_input_or_exit(path.c_str(), "unused\n");
  ASSERT_TRUE(f);
  EXPECT_STREQ(input_name(f.get()), path.c_str());
  // The byte order mark is already skipped at opening, without any rewind by the caller.
  EXPECT_EQ(rest_of(f.get()), "first\n");
  // The address is kept to ask for the name after closing. A later file may be given the same
  // address, so a name that outlived its file would be attached to the wrong one.
  FILE* raw = f.get();
  f.reset();
  EXPECT_STREQ(input_name(raw), "?");
}

// Every reader of lines and fields: the byte that ends them must not be
// taken for the end of the file.
const std::vector<std::pair<const char*, std::function<void(FILE*)>>> kLineReaders = {
    {"read_line",
     [](FILE* f) {
       char line[LINE_BUFFER_SIZE];
       // Only 0 ends the loop. An over-long line gives -1, and reading goes on after it.
       while (read_line(f, line) != 0) {
       }
     }},
    {"count_section_lines", [](FILE* f) { count_section_lines(f, "[S]"); }},
    {"has_section", [](FILE* f) { has_section(f, "[ABSENT]"); }},
    {"count_columns",
     [](FILE* f) {
       while (count_columns(f) != 0) {
       }
     }},
};

TEST(ParaInputFile, NulByteEndsTheRunNamingFileAndLine) {
  TempFile f(std::string("[S]\n1\n\n# a\0b\n2\n", 15));
  for (const auto& [name, reader] : kLineReaders) {
    StageRun o = run_stage([&] {
      // The file is opened again for each reader, so every run starts at the beginning with its
      // own name and its own record of reported lines.
      InputFile input = adopt_input(fopen(f.path().c_str(), "r"), "model.txt");
      reader(input.get());
    });
    EXPECT_TRUE(o.fatal) << name;
    EXPECT_EQ(o.out, "error: file[model.txt] line[4] holds a NUL byte\n") << name;
  }
}

// Every section lookup reads the file again from its start; an over-long
// line is reported at the first reading only, with the file and the line,
// and each such line on its own.
TEST(ParaInputFile, OverLongLineIsReportedOnceNamingFileAndLine) {
  const std::string long_line(20000, 'x');
  TempFile f("[A]\n1\n# " + long_line + "\n[S]\n\nvalue\n" + long_line + "\n[T]\n2\n");
  std::string printed = capture_stdout([&] {
    InputFile input = adopt_input(fopen(f.path().c_str(), "r"), "model.txt");
    FILE* file = input.get();
    EXPECT_EQ(count_section_lines(file, "[S]"), 2);
    EXPECT_EQ(read_string_item(file, "[S]"), "value");
    EXPECT_TRUE(has_section(file, "[T]"));
    EXPECT_EQ(check_section_shape(file, "[T]", 1, 1), 0);
    EXPECT_EQ(seek_section(file, "[T]"), 0);
    // The first line is a header, so there are no leading comments to count.
    EXPECT_EQ(skip_comment_lines(file), 0);
  });
  EXPECT_EQ(printed,
            "line truncated, exceeding max length[16384], in file[model.txt] line[3]\n"
            "line truncated, exceeding max length[16384], in file[model.txt] line[7]\n"
            "[S]\t\t[value]\n");
}

TEST(ParaInputFile, ReadErrorIsNoEndOfFile) {
  for (const auto& [name, reader] : kLineReaders) {
    StageRun o = run_stage([&] {
      // A failed read and the end of the file both make the C read functions report EOF. A reader
      // that did not tell them apart would accept a file cut short as complete.
      InputFile input = adopt_input(failing_file("[S]\n1\n# c\n"), "faulty.txt");
      reader(input.get());
    });
    EXPECT_TRUE(o.fatal) << name;
    const std::string message = "error: read of file[faulty.txt] failed\nreason: Input/output error\n";
    // The length is checked first because the subtraction below is unsigned and would wrap on
    // shorter output. Only the end of the output is compared, so anything printed before the
    // message does not matter.
    ASSERT_GE(o.out.size(), message.size()) << name << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - message.size()), message) << name;
  }
}

}  // namespace
