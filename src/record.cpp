/*
 * Records the explorer's frames into a video without holding the explorer up while it encodes. The
 * explorer's thread copies each picture into a bounded queue, and one writer thread per recording
 * takes them out in order, encodes them and finishes the encoder. The queue, the spare buffers and
 * the flags are shared under m, and changed is signalled when they move on. A recording is
 * started, then stopped, which passes it from current to finishing, and at last settled by a poll,
 * which joins the writer, places or abandons the file and frees the recording.
 */
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "explore.h"

namespace blobule {

namespace {

// Feeds the encoder the frames as they are queued, then finishes it; a failed encoder's frames
// are let go.
void writer_run(recording* rec) {
    graphics g{};
    g.width = rec->width;
    g.height = rec->height;
    std::unique_lock lock(rec->m);
    for (;;) {
        // Leaves the loop only when ending is set and the queue is empty, so frames queued before
        // the stop are still encoded.
        rec->changed.wait(lock, [rec] { return !rec->queued.empty() || rec->ending; });
        if (rec->queued.empty())
            break;
        // Moved out of the queue, the pixels belong to this thread alone, so the encoder can read
        // them with m released.
        std::vector<uint32_t> frame = std::move(rec->queued.front());
        rec->queued.pop_front();
        const bool failed = rec->failed;
        lock.unlock();
        g.pixels = frame.data();
        const bool written = failed || video_frame_write(&rec->v, &g);
        lock.lock();
        rec->spare.push_back(std::move(frame));
        // Only the first failure gives the reason: record_frame may have set failed, for want of
        // memory, while m was released.
        if (!written && !rec->failed)
            rec->trouble = rec->v.message;
        rec->failed = rec->failed || !written;
        rec->changed.notify_all();
    }
    lock.unlock();
    const bool finished = video_finish(&rec->v);
    lock.lock();
    if (!finished && !rec->failed)
        rec->trouble = rec->v.message;
    rec->failed = rec->failed || !finished;
    rec->ended = true;
    rec->changed.notify_all();
}

bool recording_failed(recording* rec) {
    std::lock_guard lock(rec->m);
    return rec->failed;
}

void recording_end(recording* rec) {
    {
        // Set under m, so that the writer cannot test its condition, miss the change and then
        // sleep through the signal.
        std::lock_guard lock(rec->m);
        rec->ending = true;
    }
    rec->changed.notify_all();
}

// The recording, its encoder ended, placed under its name or given up; the line that says which.
std::string recording_settle(recording* rec) {
    // The join returns only because ending was set before. After it no other thread touches the
    // recording, so the fields below are read without m.
    rec->writer.join();
    std::string said;
    if (rec->failed) {
        said = "stopped recording " + rec->path + ": " + rec->trouble;
    } else if (rec->frames_nb == 0) {
        said = "recorded no frame into " + rec->path + ": nothing written";
    } else {
        std::string placed, why;
        output_file* f = rec->file;
        // Cleared so that the abandon below passes over a file already handed on for placing.
        rec->file = nullptr;
        if (output_file_place_free(f, rec->name_of, rec->names_nb, &placed, &why))
            said = "wrote " + rec->dir + "/" + placed + ", frames " +
                   std::to_string(rec->first_frame) + " to " +
                   std::to_string(rec->first_frame + rec->frames_nb - 1);
        else
            said = "cannot write " + rec->path + ": " + why;
    }
    if (rec->file != nullptr)
        output_file_abandon(rec->file);
    delete rec;
    return said;
}

}  // namespace

video_format record_format_of(const char* text) {
    if (std::strcmp(text, "mp4") == 0)
        return video_format::mp4;
    if (std::strcmp(text, "mkv") == 0)
        return video_format::mkv;
    return video_format::none;
}

const char* record_extension(video_format format) {
    return format == video_format::mkv ? "mkv" : "mp4";
}

void recorder_init(recorder* r, video_format format) {
    r->format = format;
    r->current = nullptr;
    r->finishing.clear();
}

bool record_start(recorder* r, const std::string& dir, std::function<std::string(int32_t)> name_of,
                  int32_t names_nb, int32_t width, int32_t height, int32_t freq,
                  int64_t first_frame, std::string* said) {
    auto* rec = new recording{};
    rec->dir = dir;
    rec->name_of = std::move(name_of);
    rec->names_nb = names_nb;
    rec->path = dir + "/" + rec->name_of(1);
    rec->width = width;
    rec->height = height;
    rec->first_frame = first_frame;
    const size_t frame_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    // Whole frames that fit in 256 MiB, kept within 1 to 8. At 1920 x 1080 a frame takes 8294400
    // bytes and 32 would fit, so 8; at 4096 x 4096, 4; at 10000 x 10000 the division gives 0, so
    // 1.
    rec->queued_most =
        std::clamp<size_t>(record_queued_bytes_most / frame_bytes, 1, record_queued_most);
    std::string why;
    rec->file = output_file_find(rec->path.c_str(), &why);
    if (rec->file != nullptr && !output_file_open(rec->file, true, &why)) {
        output_file_abandon(rec->file);
        rec->file = nullptr;
    }
    if (rec->file == nullptr) {
        *said = "cannot record " + rec->path + ": " + why;
        delete rec;
        return false;
    }
    freq = std::clamp(freq, 1, video_freq_max(r->format));
    if (!video_start(&rec->v, rec->path.c_str(), rec->file, width, height, freq, record_limits)) {
        *said = "cannot record " + rec->path + ": " + rec->v.message;
        output_file_abandon(rec->file);
        delete rec;
        return false;
    }
    // Started last: the writer reads the size and the encoder at once, and the failures above can
    // delete the recording with no thread to join.
    rec->writer = std::thread(writer_run, rec);
    r->current = rec;
    *said = "recording " + rec->path;
    return true;
}

void record_frame(recorder* r, const graphics* g) {
    recording* rec = r->current;
    if (rec == nullptr)
        return;
    std::unique_lock lock(rec->m);
    if (rec->failed)
        return;
    std::vector<uint32_t> frame;
    // A buffer the writer has finished with is used again, which saves an allocation when the size
    // is unchanged.
    if (!rec->spare.empty()) {
        frame = std::move(rec->spare.back());
        rec->spare.pop_back();
    }
    // The copy is made with m released, so the writer can go on taking frames meanwhile.
    lock.unlock();
    const size_t pixels_nb = static_cast<size_t>(g->width) * static_cast<size_t>(g->height);
    try {
        frame.assign(g->pixels, g->pixels + pixels_nb);
    } catch (const std::bad_alloc&) {
        lock.lock();
        rec->trouble = "no memory for a frame";
        rec->failed = true;
        return;
    }
    lock.lock();
    // Failure ends the wait too, and the frame is then dropped uncounted, so frames_nb counts just
    // the frames queued.
    rec->changed.wait(lock, [rec] { return rec->queued.size() < rec->queued_most || rec->failed; });
    if (rec->failed)
        return;
    rec->queued.push_back(std::move(frame));
    rec->frames_nb++;
    rec->changed.notify_all();
}

void record_stop(recorder* r) {
    if (r->current == nullptr)
        return;
    recording_end(r->current);
    r->finishing.push_back(r->current);
    r->current = nullptr;
}

void record_poll(recorder* r, bool wait, std::vector<std::string>* said) {
    // A failed recording ends at once, and its file goes, with the disk space it took.
    if (r->current != nullptr && (wait || recording_failed(r->current)))
        record_stop(r);
    for (size_t i = 0; i < r->finishing.size();) {
        recording* rec = r->finishing[i];
        bool settled = wait;
        if (!settled) {
            // The lock ends with this block, before recording_settle deletes the recording and its
            // mutex.
            std::lock_guard lock(rec->m);
            settled = rec->ended || rec->failed;
        }
        if (!settled) {
            i++;
            continue;
        }
        // Erasing brings the next recording to index i, so i stays as it is.
        r->finishing.erase(r->finishing.begin() + static_cast<std::ptrdiff_t>(i));
        said->push_back(recording_settle(rec));
    }
}

bool record_news(const recorder* r) {
    if (r->current != nullptr && recording_failed(r->current))
        return true;
    for (recording* rec : r->finishing) {
        std::lock_guard lock(rec->m);
        if (rec->ended || rec->failed)
            return true;
    }
    return false;
}

std::string record_line(const recorder* r) {
    const recording* rec = r->current;
    if (rec == nullptr)
        return "";
    // Read without m: frames_nb changes only in record_frame, which runs on the same thread as
    // this.
    return "recording " + rec->path + ": " + std::to_string(rec->frames_nb) +
           (rec->frames_nb == 1 ? " frame" : " frames");
}

void explore_record_toggle(explore* e, const graphics* shown) {
    if (e->rec.current != nullptr) {
        explore_record_stop(e);
        return;
    }
    // Within a run, e->frame is already the frame under way's.
    const int64_t first = e->frame;
    // Named after the values in force as it starts, as S names a world saved then.
    const args a = explore_params_args(&e->a, &e->params);
    const char* extension = record_extension(e->rec.format);
    std::string said;
    // At the rate aimed at as it starts, so that it plays as it was seen.
    const bool started = record_start(
        &e->rec, e->save_dir,
        [a, first, extension](int32_t copy) {
            // The values are captured by copy because the recording keeps this function and uses
            // it again when its file is placed, long after the toggle has returned.
            return explore_file_name(&a, first, extension, copy);
        },
        explore_copies_max, e->a.width, e->a.height, static_cast<int32_t>(std::lround(e->rate)),
        first, &said);
    explore_notice(e, said);
    if (started && shown != nullptr)
        record_frame(&e->rec, shown);
}

void explore_record_stop(explore* e) {
    record_stop(&e->rec);
}

void explore_record_frame(explore* e, const graphics* g) {
    record_frame(&e->rec, g);
    // Polled after each frame without waiting, so a failed encoder is noticed while the run goes
    // on.
    explore_record_poll(e, false);
}

void explore_record_poll(explore* e, bool wait) {
    std::vector<std::string> said;
    record_poll(&e->rec, wait, &said);
    for (const std::string& line : said)
        explore_notice(e, line);
}

}  // namespace blobule
