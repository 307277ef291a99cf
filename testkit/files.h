// Paths and files for the tests and the benchmarks: the built DLL beside them, fresh scratch
// folders, whole files read and written.
#pragma once

#include <string>

// The folder holding the running program, with a trailing backslash: in the code page, for the
// ANSI functions, or whole, for the wide ones.
std::string exeDir();
std::wstring exeDirWide();

// The built plug-in beside the programs.
std::string builtPluginPath();

// A new empty folder under the system's temporary folder, with a trailing backslash.
std::string makeScratchDir(const char* tag);

// Copies the built plug-in into dir under name; returns the copy's full path.
std::string copyPlugin(const std::string& dir, const char* name = "quadspin.dll");

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
