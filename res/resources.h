/*
 * The application's resources, linked into the program as constant bytes.
 */
#pragma once

#include <cstddef>

// The application icon: a 64 x 64 BMP with alpha, drawn by res/make_icon.sh.
extern const unsigned char IDI_ICON1[];
extern const size_t IDI_ICON1_SIZE;
