// The explorer's window: the board as its view shows it, with the figures, the graph and the
// inspected cell drawn over it by the renderer, never into the picture; and the keys and the
// mouse. Only the explorer's thread calls these.
#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "explore.h"
#include "line_batch.h"
#include "monotonic.h"
#include "text_cache.h"
#include "view.h"

namespace blobule {

namespace {

// fonts-dejavu-core, which the package depends on.
constexpr const char* font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr int font_points = 13;
constexpr double wheel_zoom = 1.25;
// A press that moves no further than this is a click; past it, a drag.
constexpr int click_slop = 3;
constexpr int64_t notice_shown_ns = 5'000'000'000;
constexpr int64_t paused_wait_ms = 500;
constexpr int64_t saves_together_ns = 50'000'000;

}  // namespace

struct explore_window {
    graphics* g;
    TTF_Font* font;
    text_cache texts;      // every line of text drawn, rendered once while it is drawn again
    line_batch lines;      // a curve's rectangles and points, drawn together
    SDL_Surface* surface;  // an offscreen window's, which SDL's software renderer draws into
    view v;
    bool full_screen;
    bool redraw;      // the window needs drawing again, the picture unchanged
    bool running;     // within a run, where the frames' picture may be half drawn
    bool recoloured;  // the cells' colours changed: the texture to take in anew
    bool pressed;
    bool dragged;
    int press_x, press_y;
    // When the notice drawn last is due to go, CLOCK_MONOTONIC; 0 while none is drawn.
    int64_t notice_end_ns;
    graph_point points[figures_kept];  // a figure's graph, as figures_graph gives it
    SDL_FPoint line[figures_kept];     // the same, for the renderer
    SDL_FRect bars[timings_kept];      // one phase of each frame of the threads panel
    // Where the parameters panel drew its rows last, for the mouse; none while it is hidden.
    SDL_Rect param_rows[explore_params_nb];
    bool params_drawn;
    std::vector<float> marks;  // the graph's x of each change of the parameters
};

namespace {

// The size comes from the renderer, in output pixels, and not from an event, so the opening and a
// resize can share this. The view must be initialised first.
void window_measure(explore_window* ew) {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(ew->g->renderer, &w, &h);
    view_resize(&ew->v, w, h);
}

// A line of text at (x, y) on a dark band of its own; returns the band's height.
int text_draw(explore_window* ew, const std::string& text, int x, int y, SDL_Color colour) {
    if (text.empty())
        return 0;
    const text_line* line = text_cache_line(&ew->texts, text, colour);
    if (line == nullptr)
        return 0;
    SDL_Renderer* r = ew->g->renderer;
    const SDL_Rect at{x, y, line->w, line->h};
    const SDL_Rect band{at.x - 4, at.y, at.w + 8, at.h};
    SDL_SetRenderDrawColor(r, 0, 0, 0, 170);
    SDL_RenderFillRect(r, &band);
    SDL_RenderCopy(r, line->texture, nullptr, &at);
    return at.h;
}

// A ring round the inspected cell, as the view shows it.
void selection_draw(explore_window* ew, const explore* e) {
    // A cell that died stays selected but gets no ring.
    if (e->selected < 0 || !e->inspected_cell.alive)
        return;
    const cell& c = e->inspected_cell;
    double sx, sy;
    // A disc of radius r covers the pixels of centres within r of the cell's: its edge is half
    // a pixel further out.
    view_to_screen(&ew->v, c.x + 0.5, c.y + 0.5, &sx, &sy);
    // The ring is scaled with the board, then set 2 screen pixels clear of the disc: a radius of 3
    // at scale 2 gives 3.5 * 2 + 2 = 9.
    const double r = (c.radius + 0.5) * view_scale(&ew->v) + 2;
    constexpr int segments = 64;
    // One point more than the segments: the last repeats the first angle and closes the ring.
    SDL_FPoint ring[segments + 1];
    for (int i = 0; i <= segments; i++) {
        const double a = 2 * M_PI * i / segments;
        ring[i] = SDL_FPoint{static_cast<float>(sx + r * std::cos(a)),
                             static_cast<float>(sy + r * std::sin(a))};
    }
    SDL_SetRenderDrawColor(ew->g->renderer, 0, 0, 0, 255);
    SDL_RenderDrawLinesF(ew->g->renderer, ring, segments + 1);
}

SDL_Color graph_colour(const figure_entry* e) {
    return {static_cast<uint8_t>(e->graph_rgb >> 16), static_cast<uint8_t>(e->graph_rgb >> 8),
            static_cast<uint8_t>(e->graph_rgb), 255};
}

// The last frames' figures, each on a scale of its own from its smallest value there to its
// largest, in a box at the bottom left: under it the frames at its two ends, then a line a
// figure giving the ends of its scale and its last value.
void graph_draw(explore_window* ew, const explore* e) {
    SDL_Renderer* r = ew->g->renderer;
    const SDL_Color grey{200, 200, 200, 255};
    const int line_h = TTF_FontLineSkip(ew->font);
    const float w = 360, h = 110;
    const float x = 8, y = static_cast<float>(ew->v.window_height) - h - 4 * line_h - 16;
    const SDL_FRect box{x - 4, y - 4, w + 8, h + 8};
    SDL_SetRenderDrawColor(r, 0, 0, 0, 170);
    SDL_RenderFillRectF(r, &box);
    int64_t first = 0, last = 0;
    if (!figures_span(&e->seen, &first, &last))
        return;
    int text_y = static_cast<int>(y + h + 8);
    // The time axis: the first frame kept under the first point, the last under the right edge.
    int32_t n = 0;
    for (const figure_entry& s : figure_table) {
        if (s.graph == nullptr)
            continue;
        n = figures_graph(&e->seen, &s, x, y, w, h, ew->points);
        for (int32_t i = 0; i < n; i++)
            ew->line[i] = SDL_FPoint{ew->points[i].x, ew->points[i].y};
        const SDL_Color colour = graph_colour(&s);
        SDL_SetRenderDrawColor(r, colour.r, colour.g, colour.b, 255);
        if (n > 1)
            lines_draw(r, &ew->lines, ew->line, n);
    }
    // A line at each frame the parameters changed at: the first that ran with the new values.
    ew->marks.resize(e->params_changes.size());
    const int32_t marks_nb =
        explore_params_marks(&e->params_changes, &e->seen, x, w, ew->marks.data());
    SDL_SetRenderDrawColor(r, 255, 255, 255, 200);
    for (int32_t i = 0; i < marks_nb; i++)
        SDL_RenderDrawLineF(r, ew->marks[i], y, ew->marks[i], y + h);
    const std::string first_text = "frame " + std::to_string(first);
    const std::string last_text = "frame " + std::to_string(last);
    int first_w = 0, last_w = 0;
    TTF_SizeUTF8(ew->font, first_text.c_str(), &first_w, nullptr);
    TTF_SizeUTF8(ew->font, last_text.c_str(), &last_w, nullptr);
    const int first_x = n > 0 ? static_cast<int>(ew->points[0].x) : static_cast<int>(x);
    const int last_x = static_cast<int>(x + w) - last_w;
    // Both where they fit apart; else the last alone.
    if (first != last && first_x + first_w + 16 <= last_x)
        text_draw(ew, first_text, first_x, text_y, grey);
    text_y += text_draw(ew, last_text, last_x, text_y, grey);
    for (const figure_entry& s : figure_table) {
        if (s.graph == nullptr)
            continue;
        char legend[160];
        std::snprintf(legend, sizeof legend, "%s %lld to %lld, now %lld", s.graph,
                      static_cast<long long>(figures_min(&e->seen, &s)),
                      static_cast<long long>(figures_max(&e->seen, &s)),
                      static_cast<long long>(figures_last_value(&e->seen, &s)));
        text_y += text_draw(ew, legend, static_cast<int>(x), text_y, graph_colour(&s));
    }
}

// Text in as many lines as the window's width asks for, from y down; returns the height taken.
int text_wrapped_draw(explore_window* ew, const std::string& text, int y, SDL_Color colour) {
    int advance = 0;
    if (TTF_SizeUTF8(ew->font, "0", &advance, nullptr) != 0 || advance <= 0)
        advance = font_points;
    const int32_t columns = std::max(1, (ew->v.window_width - 16) / advance);
    int height = 0;
    for (const std::string& line : text_wrap(text, columns))
        height += text_draw(ew, line, 8, y + height, colour);
    return height;
}

// The threads panel, at the top right: a bar a frame over the last frames run, its height the
// time of the frame's phases stacked, on a scale to the longest frame there, and over the bars
// the threads each frame had, on a scale to the most; under it what the colours are.
void threads_draw(explore_window* ew, const explore* e) {
    const timings* t = &e->timed;
    const int64_t n = timings_rows_nb(t);
    if (n == 0)
        return;
    SDL_Renderer* r = ew->g->renderer;
    static constexpr SDL_Color phase_colours[timing_groups_nb] = {
        {90, 160, 255, 255}, {255, 170, 60, 255}, {120, 220, 120, 255}, {220, 110, 220, 255}};
    static constexpr const char* phase_names[timing_groups_nb] = {"phase 1", "phase 2", "apply",
                                                                  "draw"};
    const float w = timings_kept, h = 90;
    const float x = static_cast<float>(ew->v.window_width) - w - 12, y = 8;
    const SDL_FRect box{x - 4, y - 4, w + 8, h + 8};
    SDL_SetRenderDrawColor(r, 0, 0, 0, 170);
    SDL_RenderFillRectF(r, &box);
    float longest = 0.001f;
    int32_t most = 1;
    for (int64_t i = 0; i < n; i++) {
        const frame_timing* row = timings_row(t, i);
        float total = 0;
        for (float ms : row->ms)
            total += ms;
        longest = std::max(longest, total);
        most = std::max(most, row->threads);
    }
    const float scale = h / longest;
    const float left = x + w - static_cast<float>(n);
    for (int32_t g = 0; g < timing_groups_nb; g++) {
        for (int64_t i = 0; i < n; i++) {
            const frame_timing* row = timings_row(t, i);
            float below = 0;
            for (int32_t k = 0; k < g; k++)
                below += row->ms[k];
            const float height = row->ms[g] * scale;
            ew->bars[i] = SDL_FRect{left + static_cast<float>(i), y + h - (below * scale) - height,
                                    1, height};
        }
        const SDL_Color c = phase_colours[g];
        SDL_SetRenderDrawColor(r, c.r, c.g, c.b, 255);
        SDL_RenderFillRectsF(r, ew->bars, static_cast<int>(n));
    }
    for (int64_t i = 0; i < n; i++)
        ew->line[i] = SDL_FPoint{left + static_cast<float>(i),
                                 y + h - h * static_cast<float>(timings_row(t, i)->threads) / most};
    SDL_SetRenderDrawColor(r, 255, 255, 255, 255);
    if (n > 1)
        lines_draw(r, &ew->lines, ew->line, static_cast<int>(n));
    const frame_timing* last = timings_row(t, n - 1);
    char line[160];
    std::snprintf(line, sizeof line, "threads %d, most %d; top %.2f ms", last->threads, most,
                  static_cast<double>(longest));
    int text_y = static_cast<int>(y + h + 6);
    text_y += text_draw(ew, line, static_cast<int>(x), text_y, SDL_Color{255, 255, 255, 255});
    int text_x = static_cast<int>(x);
    for (int32_t g = 0; g < timing_groups_nb; g++) {
        text_draw(ew, phase_names[g], text_x, text_y, phase_colours[g]);
        int name_w = 0;
        TTF_SizeUTF8(ew->font, phase_names[g], &name_w, nullptr);
        text_x += name_w + 14;
    }
}

// What the cells' colours say, at the bottom right: the ramp of mass with its two ends, or the
// first workers' colours.
void colours_legend_draw(explore_window* ew, const explore* e) {
    if (e->colours == cell_colours::own)
        return;
    SDL_Renderer* r = ew->g->renderer;
    const SDL_Color white{255, 255, 255, 255};
    const int line_h = TTF_FontLineSkip(ew->font);
    const int w = 200, right = ew->v.window_width - 8;
    const int y = ew->v.window_height - 2 * line_h - 8;
    std::string caption;
    if (e->colours == cell_colours::mass) {
        for (int i = 0; i < w; i++) {
            const uint32_t c = mass_colour(static_cast<double>(i) / (w - 1));
            SDL_SetRenderDrawColor(r, c >> 16 & 0xff, c >> 8 & 0xff, c & 0xff, 255);
            SDL_RenderDrawLine(r, right - w + i, y, right - w + i, y + line_h - 2);
        }
        caption = "mass 0 to " + std::to_string(e->tint_mass_max);
    } else {
        const int32_t shown_nb = std::min<int32_t>(e->a.workers, 16);
        const int cell_w = w / 16;
        for (int32_t i = 0; i < shown_nb; i++) {
            const uint32_t c = worker_colour(i);
            SDL_SetRenderDrawColor(r, c >> 16 & 0xff, c >> 8 & 0xff, c & 0xff, 255);
            const SDL_Rect box{right - w + i * cell_w, y, cell_w - 1, line_h - 2};
            SDL_RenderFillRect(r, &box);
        }
        caption = "by worker, 0 to " + std::to_string(e->a.workers - 1);
    }
    int caption_w = 0;
    TTF_SizeUTF8(ew->font, caption.c_str(), &caption_w, nullptr);
    text_draw(ew, caption, right - caption_w, y + line_h, white);
}

// The parameters panel, from y down at the left: a line a parameter with its value, the values
// it may take and the one the world started with when it differs; the picked one marked. The
// lines are padded to one length, the font's advance being the same for every character.
void params_draw(explore_window* ew, const explore* e, int y) {
    const SDL_Color grey{200, 200, 200, 255}, picked{255, 220, 0, 255};
    std::string lines[explore_params_nb + 1] = {
        "parameters, from the next frame on: \u2191 \u2193 pick, [ ] fine, PgUp PgDn 1 2 5"};
    size_t longest = 0;
    for (int32_t i = 0; i < explore_params_nb; i++) {
        const std::string now = explore_param_text(&e->params, i);
        const std::string start = explore_param_text(&e->params_start, i);
        char line[200];
        std::snprintf(line, sizeof line, "%s %-17s %-9s %s%s", i == e->param_picked ? ">" : " ",
                      explore_param_name(i), now.c_str(), explore_param_range(i),
                      now == start ? "" : (", was " + start).c_str());
        lines[i + 1] = line;
        longest = std::max(longest, lines[i + 1].size());
    }
    for (int32_t i = 0; i <= explore_params_nb; i++) {
        if (i > 0)
            lines[i].resize(longest, ' ');
        const SDL_Color colour = i > 0 && i - 1 == e->param_picked ? picked : grey;
        int w = 0;
        TTF_SizeUTF8(ew->font, lines[i].c_str(), &w, nullptr);
        const int h = text_draw(ew, lines[i], 8, y, colour);
        if (i > 0)
            ew->param_rows[i - 1] = SDL_Rect{4, y, w + 8, h};
        y += h;
    }
    ew->params_drawn = true;
}

// The parameter whose row of the panel is under (x, y), or -1.
int32_t param_row_at(const explore_window* ew, int x, int y) {
    if (!ew->params_drawn)
        return -1;
    const SDL_Point at{x, y};
    for (int32_t i = 0; i < explore_params_nb; i++)
        if (SDL_PointInRect(&at, &ew->param_rows[i]))
            return i;
    return -1;
}

void overlay_draw(explore_window* ew, const explore* e) {
    const SDL_Color white{255, 255, 255, 255};
    int y = 4;
    const frame_stats* last = figures_last(&e->seen);
    const int64_t now = monotonic_ns();
    ew->notice_end_ns = 0;
    if (e->overlay_shown && last != nullptr) {
        const double rate = e->paused ? 0.0 : figures_rate(&e->seen, now);
        // A world that no longer runs with the values it started with says so.
        y += text_wrapped_draw(ew,
                               overlay_line(last, e->a.cells, rate, e->rate, e->paused,
                                            explore_events_known(e, last)) +
                                   (explore_params_changed(e) ? "  VALUES CHANGED" : ""),
                               y, white);
        if (!e->inspected.empty())
            y += text_wrapped_draw(ew, e->inspected + (e->following ? ", followed" : ""), y, white);
        if (const std::string count = rewind_line(e); !count.empty())
            y += text_wrapped_draw(ew, count, y, white);
        if (const std::string line = record_line(&e->rec); !line.empty())
            y += text_wrapped_draw(ew, line, y, SDL_Color{255, 90, 90, 255});
        if (!e->notice.empty() && now - e->notice_ns < notice_shown_ns) {
            y += text_wrapped_draw(ew, e->notice, y, white);
            ew->notice_end_ns = e->notice_ns + notice_shown_ns;
        }
    }
    ew->params_drawn = false;
    if (e->params_shown)
        params_draw(ew, e, y + 4);
    if (e->graph_shown)
        graph_draw(ew, e);
    if (e->threads_shown)
        threads_draw(ew, e);
    if (e->overlay_shown)
        colours_legend_draw(ew, e);
}

// An offscreen window's renderer, surface and picture.
void offscreen_free(explore_window* ew) {
    graphics* g = ew->g;
    if (g->texture != nullptr)
        SDL_DestroyTexture(g->texture);
    if (g->renderer != nullptr)
        SDL_DestroyRenderer(g->renderer);
    SDL_FreeSurface(ew->surface);
    delete[] g->pixels;
    delete g;
}

void full_screen_toggle(explore_window* ew) {
    ew->full_screen = !ew->full_screen;
    graphics_full_screen(ew->g, ew->full_screen);
}

// The parameters panel's keys, while it is shown; true when sym was one.
bool param_key_act(explore* e, SDL_Keycode sym) {
    switch (sym) {
        case SDLK_UP:
            explore_param_pick(e, -1);
            return true;
        case SDLK_DOWN:
            explore_param_pick(e, 1);
            return true;
        case SDLK_LEFTBRACKET:
            explore_param_change(e, param_step::fine_down);
            return true;
        case SDLK_RIGHTBRACKET:
            explore_param_change(e, param_step::fine_up);
            return true;
        case SDLK_PAGEDOWN:
            explore_param_change(e, param_step::coarse_down);
            return true;
        case SDLK_PAGEUP:
            explore_param_change(e, param_step::coarse_up);
            return true;
        default:
            return false;
    }
}

// Every key the explorer knows; true when the event was one.
bool key_act(explore_window* ew, explore* e, const SDL_KeyboardEvent& key) {
    // Held down, only the steps and the rate go on.
    const bool repeat = key.repeat != 0;
    switch (key.keysym.sym) {
        case SDLK_n:
        case SDLK_RIGHT:
            explore_act(e, explore_action::step);
            return true;
        case SDLK_PLUS:
        case SDLK_KP_PLUS:
        case SDLK_EQUALS:
            explore_act(e, explore_action::faster);
            return true;
        case SDLK_MINUS:
        case SDLK_KP_MINUS:
            explore_act(e, explore_action::slower);
            return true;
        default:
            break;
    }
    if (e->params_shown && param_key_act(e, key.keysym.sym))
        return true;
    if (repeat)
        return false;
    if (key.keysym.sym >= SDLK_1 && key.keysym.sym <= SDLK_9)
        return rewind_digit(e, key.keysym.sym - SDLK_0);
    if (key.keysym.sym >= SDLK_KP_1 && key.keysym.sym <= SDLK_KP_9)
        return rewind_digit(e, key.keysym.sym - SDLK_KP_1 + 1);
    switch (key.keysym.sym) {
        case SDLK_SPACE:
            explore_act(e, explore_action::pause);
            return true;
        case SDLK_r:
            explore_act(e, explore_action::rebuild);
            return true;
        case SDLK_s:
            explore_act(e, explore_action::save_world);
            return true;
        case SDLK_p:
            explore_act(e, explore_action::save_picture);
            return true;
        case SDLK_h:
            explore_act(e, explore_action::overlay);
            return true;
        case SDLK_g:
            explore_act(e, explore_action::graph);
            return true;
        case SDLK_f:
            explore_act(e, explore_action::follow);
            return true;
        case SDLK_t:
            explore_act(e, explore_action::threads);
            return true;
        case SDLK_l:
            explore_act(e, explore_action::params);
            return true;
        case SDLK_v:
            explore_act(e, explore_action::record);
            return true;
        case SDLK_c:
            explore_act(e, explore_action::colours);
            // Back to their own, the cells wait for the frame under way, half drawn.
            ew->recoloured = e->colours != cell_colours::own || !ew->running;
            return true;
        case SDLK_q:
        case SDLK_ESCAPE:
            explore_act(e, explore_action::quit);
            return true;
        case SDLK_b:
            rewind_back(e, 1);
            return true;
        case SDLK_j:
            rewind_jump(e);
            return true;
        case SDLK_BACKSPACE:
            return rewind_erase(e);
        case SDLK_0:
        case SDLK_KP_0:
            if (!rewind_digit(e, 0))
                view_reset(&ew->v);
            return true;
        case SDLK_F11:
            full_screen_toggle(ew);
            return true;
        default:
            return false;
    }
}

void click_act(explore_window* ew, explore* e, int x, int y) {
    // A click on a row of the parameters panel picks it.
    if (const int32_t row = param_row_at(ew, x, y); row >= 0) {
        explore_param_pick(e, row - e->param_picked);
        return;
    }
    double bx, by;
    view_to_board(&ew->v, x, y, &bx, &by);
    explore_select(e, static_cast<int32_t>(std::floor(bx)), static_cast<int32_t>(std::floor(by)));
}

void event_act(explore_window* ew, explore* e, const SDL_Event& ev) {
    switch (ev.type) {
        case SDL_QUIT:
            explore_act(e, explore_action::quit);
            break;
        case SDL_WINDOWEVENT:
            if (ev.window.event == SDL_WINDOWEVENT_CLOSE)
                explore_act(e, explore_action::quit);
            if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                window_measure(ew);
            ew->redraw = true;
            break;
        case SDL_KEYDOWN:
            ew->redraw |= key_act(ew, e, ev.key);
            break;
        case SDL_MOUSEWHEEL: {
            const int notches =
                ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
            int x, y;
            SDL_GetMouseState(&x, &y);
            // Over a row of the parameters panel, the wheel steps its value on the log scale.
            if (const int32_t row = param_row_at(ew, x, y); row >= 0) {
                explore_param_pick(e, row - e->param_picked);
                for (int i = 0; i < std::abs(notches); i++)
                    explore_param_change(
                        e, notches > 0 ? param_step::coarse_up : param_step::coarse_down);
            } else {
                view_zoom_at(&ew->v, std::pow(wheel_zoom, notches), x, y);
            }
            ew->redraw = true;
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
            if (ev.button.button == SDL_BUTTON_LEFT) {
                ew->pressed = true;
                ew->dragged = false;
                ew->press_x = ev.button.x;
                ew->press_y = ev.button.y;
            }
            break;
        case SDL_MOUSEMOTION:
            if (!ew->pressed)
                break;
            ew->dragged |= std::abs(ev.motion.x - ew->press_x) > click_slop ||
                           std::abs(ev.motion.y - ew->press_y) > click_slop;
            if (ew->dragged) {
                view_pan(&ew->v, ev.motion.xrel, ev.motion.yrel);
                // Dragged away from the followed cell, the view is the user's again.
                e->following = false;
                ew->redraw = true;
            }
            break;
        case SDL_MOUSEBUTTONUP:
            if (ev.button.button == SDL_BUTTON_LEFT && ew->pressed) {
                if (!ew->dragged)
                    click_act(ew, e, ev.button.x, ev.button.y);
                ew->pressed = false;
                ew->redraw = true;
            }
            break;
        default:
            break;
    }
}

// Whether the caller must act now: the window is lost, or the run under way is to end, or,
// paused between runs, something is asked for that is done between them.
bool events_answered(const explore_window* ew, const explore* e, bool running) {
    if (explore_window_lost(ew) != nullptr || e->quit || e->rebuild_pending)
        return true;
    if (running)
        return explore_run_ends(e);
    return !e->paused || e->steps_pending > 0 || e->save_world_pending || e->save_picture_pending ||
           e->rw.back_pending > 0 || e->record_pending || record_news(&e->rec);
}

void events_poll(explore_window* ew, explore* e) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev))
        event_act(ew, e, ev);
    // The notice goes after its time, even when nothing else asks for the window to be drawn.
    if (ew->notice_end_ns != 0 && monotonic_ns() >= ew->notice_end_ns)
        ew->redraw = true;
    if (ew->redraw)
        explore_window_show(ew, e, false);
}

