// Writes a cairo image as an indexed (palette) PNG: flat cartoon frames fit
// in 256 colours and come out about a third of the size of RGBA files.
#pragma once

#include <cairo.h>

#include <string>

namespace frameart {

bool writeIndexedPng(cairo_surface_t* surface, const std::string& path);

}  // namespace frameart
