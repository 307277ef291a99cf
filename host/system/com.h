// COM on a thread: joined once, in the multithreaded apartment, and left when the thread is done.
#pragma once

#include <objbase.h>

// Joins this thread to COM's multithreaded apartment for the object's life, where Media
// Foundation's readers and WASAPI's clients may move between threads. One per thread, at the
// top of the thread's function; nested ones are harmless.
class ComApartment {
public:
    ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment() {
        if (joined_)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool joined_;
};