// How long a wait may last, in milliseconds: at most wait_ms, and no later than the notice's end.
int wait_bound_ms(const explore_window* ew, int64_t wait_ms) {
    if (ew->notice_end_ns != 0)
        wait_ms =
            std::clamp<int64_t>((ew->notice_end_ns - monotonic_ns()) / 1'000'000 + 1, 0, wait_ms);
    return static_cast<int>(wait_ms);
}

}  // namespace

explore_window* explore_window_open(const explore* e) {
    graphics* g = graphics_window_init("Blobule explorer", static_cast<uint32_t>(e->a.width),
                                       static_cast<uint32_t>(e->a.height));
    if (g == nullptr) {
        graphics_init_failure_write();
        return nullptr;
    }
    if (TTF_Init() != 0) {
        std::fprintf(stderr, "blobule-explore: no text: %s\n", TTF_GetError());
        graphics_free(g);
        return nullptr;
    }
    TTF_Font* font = TTF_OpenFont(font_path, font_points);
    if (font == nullptr)
        std::fprintf(stderr, "blobule-explore: cannot open the font %s: %s\n", font_path,
                     TTF_GetError());
    auto* ew = font == nullptr ? nullptr : new (std::nothrow) explore_window{};
    if (font != nullptr && ew == nullptr)
        std::fputs("blobule-explore: no memory for the window\n", stderr);
    if (ew == nullptr) {
        if (font != nullptr)
            TTF_CloseFont(font);
        TTF_Quit();
        graphics_free(g);
        return nullptr;
    }
    ew->g = g;
    ew->font = font;
    text_cache_init(&ew->texts, g->renderer, font);
    view_init(&ew->v, e->a.width, e->a.height, 1, 1);
    window_measure(ew);
    SDL_SetRenderDrawBlendMode(g->renderer, SDL_BLENDMODE_BLEND);
    return ew;
}

