// A frame as the 4:2:0 planes of a video: BT.601 limited range, in SSE2 and a pixel at a time.
#pragma once

#include "output/capture.h"

// The frame (any pixel format) as BT.601 limited-range 4:2:0 planes of width x height (both
// even): Y, then U, then V, width * height * 3 / 2 bytes at planes. The frame's top left corner
// is the picture's; what lies past the frame is black, and what lies past the picture is cut.
// Eight pixels at a time in SSE2.
void toYuv420(const Image& frame, int width, int height, unsigned char* planes);
// The same conversion a pixel at a time: what toYuv420 gives, byte for byte.
void toYuv420Scalar(const Image& frame, int width, int height, unsigned char* planes);
