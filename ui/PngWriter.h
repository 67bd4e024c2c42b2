#pragma once
#include <string>

#include "ui/Surface.h"

namespace ui {

// Writes the surface as an 8-bit RGBA PNG, for snapshots a person can look at. The colour is
// taken back out of its premultiplied form rounding up, so that LoadPngBitmap of the file gives
// exactly the surface's pixels again (fully transparent pixels come back as 0). False, with no
// file left behind, when the surface is empty or the file cannot be written.
bool WritePngFile(const Surface& surface, const std::string& path);

}  // namespace ui
