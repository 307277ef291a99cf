// The fixed camera, the captured view and tilt matrices, depth test and additive blend.
#include "scene.h"

#include "state/vis_state.h"

#include <GL/gl.h>
#include <GL/glu.h>

void setupScene() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // A window with no client height has no aspect; a square one keeps the projection sound.
    const double aspect = visState.clientHeight > 0
                              ? static_cast<double>(visState.clientWidth) / visState.clientHeight
                              : 1.0;
    gluPerspective(35.0, aspect, 1.0, 8.0);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    glGetFloatv(GL_MODELVIEW_MATRIX, visState.viewMatrix);
    glLoadIdentity();
    glRotatef(30.0f, 1.0f, 0.0f, 0.0f);
    glGetFloatv(GL_MODELVIEW_MATRIX, visState.tiltMatrix);

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_DST_ALPHA);
}

void resizeViewport(int width, int height) {
    glViewport(0, 0, width, height);
}
