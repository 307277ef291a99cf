// Once-per-context GL set-up and the viewport change on resize.
#pragma once

void setupScene();
void resizeViewport(int width, int height);
