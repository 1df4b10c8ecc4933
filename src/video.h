// A video of a run: ffmpeg as a child process, fed every frame's pixels as raw video through a
// socket. The container and codec follow the file's extension: .mp4 is H.264 in yuv420p, for
// any player; .mkv is FFV1 in RGB, lossless, so a decoded frame is the picture byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "graphics.h"
#include "output_file.h"

namespace blobule {

enum class video_format { none, mp4, mkv };

struct video {
    const char* path;   // as the user named it, for the messages
    output_file* file;  // what the encoder writes: the path's temporary, until committed
    video_format format;
    pid_t pid;    // the encoder, or 0 once reaped
    int fd;       // frames go here, or -1 once closed
    FILE* log;    // the encoder's stderr, an unlinked file, for the message when it fails
    bool failed;  // message says why; no more frames are sent
    char message[320];
};

// The format that a file name asks for; none for any other extension.
video_format video_format_of(const char* path);

// Each function below returns false when it fails, with the reason in message, for the caller
// to report as one line.

// Starts the encoder for frames of width x height at freq frames per second, writing file,
// reserved for path. While it runs, a signal or a fatal failure ends it before removing the
// file's temporary, which it could otherwise create again.
bool video_start(video* v, const char* path, output_file* file, int32_t width, int32_t height,
                 int32_t freq);

// Sends one picture; false once the encoder has gone, which is then reaped.
bool video_frame_write(video* v, const graphics* g);

// Ends the stream, waits for the encoder and releases the record; false unless every frame was
// encoded and the encoder finished well.
bool video_finish(video* v);

}  // namespace blobule
