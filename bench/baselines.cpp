// Baseline loops that bound the benchmark: raw read, line splitting, reflection-row parsing, row formatting and writing.
//
//   baselines read   FILE         read() the whole file into a 4 MiB buffer
//   baselines lines  FILE         read + memchr line splitting, count lines
//   baselines parse  FILE         lines + std::from_chars of the nine numbers of every reflection row
//   baselines write  FILE NROWS   format NROWS reflection rows with std::to_chars into one buffer, write it
//   baselines settings DIR N_CORR [MIN_COMMON [SEED]]
//                                 correlate each crystal of DIR (offsets.i64, ids.i32, values.f64, as
//                                 bench_ambiguity.py writes them) with its partners in every setting by
//                                 a merge walk of id-sorted lists; count = correlations kept
//
// Each prints one line "seconds=S bytes=B count=N [checksum=C]"; bytes are input bytes, or output bytes for write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/partner_choice.h"

namespace brindle::bench {
namespace {

// Command-line timing program: main picks one run function by the first argument, and that
// function checks its arguments, loads or opens what it needs, starts the clock, does the work,
// stops the clock and prints the result. Line splitting and parsing share for_each_line, which
// hands out views into one reused buffer, while raw reading has its own loop. Writing and
// correlating prepare their data before the clock starts, so generating rows, loading arrays and
// sorting are not timed. Status 0 means success, 1 a failed file operation and 2 a bad command
// line or number.
constexpr std::size_t kBufferSize = std::size_t{4} << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns one file descriptor.
class Fd {
public:
    // Takes ownership of the result of open() as it is, a negative one included; callers test ok()
    // before they use get().
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same descriptor twice, and by the second close its number could
    // belong to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads errno, so it must run while the value set by the failed call is still in place. The
// returned 1 becomes the exit status.
int fail(const char* what, const char* path) {
    std::fprintf(stderr, "baselines: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

// read() that retries on EINTR; returns bytes read, 0 at end of file, -1 on error.
ssize_t read_some(int fd, char* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, dst, n);
        // A short read is passed on as it is, so callers loop until they get 0.
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Loops because write() may accept fewer bytes than asked. Empty data succeeds without a system
// call.
bool write_all(int fd, std::span<const char> data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Drops what was accepted: if 10 of 25 bytes went out, the next call offers the remaining
        // 15.
        data = data.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

// Calls on_line for every line of the file (without its line feed), reading 4 MiB at a time.
// A partial line at the end of the buffer is moved to the front before the next read.
template <class OnLine>
bool for_each_line(int fd, std::uint64_t& bytes, OnLine&& on_line) {
    // The views given to on_line point into this buffer, which is later overwritten or
    // reallocated, so a callback must copy whatever it wants to keep. The allocation falls within
    // the callers' timed part.
    std::vector<char> buf(kBufferSize);
    std::size_t kept = 0;
    for (;;) {
        // Without the growth, a full buffer would ask read() for zero bytes, and the 0 it returns
        // would be taken for the end of the file, ending the loop in the middle of a long line.
        if (kept == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
        const ssize_t got = read_some(fd, buf.data() + kept, buf.size() - kept);
        if (got < 0) return false;
        if (got == 0) {
            // The last line may lack its line feed. A file that ends in a line feed has kept == 0
            // here and yields no extra empty line.
            if (kept > 0) on_line(std::string_view(buf.data(), kept));
            return true;
        }
        // Added to the caller's counter, which must therefore start at zero.
        bytes += static_cast<std::uint64_t>(got);
        const char* pos = buf.data();
        const char* const end = buf.data() + kept + static_cast<std::size_t>(got);
        // Starts at the front of the buffer, so a carried-over partial line is joined with its new
        // bytes. With "ab\ncd" in the buffer, on_line gets "ab", and "cd" stays with kept = 2.
        while (const void* nl = std::memchr(pos, '\n', static_cast<std::size_t>(end - pos))) {
            const char* const line_end = static_cast<const char*>(nl);
            on_line(std::string_view(pos, static_cast<std::size_t>(line_end - pos)));
            pos = line_end + 1;
        }
        kept = static_cast<std::size_t>(end - pos);
        // memmove rather than memcpy, because source and target overlap when the partial line is
        // longer than the part before it.
        std::memmove(buf.data(), pos, kept);
    }
}

int run_read(const char* path) {
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return fail("cannot open", path);
    // Allocated and zero-filled before the clock starts, so its cost stays out of the raw read
    // time.
    std::vector<char> buf(kBufferSize);
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    for (;;) {
        const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
        if (got < 0) return fail("cannot read", path);
        if (got == 0) break;
        bytes += static_cast<std::uint64_t>(got);
    }
    const double elapsed = seconds_since(start);
    // There are no lines or rows to count here, so count repeats the bytes.
    std::printf("seconds=%.6f bytes=%llu count=%llu\n", elapsed, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(bytes));
    return 0;
}

int run_lines(const char* path) {
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return fail("cannot open", path);
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t chars = 0;
    const auto start = Clock::now();
    const bool ok = for_each_line(fd.get(), bytes, [&](std::string_view line) {
        ++lines;
        // Line feeds are left out of the sum: "ab\ncde\n" gives bytes=7, count=2 and checksum=5.
        chars += line.size();
    });
    const double elapsed = seconds_since(start);
    if (!ok) return fail("cannot read", path);
    std::printf("seconds=%.6f bytes=%llu count=%llu checksum=%llu\n", elapsed,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(chars));
    return 0;
}

int run_parse(const char* path) {
    constexpr std::string_view kListStart = "Reflections measured after indexing";
    constexpr std::string_view kListEnd = "End of reflections";
    // State carried from line to line: the start marker leads to header, the next line to inside,
    // and the end marker back to outside, so a file may hold many lists.
    enum class List { outside, header, inside };

    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return fail("cannot open", path);
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;
    double checksum = 0.0;
    List list = List::outside;
    const auto start = Clock::now();
    const bool ok = for_each_line(fd.get(), bytes, [&](std::string_view line) {
        switch (list) {
            case List::outside:
                if (line.starts_with(kListStart)) list = List::header;
                return;
            case List::header:  // column header row
                // The line after the start marker is skipped whatever it contains.
                list = List::inside;
                return;
            case List::inside:
                break;
        }
        // Tested before the numbers are read, so the end marker is not counted as a row.
        if (line.starts_with(kListEnd)) {
            list = List::outside;
            return;
        }
        const char* p = line.data();
        const char* const end = p + line.size();
        float sum = 0.0f;
        // std::from_chars does not skip leading blanks, so they are stepped over before each
        // field. Text after the ninth number, such as a panel name, is not looked at.
        for (int field = 0; field < 9; ++field) {
            while (p < end && *p == ' ') ++p;
            float value = 0.0f;
            // Where no number starts, ptr comes back equal to p and value stays 0, so the
            // remaining fields add nothing and the row still counts.
            p = std::from_chars(p, end, value).ptr;
            sum += value;
        }
        checksum += sum;
        ++rows;
    });
    const double elapsed = seconds_since(start);
    if (!ok) return fail("cannot read", path);
    std::printf("seconds=%.6f bytes=%llu count=%llu checksum=%.6g\n", elapsed,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(rows), checksum);
    return 0;
}

// Appends value in fixed notation with `decimals` decimals, right-aligned in `width` characters.
char* put_fixed(char* out, float value, int width, int decimals) {
    // The largest finite float has 39 digits before the point; with a sign, the point and the two
    // decimals used at most here, that is 43 characters.
    std::array<char, 64> tmp;
    const auto res =
        std::to_chars(tmp.data(), tmp.data() + tmp.size(), static_cast<double>(value), std::chars_format::fixed,
                      decimals);
    const auto len = static_cast<int>(res.ptr - tmp.data());
    // Pads on the left: 12.5 with width 10 and 2 decimals becomes five blanks and "12.50". A
    // longer number is written in full, so the caller's buffer needs room beyond the nominal
    // width.
    for (int i = len; i < width; ++i) *out++ = ' ';
    std::memcpy(out, tmp.data(), static_cast<std::size_t>(len));
    return out + len;
}

// Integer counterpart of put_fixed: -7 in width 4 gives two blanks and "-7". The longest 32-bit
// int takes 11 characters, within tmp. Returns the new end of the output.
char* put_int(char* out, int value, int width) {
    std::array<char, 16> tmp;
    const auto res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), value);
    const auto len = static_cast<int>(res.ptr - tmp.data());
    for (int i = len; i < width; ++i) *out++ = ' ';
    std::memcpy(out, tmp.data(), static_cast<std::size_t>(len));
    return out + len;
}

// Deterministic source of test values (splitmix64).
class Random {
public:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    float uniform(float lo, float hi) {
        // The top 53 bits scaled by 2^-53 give a double in [0, 1). Rounding it to float can give
        // 1, so hi itself is a possible result.
        return lo + (hi - lo) * static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53);
    }
    // Both ends are included and lo must not exceed hi: integer(-30, 30) takes the remainder by
    // 61, 0 to 60, and shifts it to -30 to 30.
    int integer(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }

private:
    // The fixed start value makes every run with the same row count produce the same rows.
    std::uint64_t state_ = 0x5eed;
};

// Observation columns of the kind the writer reads, filled before the clock starts.
struct Rows {
    std::vector<std::int16_t> hkl, panel;
    std::vector<float> intensity, sigma, peak, background, fs, ss;

    explicit Rows(std::size_t n) : hkl(3 * n), panel(n), intensity(n), sigma(n), peak(n), background(n), fs(n), ss(n) {
        Random rng;
        // Ten draws per row in a fixed order, so a smaller n yields the first rows of a larger
        // one. Adding or reordering draws changes the generated data.
        for (std::size_t i = 0; i < n; ++i) {
            hkl[3 * i] = static_cast<std::int16_t>(rng.integer(-30, 30));
            hkl[3 * i + 1] = static_cast<std::int16_t>(rng.integer(-45, 45));
            hkl[3 * i + 2] = static_cast<std::int16_t>(rng.integer(-60, 60));
            sigma[i] = rng.uniform(8.0f, 400.0f);
            // Scaled by the sigma just drawn, so sigma must be filled first.
            intensity[i] = rng.uniform(-2.0f, 6.0f) * sigma[i];
            background[i] = rng.uniform(-5.0f, 160.0f);
            peak[i] = static_cast<float>(rng.integer(0, 2000));
            // The range must match the 64 names that run_write builds, since the panel value
            // indexes them unchecked.
            const int p = rng.integer(0, 63);
            panel[i] = static_cast<std::int16_t>(p);
            // Places the panel on a grid: p = 37 gives 2 * 388 + 194 = 970 here and (5 / 2) * 185
            // = 370 for ss.
            fs[i] = static_cast<float>((p / 16) * 388 + (p % 2) * 194) + rng.uniform(0.0f, 193.0f);
            ss[i] = static_cast<float>(((p % 16) / 2) * 185) + rng.uniform(0.0f, 184.0f);
        }
    }
};

int run_write(const char* path, const char* count_text) {
    std::size_t n = 0;
    const std::string_view count(count_text);
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), n);
    // The second test rejects trailing text such as "12x". This returns before the output file is
    // opened, so a bad count does not truncate an existing file.
    if (parsed.ec != std::errc() || parsed.ptr != count.data() + count.size()) {
        std::fprintf(stderr, "baselines: bad row count '%s'\n", count_text);
        return 2;
    }
    std::vector<std::string> names;
    // Name q*16 + a belongs to panel number q*16 + a: index 37 is "q2a5".
    for (int q = 0; q < 4; ++q)
        for (int a = 0; a < 16; ++a) names.push_back("q" + std::to_string(q) + "a" + std::to_string(a));
    const Rows rows(n);

