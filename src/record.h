// The explorer's recordings (V): the board's picture of every frame shown, from the V that
// starts one to the V that stops it, encoded by ffmpeg as blobule-headless --video encodes its
// frames, and written as the outputs are, complete or not at all.
//
// A recording's file is made in the save folder, unnamed or hidden, when it starts, and takes
// its name only once its encoder has ended well: the first of the names S and P would give its
// first frame that no file has then, so that it never replaces one. The frames are copied and
// handed to a thread of the recording's own, which feeds the encoder: the explorer waits only
// when the encoder has fallen the whole queue behind, so that every frame shown is in the video.
// A stopped recording's encoder finishes on that thread while the explorer goes on.
//
// Only the explorer's thread calls these, and it alone finds, opens, places and abandons the
// files, as the end guard asks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graphics.h"
#include "output_file.h"
#include "video.h"

namespace blobule {

// The frames a recording queues while its encoder takes them: at most this many, and no more
// bytes than this, but always one.
inline constexpr size_t record_queued_most = 8;
inline constexpr size_t record_queued_bytes_most = size_t{256} << 20;
// An encoder that takes no frame for this long has failed: the explorer waits no longer.
inline constexpr video_limits record_limits = {10000, 30000};

struct recording {
    std::string dir;                              // the save folder
    std::function<std::string(int32_t)> name_of;  // its names there, the plain one first
    int32_t names_nb;                             // how many it may try
    std::string path;                             // the plain one, in the folder
    output_file* file;
    video v;
    int32_t width, height;
    int64_t first_frame;
    int64_t frames_nb;  // handed to the writer
    size_t queued_most;
    std::thread writer;
    // The writer's and the explorer's, under m.
    std::mutex m;
    std::condition_variable changed;
    std::deque<std::vector<uint32_t>> queued;
    std::vector<std::vector<uint32_t>> spare;
    bool ending;  // no frame comes after those queued
    bool ended;   // the encoder has been finished, well or not
    bool failed;  // trouble says why
    std::string trouble;
};

struct recorder {
    video_format format;
    recording* current;                 // being recorded, or null
    std::vector<recording*> finishing;  // stopped, their encoders ending
};

// The format that --record-format names (mp4 or mkv); none for any other text.
video_format record_format_of(const char* text);

// The extension of a recording's names, which tells the encoder the format.
const char* record_extension(video_format format);

void recorder_init(recorder* r, video_format format);

// A recording of frames of width x height at freq frames a second, the first of them
// first_frame, into dir under the first free one of the names_nb names that name_of gives,
// each with r's extension; the encoder started. True with the line
// that says where it goes, or false with the line that says why not.
bool record_start(recorder* r, const std::string& dir, std::function<std::string(int32_t)> name_of,
                  int32_t names_nb, int32_t width, int32_t height, int32_t freq,
                  int64_t first_frame, std::string* said);
// The picture of one frame, copied for the encoder; waits while the queue is full.
void record_frame(recorder* r, const graphics* g);
// No frame more: the encoder finishes while the explorer goes on.
void record_stop(recorder* r);
// The recordings that have ended (placed under their names, or given up, with why), and the
// one under way if its encoder failed; a line each said. With wait, the explorer quitting,
// each recording is stopped and waited for.
void record_poll(recorder* r, bool wait, std::vector<std::string>* said);

// Whether record_poll has anything to say.
bool record_news(const recorder* r);

// What the overlay says of the recording under way; empty when there is none.
std::string record_line(const recorder* r);

// The explorer's side (explore.h), each line said as its notice.
struct explore;
// V carried out: the recording under way stopped, or one started at the frame shown, the picture
// of shown its first frame; with shown null, a run is under way, and its first frame is the one
// under way, the next one shown, as S and P take.
void explore_record_toggle(explore* e, const graphics* shown);
// The recording under way stopped, if any.
void explore_record_stop(explore* e);
// The picture of a frame shown, recorded if a recording is under way.
void explore_record_frame(explore* e, const graphics* g);
// What record_poll has to say, noticed; with wait, once the explorer quits.
void explore_record_poll(explore* e, bool wait);

}  // namespace blobule
