/*
 * Keeps the figures of the latest frames in a ring and turns them into text, a frame rate and the
 * points of a graph. Rows go in at rows_nb modulo figures_kept and come back oldest first through
 * kept_row, on which the extremes, the span and the graph rest. The text side holds no state:
 * overlay_line builds its line from figure_table, and text_wrap cuts such a line at the double
 * spaces put between its fields. Nothing here locks, so no thread may add a row while another
 * reads.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>

namespace blobule {

namespace {

int64_t kept_nb(const figures* f) {
    return std::min<int64_t>(f->rows_nb, figures_kept);
}

// The i-th kept row, the oldest first.
const frame_stats* kept_row(const figures* f, int64_t i) {
    // With 600 rows added, 512 are kept: i = 0 gives row 88, the oldest not yet overwritten, and i
    // = 511 gives row 599, at place 87 of the ring. i must be below kept_nb.
    return &f->rows[(f->rows_nb - kept_nb(f) + i) % figures_kept];
}

}  // namespace

void figures_clear(figures* f) {
    // The count alone empties the ring: readers take their bounds from rows_nb, so the old rows
    // left behind are not reached.
    f->rows_nb = 0;
}

void figures_add(figures* f, const frame_stats* s, int64_t shown_ns) {
    f->rows[f->rows_nb % figures_kept] = *s;
    f->shown_ns[f->rows_nb % figures_kept] = shown_ns;
    f->rows_nb++;
}

const frame_stats* figures_last(const figures* f) {
    return f->rows_nb == 0 ? nullptr : &f->rows[(f->rows_nb - 1) % figures_kept];
}

double figures_rate(const figures* f, int64_t now_ns) {
    constexpr int64_t second_ns = 1'000'000'000;
    const int64_t last = f->rows_nb - 1;
    int64_t first = last;
    // Steps back while the row before was shown within the last second, and stops at the oldest
    // kept, whose predecessor's place now holds a newer row.
    while (first > f->rows_nb - kept_nb(f) &&
           now_ns - f->shown_ns[(first - 1) % figures_kept] <= second_ns)
        first--;
    // A frame a second or slower leaves one frame in the last second: the two last frames say.
    if (last - first < 1 && f->rows_nb >= 2)
        first = last - 1;
    if (last - first < 1)
        return 0.0;
    const int64_t span_ns = f->shown_ns[last % figures_kept] - f->shown_ns[first % figures_kept];
    // Intervals are counted, not frames: 31 frames spread over 500 ms make 30 intervals, so 60 a
    // second. Equal times give 0 rather than a division by zero.
    return span_ns <= 0 ? 0.0 : static_cast<double>(last - first) * second_ns / span_ns;
}

std::string overlay_line(const frame_stats* s, int32_t cells_nb, double rate, double target_rate,
                         bool paused, bool events_known) {
    std::string line;
    for (const figure_entry& e : figure_table) {
        if (e.overlay == nullptr || (e.from_events && !events_known))
            continue;
        // text_wrap breaks at double spaces first, so a joined figure stays on the line of the one
        // before it wherever the two fit together.
        if (!line.empty())
            line += e.overlay_joined ? " " : "  ";
        line.append(e.overlay).append(" ").append(std::to_string(figure_value(s, &e)));
        if (e.overlay_of_cells)
            line.append("/").append(std::to_string(cells_nb));
    }
    char speed[80];
    // The two leading spaces make the speed a field of its own for text_wrap; a text longer than
    // the buffer is cut, not written past it.
    std::snprintf(speed, sizeof speed, "  %.1f/%.4g fps%s", rate, target_rate,
                  paused ? "  PAUSED" : "");
    return line + speed;
}

namespace {

// Parts of text between separators; empty parts, of separators side by side, are dropped.
std::vector<std::string> text_split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        const std::string part = text.substr(from, at == std::string::npos ? at : at - from);
        if (!part.empty())
            parts.push_back(part);
        if (at == std::string::npos)
            return parts;
        // The separator must not be empty, or from would stand still and the loop would not end.
        from = at + separator.size();
    }
}

// The parts, joined by separator into lines of at most columns; a part too long for a line is
// cut further by cut.
template <typename cut_t>
void parts_fill(const std::vector<std::string>& parts, const std::string& separator, size_t columns,
                std::vector<std::string>* lines, cut_t cut) {
    std::string line;
    for (const std::string& part : parts) {
        // The separator counts towards the width: two parts of 4 characters joined by two spaces
        // just fit 10 columns.
        if (!line.empty() && line.size() + separator.size() + part.size() <= columns) {
            line += separator + part;
            continue;
        }
        if (!line.empty())
            lines->push_back(line);
        line.clear();
        if (part.size() <= columns) {
            line = part;
            continue;
        }
        // Only a part longer than columns gets here, and both cutters return at least one piece
        // for it, which back() needs. The last piece stays open as the current line, so that the
        // next part may still join it.
        std::vector<std::string> pieces = cut(part);
        line = pieces.back();
        pieces.pop_back();
        lines->insert(lines->end(), pieces.begin(), pieces.end());
    }
    if (!line.empty())
        lines->push_back(line);
}

}  // namespace

std::vector<std::string> text_wrap(const std::string& text, int32_t columns) {
    // At least 1, so that each cut takes a byte or more and the loop over a word ends.
    const size_t width = static_cast<size_t>(std::max(columns, 1));
    auto within_word = [width](const std::string& word) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < word.size();) {
            // Widths are counted in bytes. With a width of 4, a word of three ASCII letters and a
            // two-byte character is first cut at 4, inside that character, then moved back to 3,
            // leaving the character whole for the next piece.
            size_t n = std::min(width, word.size() - at);
            // Never within a character of several bytes, which the font would not draw.
            while (n > 1 && at + n < word.size() &&
                   (static_cast<uint8_t>(word[at + n]) & 0xc0) == 0x80)
                n--;
            pieces.push_back(word.substr(at, n));
            at += n;
        }
        return pieces;
    };
    auto between_words = [width, &within_word](const std::string& field) {
        std::vector<std::string> pieces;
        parts_fill(text_split(field, " "), " ", width, &pieces, within_word);
        return pieces;
    };
    std::vector<std::string> lines;
    parts_fill(text_split(text, "  "), "  ", width, &lines, between_words);
    return lines;
}

int64_t figures_max(const figures* f, const figure_entry* which) {
    const int64_t n = kept_nb(f);
    int64_t most = n == 0 ? 0 : figure_value(kept_row(f, 0), which);
    for (int64_t i = 1; i < n; i++)
        most = std::max(most, figure_value(kept_row(f, i), which));
    return most;
}

int64_t figures_min(const figures* f, const figure_entry* which) {
    const int64_t n = kept_nb(f);
    // Starts from a kept row, not from 0, which would otherwise pass for the smallest value of a
    // figure that stays above it.
    int64_t least = n == 0 ? 0 : figure_value(kept_row(f, 0), which);
    for (int64_t i = 1; i < n; i++)
        least = std::min(least, figure_value(kept_row(f, i), which));
    return least;
}

int64_t figures_last_value(const figures* f, const figure_entry* which) {
    const frame_stats* last = figures_last(f);
    return last == nullptr ? 0 : figure_value(last, which);
}

// On false, first and last are left as they were.
bool figures_span(const figures* f, int64_t* first, int64_t* last) {
    if (f->rows_nb == 0)
        return false;
    *first = kept_row(f, 0)->frame;
    *last = figures_last(f)->frame;
    return true;
}

int32_t figures_graph(const figures* f, const figure_entry* which, float x, float y, float w,
                      float h, graph_point* points) {
    const int64_t least = figures_min(f, which), most = figures_max(f, which);
    // Subtracted as doubles, because the difference of two int64_t values can overflow.
    const double range = static_cast<double>(most) - static_cast<double>(least);
    const int64_t n = kept_nb(f);
    const float step = w / (figures_kept - 1);
    for (int64_t i = 0; i < n; i++) {
        const double value = static_cast<double>(figure_value(kept_row(f, i), which));
        const double share = range == 0 ? 0.5 : (value - static_cast<double>(least)) / range;
        // Places count from the right edge: with 3 rows kept they are 509, 510 and 511 of 0 to
        // 511, so the newest lies at x + w and the left stays bare. The smallest value has share 0
        // and lies at y + h, the largest at y.
        points[i] = graph_point{x + step * static_cast<float>(i + figures_kept - n),
                                y + h - static_cast<float>(share * h)};
    }
    return static_cast<int32_t>(n);
}

}  // namespace blobule
