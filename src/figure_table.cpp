/*
 * Walks figure_table in order for each text it makes, so the CSV header, its rows and the
 * --figures listing agree on the columns.
 */
#include "figure_table.h"

#include <charconv>
#include <cstring>

namespace blobule {

// The pointer is into the constant table: it stays valid for the whole run and is not to be freed.
const figure_entry* figure_named(const char* name) {
    for (const figure_entry& e : figure_table)
        if (std::strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

std::string figures_header() {
    std::string text;
    for (const figure_entry& e : figure_table)
        text.append(text.empty() ? "" : ",").append(e.name);
    return text + "\n";
}

size_t figures_row(const frame_stats* s, char* text) {
    char* at = text;
    for (const figure_entry& e : figure_table) {
        if (at != text)
            *at++ = ',';
        // 20 characters hold any int64_t, the separator or the newline the 21st.
        at = std::to_chars(at, at + 20, figure_value(s, &e)).ptr;
    }
    *at++ = '\n';
    // No terminating zero is written, so this length alone marks the row's end.
    return static_cast<size_t>(at - text);
}

std::string figures_listing() {
    std::string text;
    for (const figure_entry& e : figure_table)
        text.append(e.name).append("\t").append(e.meaning).append("\n");
    return text;
}

}  // namespace blobule
