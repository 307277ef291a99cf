// The names the system's file calls are given for a user's paths, also for names Windows forbids.
#pragma once

#include <string>

// The wide-character name to open path (UTF-8) by: path itself, but for a name a Linux user may
// have and Windows forbids (a name holding ? " * < > | or a colon, as a folder named a:b), which
// under Wine is reached through the Unix file's own name. Messages keep path as it was typed.
std::wstring systemPath(const std::string& path);