void explore_window_close(explore_window* ew) {
    if (explore_window_lost(ew) == nullptr) {
        text_cache_free(&ew->texts);
        TTF_CloseFont(ew->font);
        TTF_Quit();
    }
    if (ew->surface != nullptr)
        offscreen_free(ew);
    else
        graphics_free(ew->g);
    delete ew;
}

explore_window* explore_window_offscreen(const explore* e, int width, int height) {
    if (TTF_Init() != 0)
        return nullptr;
    auto* ew = new explore_window{};
    auto* g = new graphics{};
    ew->g = g;
    ew->font = TTF_OpenFont(font_path, font_points);
    ew->surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    g->renderer = ew->surface != nullptr ? SDL_CreateSoftwareRenderer(ew->surface) : nullptr;
    g->width = e->a.width;
    g->height = e->a.height;
    g->texture = g->renderer != nullptr
                     ? SDL_CreateTexture(g->renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_STREAMING, g->width, g->height)
                     : nullptr;
    g->pixels = new uint32_t[static_cast<size_t>(g->width) * g->height]();
    if (ew->font == nullptr || g->texture == nullptr) {
        if (ew->font != nullptr)
            TTF_CloseFont(ew->font);
        TTF_Quit();
        offscreen_free(ew);
        delete ew;
        return nullptr;
    }
    // As a window's: the picture's top byte is no transparency, and the panels blend over it.
    SDL_SetTextureBlendMode(g->texture, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawBlendMode(g->renderer, SDL_BLENDMODE_BLEND);
    text_cache_init(&ew->texts, g->renderer, ew->font);
    view_init(&ew->v, e->a.width, e->a.height, 1, 1);
    window_measure(ew);
    return ew;
}

const uint32_t* explore_window_pixels(const explore_window* ew) {
    return ew->surface != nullptr ? static_cast<const uint32_t*>(ew->surface->pixels) : nullptr;
}

text_cache* explore_window_texts(explore_window* ew) {
    return &ew->texts;
}

void explore_window_panels_draw(explore_window* ew, explore* e) {
    overlay_draw(ew, e);
    text_cache_sweep(&ew->texts);
}

// Lent to the caller: explore_window_close still frees it.
graphics* explore_window_graphics(explore_window* ew) {
    return ew->g;
}

const char* explore_window_lost(const explore_window* ew) {
    return graphics_lost(ew->g);
}

void explore_window_show(explore_window* ew, explore* e, bool picture_changed) {
    ew->redraw = false;
    if (explore_window_lost(ew) != nullptr)
        return;
    graphics* g = ew->g;
    if (e->following && e->selected >= 0)
        view_center(&ew->v, e->inspected_cell.x + 0.5, e->inspected_cell.y + 0.5);
    if (picture_changed || ew->recoloured) {
        const uint32_t* pixels = e->colours == cell_colours::own ? g->pixels : e->tinted->pixels;
        SDL_UpdateTexture(g->texture, nullptr, pixels, g->width * 4);
        ew->recoloured = false;
    }
    SDL_SetRenderDrawColor(g->renderer, 0, 0, 0, 255);
    SDL_RenderClear(g->renderer);
    view_rect from, to;
    view_rects(&ew->v, &from, &to);
    const SDL_Rect src{static_cast<int>(from.x), static_cast<int>(from.y), static_cast<int>(from.w),
                       static_cast<int>(from.h)};
    const SDL_FRect dst{static_cast<float>(to.x), static_cast<float>(to.y),
                        static_cast<float>(to.w), static_cast<float>(to.h)};
    SDL_RenderCopyF(g->renderer, g->texture, &src, &dst);
    selection_draw(ew, e);
    overlay_draw(ew, e);
    text_cache_sweep(&ew->texts);
    SDL_RenderPresent(g->renderer);
}

namespace {

void pace(explore_window* ew, explore* e, int64_t deadline_ns) {
    bool saving = false;
    for (;;) {
        events_poll(ew, e);
        // A save takes the frame under way, which is then shown soon; keys pressed with it are
        // given a moment to arrive, even when the key came at the end of the period, so that S
        // and P together save one frame.
        if (!saving && (e->save_world_pending || e->save_picture_pending)) {
            saving = true;
            deadline_ns = monotonic_ns() + saves_together_ns;
        }
        const int64_t left_ns = deadline_ns - monotonic_ns();
        if (events_answered(ew, e, true) || left_ns <= 0)
            return;
        // The event wait counts in milliseconds: the last of one is slept.
        if (left_ns < 1'000'000) {
            const timespec rest{0, static_cast<long>(left_ns)};
            nanosleep(&rest, nullptr);
            return;
        }
        SDL_Event ev;
        if (SDL_WaitEventTimeout(&ev, wait_bound_ms(ew, left_ns / 1'000'000)))
            event_act(ew, e, ev);
    }
}

}  // namespace

void explore_window_pace(explore_window* ew, explore* e, int64_t deadline_ns) {
    ew->running = true;
    pace(ew, e, deadline_ns);
    ew->running = false;
}

void explore_window_wait(explore_window* ew, explore* e) {
    for (;;) {
        events_poll(ew, e);
        if (events_answered(ew, e, false))
            return;
        // Woken now and then, to see whether the window is still there.
        SDL_Event ev;
        if (SDL_WaitEventTimeout(&ev, wait_bound_ms(ew, paused_wait_ms)))
            event_act(ew, e, ev);
    }
}

}  // namespace blobule