    const Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return fail("cannot create", path);
    // Widest row: 3 x 5 + 4 x 11 + 7 + 7 + name + line feed, with room for values wider than their fields.
    constexpr std::size_t kRowCapacity = 160;
    // The formatting below does not check for space and relies on this size. Rows generates values
    // that fit their fields, which makes a line at most 79 bytes.
    std::vector<char> out(n * kRowCapacity);
    const auto start = Clock::now();
    char* p = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            p = put_int(p, rows.hkl[3 * i + static_cast<std::size_t>(j)], 4);
            *p++ = ' ';
        }
        p = put_fixed(p, rows.intensity[i], 10, 2);
        *p++ = ' ';
        p = put_fixed(p, rows.sigma[i], 10, 2);
        *p++ = ' ';
        p = put_fixed(p, rows.peak[i], 10, 2);
        *p++ = ' ';
        p = put_fixed(p, rows.background[i], 10, 2);
        // No separator is written before this field; the gap comes from its padding, as generated
        // fs values take at most 6 of the 7 characters.
        p = put_fixed(p, rows.fs[i], 7, 1);
        *p++ = ' ';
        p = put_fixed(p, rows.ss[i], 6, 1);
        *p++ = ' ';
        const std::string& name = names[static_cast<std::size_t>(rows.panel[i])];
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '\n';
    }
    const auto size = static_cast<std::size_t>(p - out.data());
    const bool ok = write_all(fd.get(), std::span<const char>(out.data(), size));
    // Covers formatting and handing the bytes to write(); nothing here waits for them to reach the
    // disk.
    const double elapsed = seconds_since(start);
    if (!ok) return fail("cannot write", path);
    std::printf("seconds=%.6f bytes=%zu count=%zu\n", elapsed, size, n);
    return 0;
}

