// The display thread's own work: drawing the board, pacing the frames, and the thread body.
// Drawing is shared by a crew of threads, the display thread and the workers, which the frame
// loop (frame.h) brings together between the display thread's waits; each step below names who
// runs it.
#pragma once

#include <atomic>
#include <ctime>

#include "barrier.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

// A disc being drawn band by band: its id, and the half width of its next row (-2: not yet
// started in this strip).
struct disc_drawing {
    int32_t id;
    int32_t half_width;
};

// What one drawing thread keeps for itself.
struct draw_member {
    int32_t* counts;       // per band: discs this member files under it
    int64_t* cursor;       // per band: where this member's next disc goes in by_band
    disc_drawing* active;  // discs reaching the band being drawn, by id
    disc_drawing* merged;  // the next band's, being merged
    uint64_t* covered;     // per band row, a bit per pixel already drawn by a disc
    uint32_t* band;        // the band being drawn, when the crew streams its bands
    int64_t alive_nb;      // live cells of this member's share, and their masses
    int64_t mass_total;
    int32_t mass_max;
};

// The threads that draw a frame, and what they share. The board is drawn in bands of rows that
// stay in cache; consecutive bands make a strip, and the members take strips in turn. Each disc
// is filed under the band where its drawing starts in each strip it reaches: its top band in the
// first, the strip's first band in the others.
struct draw_crew {
    int32_t members_max;  // members whose scratch is kept
    int32_t members_nb;   // members that draw the frames to come, at most members_max
    int32_t band_height;
    int32_t bands_nb;
    int32_t strip_bands;
    int32_t strips_nb;
    int32_t words_per_row;   // 64-pixel words of a row of bits
    int64_t band_pixels_nb;  // of a whole band
    bool streamed;           // bands drawn in the members' own buffers, then streamed out
    int64_t* band_first;     // bands_nb + 1 offsets into by_band
    int32_t* by_band;        // the discs filed under each band, by id
    draw_member* members;
    std::atomic<int32_t> next_strip;
    graphics* g;   // the picture; null when there is none to draw
    barrier meet;  // where the members wait for each other between the steps
};

// Null if memory is short.
draw_crew* draw_crew_alloc(const board* b, int32_t members_nb);
void draw_crew_free(draw_crew* crew);
// The members that draw the frames to come, at most members_max: while no member draws.
void draw_crew_members_set(draw_crew* crew, int32_t members_nb);
// How many of threads_nb threads, no more than the machine's cores, should draw a board: a run
// whose cores grow draws with more of them.
int32_t draw_members_nb(const board* b, int32_t threads_nb);
// The member's range of cell ids, [first, last): members take consecutive ranges, so that filing
// them in member order keeps each band's discs in id order.
void draw_member_ids(const draw_crew* crew, int32_t member, const board* b, int32_t* first,
                     int32_t* last);

// Drawing, in three steps each member runs in turn, every member finishing a step before any
// starts the next; a member number at or past members_nb does nothing.
// 1. The member's share of the cells counted by the band they are filed under.
void draw_count(draw_crew* crew, int32_t member, const board* b);
// 2. The member's share of the cells filed, in id order within each band.
void draw_place(draw_crew* crew, int32_t member, const board* b);
// 3. Strips drawn until none is left: white, then the discs from the highest id down, each only
//    where no disc above it lies, then the food where no disc lies. Every pixel ends as fill,
//    food in grid order and discs in id order would leave it. When the crew streams, each band
//    is drawn in the member's buffer and streamed to the picture, and the member's stores are
//    fenced before it returns.
void draw_strips(draw_crew* crew, int32_t member, const board* b);

// The board drawn by the calling thread alone, into g; the food as the board's food rows hold it.
void board_draw(graphics* g, const board* b);
// The same with the scratch of crew, every member's steps run in turn.
void board_draw_crew(draw_crew* crew, graphics* g, const board* b);
// Sleeps for what is left of the frame period after t0 .. t1, pumping g's events every few
// milliseconds meanwhile; true if there was any left.
bool sleep_remaining(timespec t0, timespec t1, double period_us, graphics* g);

// Thread body; its argument is workers[0]. Null after a normal run; non-null when no window
// could be had, in which case the run has been wound down, or when the window was lost, which
// ended the run at the end of that frame; either way its lines are written.
void* display_main(void* arg);

}  // namespace blobule
