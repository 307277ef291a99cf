// The names the system's file calls are given for a user's paths: under Wine, a Linux name
// reaches exactly its own file.
#pragma once

#include <string>
#include <vector>

// The wide-character name to open path (UTF-8, or the bytes of a Linux name) by. On Windows,
// path itself. Under Wine, a Linux name (absolute, relative to a current folder on Linux's own
// drive, or on that drive by its letter) reaches exactly the Linux file of that name: in its
// case, with names Windows forbids (? " * < > |, colons) or keeps for its devices (COM1.wav,
// nul.flac), bytes that are no UTF-8, and a backslash that is part of a name where the name so
// taken stands. Names on Wine's other drives keep Windows's rules. Messages keep path as typed.
std::wstring systemPath(const std::string& path);

// Whether a file may be made at path by its wide-character name: false, under Wine, for a Linux
// name holding bytes that are no UTF-8 or a backslash of its own, which only an existing file
// can be reached by.
bool sayableName(const std::string& path);

// The command line's arguments (after the program's name) from the system's wide-character
// copy of them: UTF-8, or under Wine the bytes Linux was given for each, where those bytes are
// no UTF-8 and so arrive in the wide copy changed.
std::vector<std::string> rawArguments(const std::vector<std::wstring>& wide);
