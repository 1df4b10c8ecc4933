// A video of a run: ffmpeg as a child process in a process group of its own, fed every frame's
// pixels as raw video through a socket, writing its output through a descriptor it inherits.
// The container and codec follow the file's extension: .mp4 is H.264 in yuv420p, for any
// player; .mkv is FFV1 in RGB, lossless, so a decoded frame is the picture byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "graphics.h"
#include "output_file.h"

namespace blobule {

enum class video_format { none, mp4, mkv };

// How long the encoder may take: to take each frame once it is offered, and to end once the
// last frame has been handed over. Past either it is stopped, and the video has failed.
struct video_limits {
    int32_t take_ms;
    int32_t finish_ms;
};
inline constexpr video_limits video_limits_default = {30000, 30000};

struct video {
    const char* path;   // as the user named it, for the messages
    output_file* file;  // what the encoder writes; null once a failed video's is given up
    video_format format;
    video_limits limits;
    pid_t pid;          // the encoder, leader of its process group, or 0 once reaped
    int fd;             // frames go here, or -1 once closed
    FILE* log;          // the encoder's stderr, an unlinked file, for the message when it fails
    int64_t frames_nb;  // handed over whole
    bool failed;        // message says why; no more frames are sent
    char message[320];
};

// The format that a file name asks for; none for any other extension.
video_format video_format_of(const char* path);

// The highest frame rate whose timestamps the format keeps apart and right: Matroska counts in
// milliseconds, and ffmpeg's MP4 keeps rates up to about a million.
int32_t video_freq_max(video_format format);

// Each function below returns false when it fails, with the reason in message, for the caller
// to report as one line.

// Starts the encoder for frames of width x height at freq frames per second, writing file,
// found and opened for a child for path. While it runs, a signal or a fatal failure ends it.
bool video_start(video* v, const char* path, output_file* file, int32_t width, int32_t height,
                 int32_t freq, video_limits limits);

// Hands over one picture; false once the encoder has gone or is stopped, which is then reaped.
bool video_frame_write(video* v, const graphics* g);

// Ends the stream, waits for the encoder and ends its process group; false unless the encoder
// took every frame and ended with status 0.
bool video_finish(video* v);

}  // namespace blobule
