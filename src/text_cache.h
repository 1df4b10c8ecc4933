// The lines of text the explorer's window draws, each rendered once into a texture and kept
// while it is drawn again: a panel whose figures stand still costs no rendering of its text, and
// one whose figures change renders only the lines that changed. A line not drawn since the
// previous sweep is let go at the next, so the cache holds about one window's lines.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <string>
#include <unordered_map>

namespace blobule {

struct text_line {
    SDL_Texture* texture;
    int w, h;
    bool drawn;  // since the last sweep
};

struct text_cache {
    SDL_Renderer* renderer;
    TTF_Font* font;
    std::unordered_map<std::string, text_line> lines;  // by colour and text
    int64_t rendered_nb;                               // lines rendered, for the tests
    // False: every sweep lets every line go, so that each drawing renders all its text again, as
    // a window without the cache would; for the benchmark and the tests to compare with.
    bool kept;
};

void text_cache_init(text_cache* c, SDL_Renderer* renderer, TTF_Font* font);
void text_cache_free(text_cache* c);
// The line text in colour, rendered now unless it was already; null when it cannot be.
const text_line* text_cache_line(text_cache* c, const std::string& text, SDL_Color colour);
// After a drawing of the window: the lines it did not draw are let go.
void text_cache_sweep(text_cache* c);

}  // namespace blobule
