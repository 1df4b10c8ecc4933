/*
 * Looks a line up by colour and text, renders it on a miss and marks it drawn; the sweep reads and
 * clears those marks to choose which textures to destroy.
 */
#include "text_cache.h"

namespace blobule {

void text_cache_init(text_cache* c, SDL_Renderer* renderer, TTF_Font* font) {
    c->renderer = renderer;
    c->font = font;
    c->lines.clear();
    c->rendered_nb = 0;
    c->kept = true;
}

// Call it before the renderer is destroyed, which frees its textures too.
void text_cache_free(text_cache* c) {
    for (auto& [key, line] : c->lines)
        SDL_DestroyTexture(line.texture);
    c->lines.clear();
}

const text_line* text_cache_line(text_cache* c, const std::string& text, SDL_Color colour) {
    // The colour takes exactly four bytes, so no two pairs of colour and text share a key.
    std::string key(4, '\0');
    key[0] = static_cast<char>(colour.r);
    key[1] = static_cast<char>(colour.g);
    key[2] = static_cast<char>(colour.b);
    key[3] = static_cast<char>(colour.a);
    key += text;
    if (const auto found = c->lines.find(key); found != c->lines.end()) {
        found->second.drawn = true;
        return &found->second;
    }
    SDL_Surface* surface = TTF_RenderUTF8_Blended(c->font, text.c_str(), colour);
    if (surface == nullptr)
        return nullptr;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(c->renderer, surface);
    const text_line line{texture, surface->w, surface->h, true};
    SDL_FreeSurface(surface);
    if (texture == nullptr)
        return nullptr;
    c->rendered_nb++;
    // Rehashing moves no element, so the pointer holds until a sweep or free drops the line.
    return &c->lines.emplace(std::move(key), line).first->second;
}

void text_cache_sweep(text_cache* c) {
    for (auto it = c->lines.begin(); it != c->lines.end();) {
        if (it->second.drawn && c->kept) {
            // Drawn once, a line survives this sweep and goes at the next.
            it->second.drawn = false;
            ++it;
        } else {
            SDL_DestroyTexture(it->second.texture);
            it = c->lines.erase(it);
        }
    }
}

}  // namespace blobule
