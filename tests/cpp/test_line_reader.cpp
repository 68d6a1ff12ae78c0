// Line reader: ranges, carriage returns, buffer sizing and growth.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lines/line_reader.h"

namespace brindle {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("brindle_lr_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

struct Got {
  std::uint64_t offset;
  std::string bytes;
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) { *os << g.offset << ":" << testing::PrintToString(g.bytes); }

std::vector<Got> read_all(LineReader& reader) {
  std::vector<Got> out;
  Line line;
  for (;;) {
    auto more = reader.next_line(line);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) return out;
    out.push_back({line.offset, std::string(line.bytes)});
  }
}

// Lines of i * step % modulo bytes (i counting from 0), every crlf_every-th ending in a carriage
// return and a line feed, the others in a line feed, to at least `size` bytes; then `tail`
// without a line feed.
std::string varied_lines(std::size_t size, int step, int modulo, int crlf_every, std::string_view tail) {
  std::string content;
  for (int i = 0; content.size() < size; ++i) {
    content.append(static_cast<std::size_t>(i * step % modulo), static_cast<char>('a' + i % 26));
    content += (i % crlf_every == 0) ? "\r\n" : "\n";
  }
  content += tail;
  return content;
}

std::vector<Got> read_range(const std::string& content, std::uint64_t start, std::uint64_t end) {
  TempFile file(content);
  auto reader = LineReader::open(file.path(), start, end);
  EXPECT_TRUE(reader.has_value());
  return read_all(*reader);
}

struct RangeCase {
  const char* name;
  std::string content;
  std::uint64_t start, end;
  std::vector<Got> expected;
};

TEST(LineReader, RangesAndLineEnds) {
  const std::vector<RangeCase> cases = {
      {"crlf then lf", "a\r\nb\n", 0, 5, {{0, "a"}, {3, "b"}}},
      {"several carriage returns", "a\r\r\n", 0, 4, {{0, "a"}}},
      {"only a carriage return", "\r\n", 0, 2, {{0, ""}}},
      {"inner carriage return stays", "a\rb\n", 0, 4, {{0, "a\rb"}}},
      {"last line without line feed", "a\nbc", 0, 4, {{0, "a"}, {2, "bc"}}},
      {"final line feed adds no line", "a\n", 0, 2, {{0, "a"}}},
      {"empty lines", "\n\nx\n", 0, 4, {{0, ""}, {1, ""}, {2, "x"}}},
      {"empty range", "a\nb\n", 2, 2, {}},
      {"reversed range", "a\nb\n", 3, 1, {}},
      {"starts inside a line", "abc\nd\n", 1, 6, {{1, "bc"}, {4, "d"}}},
      {"line crossing the end is whole", "abc\ndef\nghi\n", 0, 5, {{0, "abc"}, {4, "def"}}},
      {"line starting at end is not returned", "abc\ndef\n", 0, 4, {{0, "abc"}}},
      {"end beyond the file", "abc\nde", 0, 1000, {{0, "abc"}, {4, "de"}}},
      {"start beyond the file", "abc\n", 10, 20, {}},
      {"empty file", "", 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_range(c.content, c.start, c.end), c.expected);
  }
}

TEST(LineReader, LongLineGrowsBufferByDoubling) {
  const std::string long_line(200000, 'x');
  TempFile file(long_line + "\nnext\n");
  auto reader = LineReader::open(file.path(), 0, 1000);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->buffer_size(), 65536u);
  Line line;
  ASSERT_TRUE(reader->next_line(line).value());
  EXPECT_EQ(line.offset, 0u);
  EXPECT_EQ(line.bytes, long_line);
  EXPECT_EQ(reader->buffer_size(), 262144u);
  EXPECT_FALSE(reader->next_line(line).value());  // "next" starts past the range end
}

TEST(LineReader, InitialBufferIsRangeLengthClamped) {
  TempFile file("x\n");
  struct Case {
    std::uint64_t length, first_buffer, expected;
  };
  const std::vector<Case> cases = {{10, LineReader::max_initial_buffer, 65536},
                                   {100000, LineReader::max_initial_buffer, 100000},
                                   {5000000, LineReader::max_initial_buffer, 4194304},
                                   {5000000, 100000, 100000},
                                   {5000000, 10, 65536}};
  for (const Case& c : cases) {
    auto reader = LineReader::open(file.path(), 0, c.length, c.first_buffer);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->buffer_size(), c.expected) << c.length << " " << c.first_buffer;
  }
}

TEST(LineReader, RetargetReusesFileAndNeverShrinks) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content += "line " + std::to_string(i) + "\n";
  TempFile file(content);
  auto reader = LineReader::open(file.path());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->retarget(0, content.size()).has_value());
  const auto all = read_all(*reader);
  ASSERT_EQ(all.size(), 30000u);
  const auto big = reader->buffer_size();
  EXPECT_EQ(big, content.size());
  // Ranges in any order, each starting at a line start, give exactly the lines inside them.
  for (std::size_t first : {29990u, 5u, 12345u, 0u}) {
    ASSERT_TRUE(reader->retarget(all[first].offset, all[first + 3].offset).has_value());
    const auto got = read_all(*reader);
    EXPECT_EQ(got, std::vector<Got>(all.begin() + first, all.begin() + first + 3));
    EXPECT_EQ(reader->buffer_size(), big);
  }
}

