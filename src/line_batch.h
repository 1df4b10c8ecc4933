// The explorer's curves (its graph's, the threads panel's line) drawn as SDL draws them, in one
// command a curve rather than one a segment. SDL's OpenGL renderers draw a polyline a segment at
// a time, a straight run as a rectangle and a slope as Bresenham's points, each segment a command
// of its own. The same pixels, gathered into rectangles (a run of Bresenham's points along a row
// or a column is one), draw in one command; on Mesa's software OpenGL that took about a tenth
// off the panels' time. Where SDL draws lines another way (its software renderer, a scale, a
// line method asked for by its hint), it draws them itself.
#pragma once

#include <SDL.h>

#include <vector>

namespace blobule {

struct line_batch {
    std::vector<SDL_FRect> rects;
    std::vector<SDL_FPoint> points;  // of the slopes, before they are gathered into runs
};

// As SDL_RenderDrawLinesF(r, points, count) draws, in the renderer's draw colour.
void lines_draw(SDL_Renderer* r, line_batch* b, const SDL_FPoint* points, int count);
// Whether r draws lines a segment at a time, which lines_draw gathers.
bool lines_gathered(SDL_Renderer* r);

}  // namespace blobule
