// Counting the heap allocations a loaded DLL makes, by redirecting its imports of the allocators.
#pragma once

#include <windows.h>

// Redirects dll's imports of malloc, calloc, realloc (msvcrt) and HeapAlloc, LocalAlloc,
// GlobalAlloc (kernel32) to counting wrappers. Returns how many imports were redirected.
int countHeapAllocations(HMODULE dll);

long long heapAllocations();
