// libFuzzer target for the reader of saved worlds. Whatever the bytes, saved_world_parse either
// refuses them with a reason, or reads a world that, built and saved again, gives those very
// bytes back. The bytes are tried once as they are and once with their checksum made right, so
// that the checks past the checksum (the counts, the arguments, the cells, the food) are reached
// as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "init.h"
#include "saved_world.h"

using namespace blobule;

namespace {

[[noreturn]] void broken(const char* what, const std::string& why) {
    std::fprintf(stderr, "fuzz_saved_world: %s [%s]\n", what, why.c_str());
    std::abort();
}

void bytes_try(const std::vector<uint8_t>& bytes) {
    saved_world s;
    std::string why;
    if (!saved_world_parse(bytes.data(), bytes.size(), &s, &why)) {
        if (why.empty())
            broken("refused without a reason", why);
        return;
    }
    world* w = saved_world_build(&s);
    std::vector<uint8_t> again;
    if (!saved_world_encode(w, s.frames, &again))
        broken("read, but cannot be saved again", "");
    if (again != bytes)
        broken("read, but saved again as other bytes", "");
    world_destroy(w);
}

// FNV-1a 64 of every byte but the last 8, written over them.
void checksum_renew(std::vector<uint8_t>* bytes) {
    uint64_t h = 0xcbf29ce484222325u;
    for (size_t i = 0; i + 8 < bytes->size(); i++) {
        h ^= (*bytes)[i];
        h *= 0x100000001b3u;
    }
    std::memcpy(bytes->data() + bytes->size() - 8, &h, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    bytes_try(bytes);
    if (bytes.size() > 8) {
        checksum_renew(&bytes);
        bytes_try(bytes);
    }
    return 0;
}
