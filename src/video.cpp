#include "video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace blobule {

namespace {

// Seconds without a byte taken before an encoder counts as stuck, and for it to finish the file
// once the stream ends: far above what a 4K frame takes.
constexpr int stuck_s = 30;
constexpr double finish_s = 300;

bool ends_with(const char* text, const char* end) {
    const size_t text_nb = std::strlen(text), end_nb = std::strlen(end);
    return text_nb >= end_nb && std::strcmp(text + text_nb - end_nb, end) == 0;
}

// The pixels are 0x00RRGGBB words on a little-endian machine: bytes B, G, R, 0, ffmpeg's bgr0.
std::vector<std::string> encoder_argv(const video* v, int32_t width, int32_t height, int32_t freq) {
    std::vector<std::string> argv = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "rawvideo",
                                     "-pixel_format",
                                     "bgr0",
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-framerate",
                                     std::to_string(freq),
                                     "-i",
                                     "pipe:0"};
    std::vector<std::string> codec;
    if (v->format == video_format::mp4) {
        // yuv420p needs even sides: an odd one gets a line of white, the board's background.
        // Padding costs about a third of the encoding time, so only where it is needed.
        if (width % 2 != 0 || height % 2 != 0)
            codec = {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2:color=white"};
        codec.insert(codec.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                   "-f", "mp4"});
    } else {
        // Version 3 with slices encodes on several threads; Golomb-Rice coding is the faster.
        codec = {"-c:v",   "ffv1", "-level",   "3",    "-slices", "12",
                 "-coder", "0",    "-pix_fmt", "bgr0", "-f",      "matroska"};
    }
    argv.insert(argv.end(), codec.begin(), codec.end());
    // file: keeps a name beginning with '-' or holding ':' a plain file name.
    argv.insert(argv.end(), {"-y", std::string("file:") + output_file_writer_path(v->file)});
    return argv;
}

// The last line the encoder wrote on its stderr, trimmed, or an empty string.
std::string log_last_line(FILE* log) {
    if (log == nullptr || std::fseek(log, 0, SEEK_END) != 0)
        return "";
    const long size = std::ftell(log);
    std::string text(static_cast<size_t>(std::min(size, 4096L)), '\0');
    if (std::fseek(log, size - static_cast<long>(text.size()), SEEK_SET) != 0)
        return "";
    text.resize(std::fread(text.data(), 1, text.size(), log));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    const size_t start = text.find_last_of("\r\n");
    if (start != std::string::npos)
        text.erase(0, start + 1);
    return text.substr(0, 200);
}

std::string status_text(int wstatus) {
    if (WIFEXITED(wstatus))
        return "exit status " + std::to_string(WEXITSTATUS(wstatus));
    if (WIFSIGNALED(wstatus))
        return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(wstatus));
    return "ended";
}

// Waits for the encoder at most timeout_s seconds, then kills it: a reaped child either way.
// It is reaped only once its file no longer names it, while its number cannot yet be reused.
int encoder_reap(video* v, double timeout_s) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        siginfo_t info = {};
        const int got = waitid(P_PID, static_cast<id_t>(v->pid), &info,
                               WEXITED | WNOWAIT | (timeout_s < 0 ? 0 : WNOHANG));
        const bool running = got == 0 && info.si_pid == 0;
        if ((got == 0 && !running) || (got < 0 && errno != EINTR))
            break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (running && static_cast<double>(now.tv_sec - start.tv_sec) +
                               static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 >
                           timeout_s) {
            kill(v->pid, SIGKILL);
            timeout_s = -1;
        } else if (running) {
            usleep(10000);
        }
    }
    output_file_writer_set(v->file, 0);
    int wstatus = 0;
    while (waitpid(v->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    v->pid = 0;
    return wstatus;
}

void stream_close(video* v) {
    if (v->fd >= 0)
        close(v->fd);
    v->fd = -1;
}

// The message for an encoder that ended badly, with what it said last.
void encoder_failed(video* v, const char* what, int wstatus) {
    std::string text =
        std::string("ffmpeg ") + what + " (" + status_text(wstatus) + ") writing " + v->path;
    const std::string said = log_last_line(v->log);
    if (!said.empty())
        text += ": " + said;
    std::snprintf(v->message, sizeof v->message, "%s", text.c_str());
    v->failed = true;
}

}  // namespace

video_format video_format_of(const char* path) {
    if (ends_with(path, ".mp4"))
        return video_format::mp4;
    if (ends_with(path, ".mkv"))
        return video_format::mkv;
    return video_format::none;
}

bool video_start(video* v, const char* path, output_file* file, int32_t width, int32_t height,
                 int32_t freq) {
    *v = video{path, file, video_format_of(path), 0, -1, nullptr, false, ""};
    // A socket rather than a pipe: a send with MSG_NOSIGNAL to an encoder that has gone fails
    // with EPIPE instead of raising SIGPIPE in the whole process.
    int ends[2];
    v->log = std::tmpfile();
    if (v->log == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::snprintf(v->message, sizeof v->message, "cannot start ffmpeg: %s",
                      std::strerror(errno));
        if (v->log != nullptr)
            std::fclose(v->log);
        v->log = nullptr;
        return false;
    }
    std::vector<std::string> argv_text = encoder_argv(v, width, height, freq);
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(v->log), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals wait until the encoder is recorded as its file's writer, so that a handler finds
    // it; the encoder itself starts with the mask as it was.
    const sigset_t old = output_files_signals_block();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &old);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        posix_spawnp(&v->pid, "ffmpeg", &actions, &attributes, argv.data(), environ);
    if (spawned == 0)
        output_file_writer_set(file, v->pid);
    output_files_signals_restore(&old);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    v->fd = ends[0];
    // An encoder that stops reading without ending would otherwise hold the run for ever.
    const timeval stuck{stuck_s, 0};
    setsockopt(v->fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
    if (spawned != 0) {
        std::snprintf(v->message, sizeof v->message, "cannot start ffmpeg for %s: %s", path,
                      std::strerror(spawned));
        v->pid = 0;
        stream_close(v);
        std::fclose(v->log);
        v->log = nullptr;
        return false;
    }
    return true;
}

bool video_frame_write(video* v, const graphics* g) {
    if (v->failed)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(g->pixels);
    size_t left = static_cast<size_t>(g->width) * static_cast<size_t>(g->height) * 4;
    while (left > 0) {
        const ssize_t sent = send(v->fd, bytes, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            stream_close(v);
            kill(v->pid, SIGKILL);
            encoder_failed(v, "stopped taking frames", encoder_reap(v, -1));
            return false;
        }
        if (sent <= 0) {
            // The encoder closed its end: it is ending or has ended, and says why in its log.
            stream_close(v);
            encoder_failed(v, "ended early", encoder_reap(v, 5.0));
            return false;
        }
        bytes += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

bool video_finish(video* v) {
    stream_close(v);
    if (v->pid != 0) {
        const int wstatus = encoder_reap(v, finish_s);
        if (!v->failed && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0))
            encoder_failed(v, "failed", wstatus);
    }
    if (v->log != nullptr)
        std::fclose(v->log);
    v->log = nullptr;
    return !v->failed;
}

}  // namespace blobule
