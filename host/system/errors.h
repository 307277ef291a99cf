// How vishost reports a failure: one line on stderr, and a failed system step named in words.
#pragma once

#include <windows.h>

#include <string>

// Prints one error line, "vishost: error: ...", on stderr.
void printError(const std::string& message);

// "step: the system's words for code (0x...)", for an HRESULT or a GetLastError code.
std::string systemError(const std::string& step, HRESULT code);
// The same line with words of the caller's own, for codes the system has none for.
std::string errorWithCode(const std::string& step, const std::string& words, HRESULT code);
std::string lastError(const std::string& step);