TEST(LineReader, SmallRangesOverManyBufferFills) {
  // Lines that straddle every read boundary: a 64 KiB buffer over ~1 MB of odd-length lines.
  std::string content;
  std::vector<Got> expected;
  for (int i = 0; content.size() < 1000000; ++i) {
    std::string line(static_cast<std::size_t>(i * 7919 % 3001), static_cast<char>('a' + i % 26));
    if (i % 5 == 0) line += "\r";
    expected.push_back({content.size(), line.substr(0, line.find('\r'))});
    content += line + "\n";
  }
  std::vector<Got> first_lines;
  for (const auto& g : expected)
    if (g.offset < 5000) first_lines.push_back(g);
  EXPECT_EQ(read_range(content, 0, 5000), first_lines);
  EXPECT_EQ(read_range(content, 0, content.size()), expected);
  const auto from = expected[100].offset;
  const auto got = read_range(content, from, content.size() + 5);
  EXPECT_EQ(got, std::vector<Got>(expected.begin() + 100, expected.end()));
}

TEST(LineReader, OpenErrorsCarryTheSystemCode) {
  auto missing = LineReader::open("/nonexistent/brindle/file", 0, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A directory is refused at open with the error a read of it would give.
  auto dir = LineReader::open(std::filesystem::temp_directory_path().string(), 0, 10);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, ErrorKind::is_a_directory);
  EXPECT_EQ(dir.error().os_code, EISDIR);
  EXPECT_EQ(dir.error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

// For each range of `content`: the lines next_line reads of it, and a second reader over it for
// `check` to read another way.
template <class Check>
void against_next_line(const std::string& content, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                       Check check) {
  TempFile file(content);
  for (auto [start, end] : ranges) {
    SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
    auto lines = LineReader::open(file.path(), start, end);
    auto other = LineReader::open(file.path(), start, end);
    ASSERT_TRUE(lines && other);
    check(*other, read_all(*lines), start, end);
  }
}

// Blocks hold whole lines from a line start; split and cut at the range end, they give exactly
// the lines of next_line, for every range over lines of every length around the buffer size.
TEST(LineReader, BlocksSplitIntoTheSameLines) {
  const std::string content = varied_lines(400000, 7919, 70001, 3, "tail without line feed");
  against_next_line(content, {{0, content.size()}, {0, 100}, {0, 1000000}, {65535, 200000},
                              {content.size() - 3, content.size() + 9}},
                    [](LineReader& blocks, const std::vector<Got>& expected, std::uint64_t, std::uint64_t end) {
                      std::vector<Got> got;
                      Line block;
                      bool stop = false;
                      while (!stop) {
                        auto more = blocks.next_block(block);
                        ASSERT_TRUE(more.has_value());
                        if (!*more) break;
                        std::string_view rest = block.bytes;
                        std::uint64_t offset = block.offset;
                        while (!rest.empty()) {
                          if (offset >= end) {
                            stop = true;
                            break;
                          }
                          const auto lf = rest.find('\n');
                          std::string_view text = rest.substr(0, lf);
                          const std::size_t raw = lf == std::string_view::npos ? rest.size() : lf + 1;
                          while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
                          got.push_back({offset, std::string(text)});
                          offset += raw;
                          rest.remove_prefix(raw);
                        }
                      }
                      EXPECT_EQ(got, expected);
                    });
}

// A buffer handed from one reader to the next holds the first reader's bytes: the next reads
// only its own file; a reader that gave its buffer up makes a new one when retargeted.
TEST(LineReader, BuffersHandedOnHoldNothingOfTheirPast) {
  TempFile first(std::string(100000, 'a') + "\nfirst file's last line\n");
  TempFile second("b\nsecond\n");
  LineBufferShelf shelf;
  {
    auto reader = LineReader::open(first.path(), 0, 200000);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(read_all(*reader).size(), 2u);
    shelf.put(reader->release());
  }
  auto reader = LineReader::open(second.path());
  ASSERT_TRUE(reader.has_value());
  reader->adopt(shelf.take());
  EXPECT_GE(reader->buffer_size(), 100000u);
  ASSERT_TRUE(reader->retarget(0, 9).has_value());
  EXPECT_EQ(read_all(*reader), (std::vector<Got>{{0, "b"}, {2, "second"}}));
  EXPECT_FALSE(shelf.take().bytes);  // the one buffer was taken

  const LineBuffer given = reader->release();
  EXPECT_EQ(reader->buffer_size(), 0u);
  ASSERT_TRUE(reader->retarget(2, 9).has_value());
  EXPECT_EQ(read_all(*reader), (std::vector<Got>{{2, "second"}}));
}

// A caller that peeks at each line first and takes the view when its first `from` bytes hold no
// line feed (and it ends in no carriage return, which next_line would remove) reads exactly the
// lines of next_line: over buffer refills, range ends and a last line without a line feed.
TEST(LineReader, PeekedLinesAreTheSameLines) {
  constexpr std::size_t from = 20;
  // lines of 0 to 44 bytes: short, ending in the window and past it
  const std::string content = varied_lines(300000, 37, 45, 11, "tail without a line feed, long enough to be peeked at");
  against_next_line(
      content, {{0, content.size()}, {0, 100}, {1000, 70000}, {65500, 200000}, {content.size() - 80, content.size() + 9}},
      [](LineReader& peeking, const std::vector<Got>& expected, std::uint64_t start, std::uint64_t end) {
        std::vector<Got> got;
        std::size_t taken = 0;
        Line line;
        for (;;) {
          if (peeking.peek_line(from, line) && line.bytes.substr(0, from).find('\n') == std::string_view::npos &&
              !line.bytes.ends_with('\r')) {
            got.push_back({line.offset, std::string(line.bytes)});
            peeking.take(line);
            ++taken;
            continue;
          }
          auto more = peeking.next_line(line);
          ASSERT_TRUE(more.has_value());
          if (!*more) break;
          got.push_back({line.offset, std::string(line.bytes)});
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(peeking.peek_line(0, line)) << "a line past the range's end";
        if (end - start > 1000) {
          EXPECT_GT(taken, expected.size() / 4);
        }
      });
}

}  // namespace
}  // namespace brindle
