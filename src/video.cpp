#include "video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "monotonic.h"

extern char** environ;

namespace blobule {

namespace {

// The descriptor number under which the encoder finds its output.
constexpr int encoder_output_fd = 3;

bool ends_with(const char* text, const char* end) {
    const size_t text_nb = std::strlen(text), end_nb = std::strlen(end);
    return text_nb >= end_nb && std::strcmp(text + text_nb - end_nb, end) == 0;
}

int64_t now_ms() {
    return monotonic_ns() / 1'000'000;
}

std::string seconds_text(int32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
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
    // A file to be replaced is reopened through its descriptor, so that the encoder can seek in
    // it; anything else is written as a stream. The format is given, not guessed from a name.
    const std::string output = v->file->kind == output_kind::replaced
                                   ? "file:" + output_file_child_path(v->file, encoder_output_fd)
                                   : "pipe:" + std::to_string(encoder_output_fd);
    argv.insert(argv.end(), {"-y", output});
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

struct reaped {
    int wstatus;
    bool stopped;  // by this program, once its time was up
};

// Waits for the encoder up to timeout_ms (-1: stops it at once), ends what is left of its
// process group and reaps it. It is reaped only once its file no longer names it, while its
// number, and so its group's, cannot yet be reused.
reaped encoder_reap(video* v, int32_t timeout_ms) {
    const int64_t deadline = now_ms() + std::max(timeout_ms, 0);
    bool stopped = false;
    for (;;) {
        siginfo_t info = {};
        const int got = waitid(P_PID, static_cast<id_t>(v->pid), &info,
                               WEXITED | WNOWAIT | (stopped ? 0 : WNOHANG));
        const bool running = got == 0 && info.si_pid == 0;
        if ((got == 0 && !running) || (got < 0 && errno != EINTR))
            break;
        if (running && (timeout_ms < 0 || now_ms() >= deadline)) {
            kill(-v->pid, SIGKILL);
            stopped = true;
        } else if (running) {
            usleep(5000);
        }
    }
    // Whatever the encoder started goes with it.
    kill(-v->pid, SIGKILL);
    output_file_writer_set(v->file, 0);
    int wstatus = 0;
    while (waitpid(v->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    v->pid = 0;
    return {wstatus, stopped};
}

void stream_close(video* v) {
    if (v->fd >= 0)
        close(v->fd);
    v->fd = -1;
}

void video_fail(video* v, const std::string& text) {
    std::snprintf(v->message, sizeof v->message, "%s", text.c_str());
    v->failed = true;
}

// The message for an encoder that ended on its own, badly, with what it said last.
void encoder_failed(video* v, const char* what, int wstatus) {
    std::string text =
        std::string("ffmpeg ") + what + " (" + status_text(wstatus) + ") writing " + v->path;
    const std::string said = log_last_line(v->log);
    if (!said.empty())
        text += ": " + said;
    video_fail(v, text);
}

// Whether the encoder read all it was sent before it let go of the stream: a socket closed with
// data unread leaves ECONNRESET on this end. Its group has ended, and the kernel lets go of its
// end as the last of them dies.
bool stream_all_taken(const video* v) {
    pollfd p = {v->fd, POLLIN, 0};
    const int64_t deadline = now_ms() + 1000;
    while ((p.revents & (POLLHUP | POLLERR)) == 0 && now_ms() < deadline)
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0))) < 0 &&
            errno != EINTR)
            break;
    int error = 0;
    socklen_t size = sizeof error;
    return (p.revents & POLLHUP) != 0 &&
           getsockopt(v->fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

video_format video_format_of(const char* path) {
    if (ends_with(path, ".mp4"))
        return video_format::mp4;
    if (ends_with(path, ".mkv"))
        return video_format::mkv;
    return video_format::none;
}

int32_t video_freq_max(video_format format) {
    return format == video_format::mkv ? 1000 : 1000000;
}

bool video_start(video* v, const char* path, output_file* file, int32_t width, int32_t height,
                 int32_t freq, video_limits limits) {
    *v = video{path, file, video_format_of(path), limits, 0, -1, nullptr, 0, false, ""};
    // A socket rather than a pipe: a send with MSG_NOSIGNAL to an encoder that has gone fails
    // with EPIPE instead of raising SIGPIPE, and a close with data unread is seen.
    int ends[2];
    v->log = std::tmpfile();
    if (v->log == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        video_fail(v, std::string("cannot start ffmpeg: ") + std::strerror(errno));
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
    // In this order, so that no descriptor is covered before it is copied: the output may be
    // this process's stdout, and the others may hold any number from 3 up.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(v->log), 2);
    posix_spawn_file_actions_adddup2(&actions, output_file_child_fd(file), encoder_output_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, encoder_output_fd + 1);
    // The signals wait until the encoder is recorded as its file's writer, so that a handler
    // finds it; the encoder itself starts with the mask as it was, in a group of its own, out
    // of reach of the terminal's signals, which this program handles for it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &old);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int spawned =
        posix_spawnp(&v->pid, "ffmpeg", &actions, &attributes, argv.data(), environ);
    if (spawned == 0)
        output_file_writer_set(file, v->pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    v->fd = ends[0];
    if (spawned != 0) {
        video_fail(v,
                   std::string("cannot start ffmpeg for ") + path + ": " + std::strerror(spawned));
        v->pid = 0;
        stream_close(v);
        std::fclose(v->log);
        v->log = nullptr;
        return false;
    }
    fcntl(v->fd, F_SETFL, fcntl(v->fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool video_frame_write(video* v, const graphics* g) {
    if (v->failed)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(g->pixels);
    size_t left = static_cast<size_t>(g->width) * static_cast<size_t>(g->height) * 4;
    // The time runs from when the frame is offered, however the encoder takes it.
    const int64_t deadline = now_ms() + v->limits.take_ms;
    while (left > 0) {
        const ssize_t sent = send(v->fd, bytes, left, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            left -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t remaining = deadline - now_ms();
            pollfd p = {v->fd, POLLOUT, 0};
            if (remaining > 0 && (poll(&p, 1, static_cast<int>(remaining)) >= 0 || errno == EINTR))
                continue;
            stream_close(v);
            encoder_reap(v, -1);
            video_fail(v, "ffmpeg took no frame for " + seconds_text(v->limits.take_ms) +
                              " writing " + v->path + ", and was stopped");
            return false;
        }
        // The encoder closed its end: it is ending or has ended, and says why in its log.
        stream_close(v);
        if (const reaped r = encoder_reap(v, 5000); r.stopped)
            video_fail(v, std::string("ffmpeg stopped reading but did not end writing ") + v->path +
                              ", and was stopped");
        else
            encoder_failed(v, "ended early", r.wstatus);
        return false;
    }
    v->frames_nb++;
    return true;
}

bool video_finish(video* v) {
    if (v->pid != 0) {
        // The end of the stream, while this end stays open to learn whether all was taken.
        shutdown(v->fd, SHUT_WR);
        const reaped r = encoder_reap(v, v->limits.finish_ms);
        if (r.stopped)
            video_fail(v, "ffmpeg had not ended " + seconds_text(v->limits.finish_ms) +
                              " after the last frame writing " + v->path + ", and was stopped");
        else if (!(WIFEXITED(r.wstatus) && WEXITSTATUS(r.wstatus) == 0))
            encoder_failed(v, "failed", r.wstatus);
        else if (!stream_all_taken(v))
            encoder_failed(v, "ended without taking every frame", r.wstatus);
    }
    stream_close(v);
    if (v->log != nullptr)
        std::fclose(v->log);
    v->log = nullptr;
    return !v->failed;
}

}  // namespace blobule
