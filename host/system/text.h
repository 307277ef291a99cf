// UTF-8 inside vishost, UTF-16 at the system's wide-character interfaces.
#pragma once

#include <string>

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// s with A to Z made a to z (other bytes as they are), for comparing names without case.
std::string lowerAscii(std::string s);
