// Records each interposed call with the exact bits of its arguments.
#include "gl_recorder.h"

#include "interpose.h"

#include <windows.h>

#include <GL/gl.h>

#include <cstdio>
#include <cstring>

namespace {

// Stands in for the GL, GLU and SwapBuffers functions, logging names and argument bits instead of
// drawing. Each replacement packs its arguments with the arg helpers and passes them to record(),
// which counts the call and, unless only counting, appends it to the list. Callers read that list
// through recordedCalls() and turn an entry into text with describe(). The state is shared by the
// whole file without a lock, so recording, resetting and reading must not overlap between threads.
std::vector<RecordedCall> calls;
bool countOnly = false;
long long callCount = 0;
int matrixReads = 0;

// The count rises in both modes, while the string and vector are built only inside the branch,
// which keeps counting free of allocation. After a count-only stretch countedCalls() can therefore
// exceed the list's size.
void record(const char* name, std::initializer_list<RecordedArg> args) {
    ++callCount;
    if (!countOnly)
        calls.push_back({name, args});
}

// Starting from zero leaves the upper bytes clear for 4-byte types: 1.0f gives 0x3F800000, and the
// int -1 gives 0xFFFFFFFF, not sign-extended. T must be no larger than 8 bytes.
template <typename T> uint64_t bitsOf(T v) {
    uint64_t out = 0;
    std::memcpy(&out, &v, sizeof v);
    return out;
}

} // namespace

// All 32 values differ, so a number seen later names its matrix and element: 107 is index 6 of the
// second.
const float kRecorderMatrices[2][16] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
    {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116},
};

RecordedArg argU(uint32_t v) {
    return {'u', v};
}
RecordedArg argI(int32_t v) {
    return {'i', bitsOf(v)};
}
RecordedArg argF(float v) {
    return {'f', bitsOf(v)};
}
RecordedArg argD(double v) {
    return {'d', bitsOf(v)};
}
RecordedArg argP(const void* p) {
    return {'p', reinterpret_cast<uintptr_t>(p)};
}

std::string describe(const RecordedCall& call) {
    std::string s = call.name + "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        const RecordedArg& a = call.args[i];
        char buf[64];
        switch (a.type) {
        case 'f': {
            float f;
            uint32_t b = static_cast<uint32_t>(a.bits);
            std::memcpy(&f, &b, sizeof f);
            std::snprintf(buf, sizeof buf, "%.9g [%08x]", f, b);
            break;
        }
        case 'd': {
            double d;
            std::memcpy(&d, &a.bits, sizeof d);
            std::snprintf(buf, sizeof buf, "%.17g", d);
            break;
        }
        case 'i':
            std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(a.bits));
            break;
        default:
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a.bits));
            break;
        }
        s += (i ? ", " : "") + std::string(buf);
    }
    return s + ")";
}

// This is the live list, not a copy: a later recorded call may move its entries, and a reset
// empties it.
std::vector<RecordedCall>& recordedCalls() {
    return calls;
}

// Rewinding matrixReads makes the next glGetFloatv give the first matrix again. The count-only
// mode is left as it was.
void resetRecording() {
    calls.clear();
    callCount = 0;
    matrixReads = 0;
}

void setCountOnly(bool on) {
    countOnly = on;
}

long long countedCalls() {
    return callCount;
}

// The stand-ins. GL and GDI functions are imported through __imp_ pointers, so the pointers are
// what is replaced; GLU's are linked as plain functions and are defined under their own names.
namespace {

void APIENTRY recClearColor(GLclampf r, GLclampf g, GLclampf b, GLclampf a) {
    record("glClearColor", {argF(r), argF(g), argF(b), argF(a)});
}
void APIENTRY recClear(GLbitfield mask) {
    record("glClear", {argU(mask)});
}
void APIENTRY recLoadIdentity() {
    record("glLoadIdentity", {});
}
// Only the address is kept, so the matrix contents can't be recovered from the recording.
void APIENTRY recMultMatrixf(const GLfloat* m) {
    record("glMultMatrixf", {argP(m)});
}
void APIENTRY recRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
    record("glRotatef", {argF(angle), argF(x), argF(y), argF(z)});
}
void APIENTRY recBegin(GLenum mode) {
    record("glBegin", {argU(mode)});
}
void APIENTRY recEnd() {
    record("glEnd", {});
}
void APIENTRY recColor4f(GLfloat r, GLfloat g, GLfloat b, GLfloat a) {
    record("glColor4f", {argF(r), argF(g), argF(b), argF(a)});
}
void APIENTRY recVertex3d(GLdouble x, GLdouble y, GLdouble z) {
    record("glVertex3d", {argD(x), argD(y), argD(z)});
}
void APIENTRY recMatrixMode(GLenum mode) {
    record("glMatrixMode", {argU(mode)});
}
// Whatever pname is, 16 floats are written, so out must have room for them. The turn advances even
// while only counting.
void APIENTRY recGetFloatv(GLenum pname, GLfloat* out) {
    record("glGetFloatv", {argU(pname)});
    std::memcpy(out, kRecorderMatrices[matrixReads++ % 2], sizeof kRecorderMatrices[0]);
}
void APIENTRY recEnable(GLenum cap) {
    record("glEnable", {argU(cap)});
}
void APIENTRY recBlendFunc(GLenum s, GLenum d) {
    record("glBlendFunc", {argU(s), argU(d)});
}
void APIENTRY recViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
    record("glViewport", {argI(x), argI(y), argI(w), argI(h)});
}
BOOL WINAPI recSwapBuffers(HDC hdc) {
    record("SwapBuffers", {argP(hdc)});
    return TRUE;
}

} // namespace

// The byte count is part of the symbol name and must match the real signature: four floats make
// 16, three doubles 24. A wrong one would define a different symbol and leave the real import in
// use.
INTERPOSE_IMPORT(glClearColor, 16, recClearColor);
INTERPOSE_IMPORT(glClear, 4, recClear);
INTERPOSE_IMPORT(glLoadIdentity, 0, recLoadIdentity);
INTERPOSE_IMPORT(glMultMatrixf, 4, recMultMatrixf);
INTERPOSE_IMPORT(glRotatef, 16, recRotatef);
INTERPOSE_IMPORT(glBegin, 4, recBegin);
INTERPOSE_IMPORT(glEnd, 0, recEnd);
INTERPOSE_IMPORT(glColor4f, 16, recColor4f);
INTERPOSE_IMPORT(glVertex3d, 24, recVertex3d);
INTERPOSE_IMPORT(glMatrixMode, 4, recMatrixMode);
INTERPOSE_IMPORT(glGetFloatv, 8, recGetFloatv);
INTERPOSE_IMPORT(glEnable, 4, recEnable);
INTERPOSE_IMPORT(glBlendFunc, 8, recBlendFunc);
INTERPOSE_IMPORT(glViewport, 16, recViewport);
INTERPOSE_IMPORT(SwapBuffers, 4, recSwapBuffers);

// C linkage and APIENTRY give this definition the same symbol name that callers of the real GLU
// function refer to.
extern "C" void APIENTRY gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble zNear,
                                        GLdouble zFar) {
    record("gluPerspective", {argD(fovy), argD(aspect), argD(zNear), argD(zFar)});
}

extern "C" void APIENTRY gluLookAt(GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy,
                                   GLdouble cz, GLdouble ux, GLdouble uy, GLdouble uz) {
    record("gluLookAt", {argD(ex), argD(ey), argD(ez), argD(cx), argD(cy), argD(cz), argD(ux),
                         argD(uy), argD(uz)});
}
