// Replacing a function this program imports from a system DLL, for every caller linked into it.
#pragma once

// The program's code reaches an imported function through the pointer __imp__NAME@BYTES; defining
// that pointer here, ahead of the import library, points every such call at replacement instead.
// argBytes is the size of the function's arguments (its stdcall decoration).
#define INTERPOSE_IMPORT(fn, argBytes, replacement)                                                \
    extern "C" void* interposed_##fn __asm__("__imp__" #fn "@" #argBytes);                         \
    void* interposed_##fn = reinterpret_cast<void*>(&replacement)
