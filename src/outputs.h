// What blobule-headless writes while a run goes, frame by frame: a row of figures, a picture for
// the video, and a progress line when stderr is a terminal. It runs on the display side, between
// the two waits, after the frame's events are applied and its picture drawn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "output_file.h"
#include "video.h"

namespace blobule {

struct outputs {
    output_file* stats;   // a row per frame, or null
    struct video* video;  // or null
    bool progress;        // keep a progress line on stderr
    int64_t frames_nb;
    int64_t frame;  // frames done
    timespec start;
    timespec shown;  // when the progress line was last written
};

// The header of the figures, the clock of the progress line; after this every frame counts.
void outputs_begin(outputs* o, int64_t frames_nb);

// A frame is done, its picture complete: its figures (null when no figures are kept) and its
// picture. False once the figures could not be written, which fails the run: it need not go on.
bool outputs_frame(outputs* o, const frame_stats* stats, const graphics* g);

// The time left, "m:ss" or "h:mm:ss", at any size.
void duration_format(char* text, size_t size, double seconds);

// A run of no frame: the world as set up is the video's one frame.
void outputs_still(outputs* o, const graphics* g);

// Clears the progress line and ends the video; false when the video failed, its message given.
bool outputs_end(outputs* o);

// A one-line message on stderr, over the progress line if there is one.
void outputs_report(const outputs* o, const char* text);

}  // namespace blobule
