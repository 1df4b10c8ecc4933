#include "picture_png.h"

#include <png.h>

#include <cerrno>
#include <memory>
#include <new>

namespace blobule {

namespace {

bool memory_short(output_file* f) {
    if (f->error == 0)
        f->error = ENOMEM;
    return false;
}

}  // namespace

bool picture_png_write(output_file* f, const graphics* g) {
    // libpng's simplified writer reports its failures as results, not through a long jump. It
    // reads rows of bytes, so the pixels (0x00RRGGBB words) are laid out as red, green, blue.
    const size_t pixels_nb = static_cast<size_t>(g->width) * static_cast<size_t>(g->height);
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[pixels_nb * 3]);
    if (rgb == nullptr)
        return memory_short(f);
    for (size_t i = 0; i < pixels_nb; i++) {
        rgb[3 * i] = static_cast<uint8_t>(g->pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(g->pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(g->pixels[i]);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(g->width);
    image.height = static_cast<png_uint_32>(g->height);
    image.format = PNG_FORMAT_RGB;
    const auto stride = static_cast<png_int_32>(g->width) * 3;
    // Room for the worst case, so that the picture is compressed once.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::unique_ptr<uint8_t[]> png(new (std::nothrow) uint8_t[size]);
    if (png == nullptr)
        return memory_short(f);
    if (!png_image_write_to_memory(&image, png.get(), &size, 0, rgb.get(), stride, nullptr)) {
        png_image_free(&image);
        return memory_short(f);
    }
    return output_file_write(f, png.get(), size) && output_file_flush(f);
}

}  // namespace blobule
