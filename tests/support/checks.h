// Small checks and fills the plug-in's tests share.
#pragma once

#include "vis_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Sets the 72 bytes a frame samples (every fourth of the first 288 of channel 0) so that they
// add up to sum (0 to 18360), as evenly as they can.
void setSampledSum(winampVisModule* mod, int sum);

// Every pixel is rgb (0x00RRGGBB), and there is at least one.
::testing::AssertionResult allPixelsAre(const std::vector<uint32_t>& pixels, uint32_t rgb);

// The window's client area, as it is on screen, shows only rgb.
::testing::AssertionResult windowShowsOnly(HWND hwnd, uint32_t rgb);
