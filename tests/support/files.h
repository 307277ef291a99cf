// Paths the tests need: the built DLL beside them and fresh scratch folders.
#pragma once

#include <string>

// The folder holding the running test program, with a trailing backslash.
std::string exeDir();

// The built plug-in beside the test programs.
std::string builtPluginPath();

// A new empty folder under the system's temporary folder, with a trailing backslash.
std::string makeScratchDir(const char* tag);

// Copies the built plug-in into dir under name; returns the copy's full path.
std::string copyPlugin(const std::string& dir, const char* name = "quadspin.dll");

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