// The whole of a binary file, as elements of T.
template <class T>
bool read_array(const std::string& path, std::vector<T>& out) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    std::vector<char> bytes;
    std::vector<char> buf(kBufferSize);
    for (;;) {
        const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
        if (got < 0) return false;
        if (got == 0) break;
        bytes.insert(bytes.end(), buf.data(), buf.data() + got);
    }
    // Bytes left over after the last whole element are dropped: 20 bytes read as 8-byte elements
    // give 2. Elements are taken in the machine's own byte order.
    out.resize(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return true;
}

// Accepts the text only if all of it is an unsigned decimal number, so "", "-1" and "5x" fail.
bool parse_number(const char* text, std::uint64_t& out) {
    const std::string_view view(text);
    const auto parsed = std::from_chars(view.data(), view.data() + view.size(), out);
    return parsed.ec == std::errc() && parsed.ptr == view.data() + view.size();
}

// The plain way: every crystal's list in every setting sorted by id beforehand; then, timed, for
// each crystal and partner (chosen as brindle_native chooses them) and each setting, a merge walk
// of the two lists that sums n, x, y, xx, yy and xy of the common reflections, and the Pearson
// correlation from those sums; kept when at least MIN_COMMON are common.
int run_settings(const char* dir, const char* n_corr_text, const char* min_common_text, const char* seed_text) {
    std::uint64_t n_corr = 0, min_common = 4, seed = 0;
    // A null text means that the argument was not given, and the default set above stays.
    if (!parse_number(n_corr_text, n_corr) || (min_common_text && !parse_number(min_common_text, min_common)) ||
        (seed_text && !parse_number(seed_text, seed))) {
        std::fprintf(stderr, "baselines: bad number\n");
        return 2;
    }
    const std::string base(dir);
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> ids;
    std::vector<double> values;
    if (!read_array(base + "/offsets.i64", offsets) || !read_array(base + "/ids.i32", ids) ||
        !read_array(base + "/values.f64", values))
        return fail("cannot read", dir);
    // offsets has one entry more than there are crystals. ids holds one block of m ids per
    // setting, so 30 ids with 10 values mean 3 settings; without values, 1 avoids a division by
    // zero.
    const std::size_t n = offsets.size() - 1, m = values.size(), n_settings = m == 0 ? 1 : ids.size() / m;

    using Entry = std::pair<std::int32_t, double>;
    // Crystal i in setting s is at i * n_settings + s; with 3 settings, crystal 2 in setting 1 is
    // list 7.
    std::vector<std::vector<Entry>> lists(n * n_settings);  // crystal-major
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t s = 0; s < n_settings; ++s) {
            auto& list = lists[i * n_settings + s];
            // A setting changes the ids and not the values: row r takes its id from block s and
            // its value from the single values array.
            for (auto r = static_cast<std::size_t>(offsets[i]); r < static_cast<std::size_t>(offsets[i + 1]); ++r)
                list.emplace_back(ids[s * m + r], values[r]);
            // The merge walk depends on ascending ids; pairs compare by id first, then by value.
            std::sort(list.begin(), list.end());
        }

    struct Kept {
        std::int32_t partner;
        std::int32_t setting;
        double cc;
    };
    std::vector<std::vector<Kept>> kept(n);
    // Declared outside the loop so that one buffer and one partner list serve all crystals.
    std::vector<std::uint8_t> taken(n, 0);
    std::vector<std::int32_t> partners;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        settings::choose_partners(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(i), n_corr, seed, taken,
                                  partners);
        for (const std::int32_t j : partners) {
            // The partner stays in setting 0 while crystal i goes through every setting.
            const auto& theirs = lists[static_cast<std::size_t>(j) * n_settings];  // j as indexed
            for (std::size_t s = 0; s < n_settings; ++s) {
                const auto& mine = lists[i * n_settings + s];
                std::size_t a = 0, b = 0, count = 0;
                double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
                // The side with the smaller id advances; equal ids are added to the sums and both
                // sides advance. Ids 1, 3, 5 against 3, 4, 5 give count = 2, in at most as many
                // steps as both lists have entries.
                while (a < mine.size() && b < theirs.size()) {
                    if (mine[a].first < theirs[b].first) {
                        ++a;
                    } else if (theirs[b].first < mine[a].first) {
                        ++b;
                    } else {
                        const double x = mine[a].second, y = theirs[b].second;
                        ++count;
                        sx += x;
                        sy += y;
                        sxx += x * x;
                        syy += y * y;
                        sxy += x * y;
                        ++a;
                        ++b;
                    }
                }
                if (count < min_common) continue;
                const double c = static_cast<double>(count);
                // Sums of squared deviations without a second pass: x = 1, 2, 3 gives 14 - 36 / 3
                // = 2, y = 2, 4, 6 gives 56 - 144 / 3 = 8, and with sxy = 28 the correlation is
                // (28 - 24) / sqrt(16) = 1.
                const double vx = sxx - sx * sx / c, vy = syy - sy * sy / c;
                // Constant values leave a spread of zero, or slightly below it after rounding, and
                // get 0. With MIN_COMMON 0 and no common ids, 0 / 0 makes vx NaN, the comparison
                // fails and the result is 0 too.
                const double cc = vx > 0 && vy > 0 ? (sxy - sx * sy / c) / std::sqrt(vx * vy) : 0.0;
                kept[i].push_back({j, static_cast<std::int32_t>(s), cc});
            }
        }
    }
    const double elapsed = seconds_since(start);
    std::uint64_t count = 0;
    double checksum = 0.0;
    // Summed after the clock has stopped, in crystal, partner and setting order.
    for (const auto& list : kept)
        for (const auto& k : list) {
            ++count;
            checksum += k.cc;
        }
    // bytes covers the values array alone, not the ids or offsets.
    std::printf("seconds=%.6f bytes=%zu count=%llu checksum=%.9g\n", elapsed, m * sizeof(double),
                static_cast<unsigned long long>(count), checksum);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: baselines {read|lines|parse} FILE | baselines write FILE NROWS | "
                 "baselines settings DIR N_CORR [MIN_COMMON [SEED]]\n");
    return 2;
}

}  // namespace
}  // namespace brindle::bench

int main(int argc, char** argv) {
    using namespace brindle::bench;
    // The command and its first operand must exist before argv[1] and argv[2] are used below.
    if (argc < 3) return usage();
    const std::string_view command(argv[1]);
    if (command == "read" && argc == 3) return run_read(argv[2]);
    if (command == "lines" && argc == 3) return run_lines(argv[2]);
    if (command == "parse" && argc == 3) return run_parse(argv[2]);
    if (command == "write" && argc == 4) return run_write(argv[2], argv[3]);
    // MIN_COMMON and SEED are positional, so a seed can be given only together with MIN_COMMON.
    if (command == "settings" && argc >= 4 && argc <= 6)
        return run_settings(argv[2], argv[3], argc > 4 ? argv[4] : nullptr, argc > 5 ? argv[5] : nullptr);
    return usage();
}
