// A recording stand-in for the GL, GLU and SwapBuffers calls of the frame and the scene set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedArg {
    char type; // 'u' unsigned or enum, 'i' int, 'f' float, 'd' double, 'p' pointer
    uint64_t bits;
};

struct RecordedCall {
    std::string name;
    std::vector<RecordedArg> args;
};

RecordedArg argU(uint32_t v);
RecordedArg argI(int32_t v);
RecordedArg argF(float v);
RecordedArg argD(double v);
RecordedArg argP(const void* p);

std::string describe(const RecordedCall& call);

// The calls made since the last reset.
std::vector<RecordedCall>& recordedCalls();
void resetRecording();

// While counting, calls are only counted (no allocation), for measuring the frame's own cost.
void setCountOnly(bool countOnly);
long long countedCalls();

// glGetFloatv hands out these two matrices in turn, first view then tilt.
extern const float kRecorderMatrices[2][16];
