/*
 * Formats and draws a one-line transfer status on a terminal descriptor. `update` stores the
 * latest counts and calls `draw` at most every 100 ms, or at once on completion. `draw` asks the
 * terminal for its width and has the static `format` build a line that fits it. `format` measures
 * and cuts text with `display_width` and `cut_to_width`, which walk UTF-8 characters through
 * `next_code_point` and `columns_of`. `finish` redraws if the shown counts lag the latest ones,
 * ends the line, and turns the bar off so the destructor's second call does nothing.
 */
#include "client/progress.h"

#include "extensions/shown_text.h"

#include <cstdio>
#include <vector>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zem {
namespace {

int terminal_width(int fd) {
    winsize ws{};
    // A failed ioctl or a zero column count falls back to 80 columns.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string format_duration(double seconds) {
    // Rounds to whole seconds: 3725.4 gives 3725, shown as "1:02:05"; 65 gives "1:05".
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string padded(const std::string &text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// The next character of UTF-8 text at `at` (advanced past it); an invalid
// byte is taken alone and gives -1.
long next_code_point(const std::string &text, std::size_t &at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // Length comes from the lead byte's high bits (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx); a
    // continuation byte or any other lead gives 0 and is taken as one invalid byte.
    int length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : (first >> 3) == 30 ? 4 : 0;
    // A sequence running past the end of the text is invalid too, so `at` always advances and
    // callers' loops end.
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
        ++at;
        return -1;
    }
    // Keeps the payload bits of the lead byte: for "é" (0xC3 0xA9) the mask is 0x1f, giving 0x03,
    // and the loop makes (0x03 << 6) | 0x29 = 0xE9.
    long point = length == 1 ? first : first & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        // A byte that is not 10xxxxxx breaks the sequence; only the lead byte is skipped, so the
        // next byte is read again as a possible start.
        if ((byte(at + static_cast<std::size_t>(i)) & 0xc0) != 0x80) {
            ++at;
            return -1;
        }
        point = (point << 6) | (byte(at + static_cast<std::size_t>(i)) & 0x3f);
    }
    at += static_cast<std::size_t>(length);
    return point;
}

// Columns a character takes in a terminal: 0 for combining marks, 2 for
// East Asian wide and fullwidth characters and most emoji, 1 otherwise.
int columns_of(long point) {
    struct Range {
        long first, last;
    };
    static const Range zero[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
                                 {0x064b, 0x065f}, {0x200b, 0x200f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
                                 {0xfe20, 0xfe2f}};
    static const Range wide[] = {{0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},
                                 {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},
                                 {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
                                 {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    // Zero-width ranges are checked first; a point in neither table is one column.
    for (const Range &r : zero)
        if (point >= r.first && point <= r.last) return 0;
    for (const Range &r : wide)
        if (point >= r.first && point <= r.last) return 2;
    return 1;
}

} // namespace

std::string ProgressBar::printable(const std::string &text) { return text::escaped(text); }

int ProgressBar::display_width(const std::string &text) {
    int width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const long point = next_code_point(text, at);
        // An invalid byte counts one column. No character here is wider than its byte count, so
        // the width never exceeds `text.size()`.
        width += point < 0 ? 1 : columns_of(point);
    }
    return width;
}

std::string ProgressBar::cut_to_width(const std::string &text, int width) {
    if (display_width(text) <= width) return text;
    if (width <= 0) return {};
    // The end of a path says most: "...rest/of/the/name".
    const std::string mark = width > 3 ? "..." : "";
    const int keep = width - static_cast<int>(mark.size());
    // Character starts are collected first so the cut can only fall between characters, never
    // inside a UTF-8 sequence.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        next_code_point(text, at);
    }
    int used = 0;
    std::size_t from = text.size();
    // Takes characters from the end while they fit: width 10 on "abcdefghijklmnop" keeps 7 columns
    // and gives "...jklmnop". A wide character that would overflow stops the walk, leaving the
    // line a column short.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        std::size_t at = *it;
        const long point = next_code_point(text, at);
        const int w = point < 0 ? 1 : columns_of(point);
        if (used + w > keep) break;
        used += w;
        from = *it;
    }
    return mark + text.substr(from);
}

ProgressBar::ProgressBar(std::string label, int fd)
    : label_(std::move(label)), fd_(fd), active_(::isatty(fd) == 1), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::format_bytes(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    // Stops at PiB, so larger values show as thousands of PiB; 1536 gives "1.5 KiB".
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string ProgressBar::format(const std::string &label, std::uint64_t done, std::uint64_t total,
                                double seconds, int width) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // An unknown total (0) leaves the fraction at 0, and a count past the total is held at 100%.
    const double fraction =
        total == 0 ? 0 : done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    // Every piece has a fixed width for a transfer, so that nothing moves
    // while the numbers change.
    const std::string bytes = padded(format_bytes(static_cast<double>(done)), 10);
    const std::string speed = padded(format_bytes(rate) + "/s", 12);
    std::string sizes = bytes, percent, time;
    if (total > 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
        percent = text;
        sizes += " / " + format_bytes(static_cast<double>(total)) + " " + percent;
        // Before the end this is the estimated time left (empty while the rate is 0); at the end
        // it is the elapsed time.
        time = padded(done < total ? (rate > 0 ? format_duration(static_cast<double>(total - done) / rate) + " left"
                                               : std::string())
                                   : format_duration(seconds),
                      10);
    }
    // From the fullest to the leanest; percent and rate stay to the last.
    std::vector<std::string> forms;
    if (total > 0) {
        forms = {sizes + "  " + speed + "  " + time, sizes + "  " + speed, percent + "  " + speed + "  " + time,
                 percent + "  " + speed, percent + " " + trimmed(speed)};
    } else {
        forms = {bytes + "  " + speed, trimmed(bytes) + " " + trimmed(speed)};
    }
    const int room = width - 1; // the last column stays free: no wrap
    const int name = display_width(printable(label));
    const int least_name = name < 12 ? name : 12;
    std::string numbers = forms.back();
    for (const std::string &form : forms) {
        // A form is taken when it leaves room for a space and at least 12 columns of the label, or
        // the whole label if shorter. Byte counts are used since the numbers are ASCII.
        if (static_cast<int>(form.size()) + 1 + least_name <= room) {
            numbers = form;
            break;
        }
    }
    // The label gets whatever the chosen numbers leave.
    int label_room = room - static_cast<int>(numbers.size()) - 1;
    if (label_room < 0) label_room = 0;
    // A bar when the fullest form and the whole name leave room for one.
    std::string bar;
    const int bar_room = label_room - name - 3;
    // The bar appears only with a known total, the fullest form, and at least 10 cells left after
    // the whole label and the bar's brackets and space.
    if (total > 0 && numbers == forms.front() && bar_room >= 10) {
        const int cells = bar_room > 30 ? 30 : bar_room;
        // Truncates: at 50% with 30 cells, 15 are filled.
        const int filled = static_cast<int>(fraction * cells);
        bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(cells - filled), ' ') + "] ";
        label_room -= static_cast<int>(bar.size());
    }
    std::string line;
    if (label_room > 0) {
        line = cut_to_width(printable(label), label_room);
        // Pads the label to its full room so the numbers start in the same column on every redraw.
        line += std::string(static_cast<std::size_t>(label_room - display_width(line)), ' ') + " ";
    }
    line += bar + numbers;
    // The byte count is a cheap upper bound on the width, so the width scan runs only when the
    // line may be too long.
    if (static_cast<int>(line.size()) > room && display_width(line) > room) line = cut_to_width(line, room);
    return line;
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total) {
    if (!active_) return;
    last_done_ = done;
    last_total_ = total;
    const auto now = std::chrono::steady_clock::now();
    const bool complete = total > 0 && done >= total;
    // Even a skipped redraw has already stored the counts, so `finish` can show the last ones.
    if (drawn_ && !complete && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    draw(done, total);
}

void ProgressBar::draw(std::uint64_t done, std::uint64_t total) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const int width = terminal_width(fd_);
    std::string line = format(label_, done, total, seconds, width);
    // Clear what a longer earlier line left behind.
    line = "\r" + line + "\x1b[K";
    ssize_t ignored = ::write(fd_, line.data(), line.size());
    (void)ignored;
    drawn_ = true;
    drawn_done_ = done;
    drawn_total_ = total;
}

void ProgressBar::finish() {
    if (!active_ || !drawn_) return;
    // Draws the latest counts when throttling left an older line on screen.
    if (last_done_ != drawn_done_ || last_total_ != drawn_total_) draw(last_done_, last_total_);
    ssize_t ignored = ::write(fd_, "\n", 1);
    (void)ignored;
    drawn_ = false;
    // Clearing `active_` makes later `update` and `finish` calls, including the destructor's, do
    // nothing.
    active_ = false;
}

} // namespace zem
