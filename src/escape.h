// The escape watcher: once the window is up, looks at the pending input twice a second and sets
// escape_pressed on a key-down of Escape; the display thread turns that into stop.
#pragma once

namespace blobule {

// Thread body; its argument is the sync record.
void* escape_main(void* arg);

}  // namespace blobule
