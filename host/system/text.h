// UTF-8 inside vishost, UTF-16 at the system's wide-character interfaces, and names made safe
// to print.
#pragma once

#include <string>

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// s with A to Z made a to z (other bytes as they are), for comparing names without case.
std::string lowerAscii(std::string s);

// name as it may be shown on a terminal: control characters (C0 with tab and newline, DEL, C1),
// the bidirectional controls and line separators written out visibly ("\x1b", "\u202e"),
// and bytes that are no UTF-8 as "\xHH"; everything else as it is. What comes out holds no
// byte a terminal acts on, so a name stays on its line and cannot move the cursor, clear the
// screen or reorder the text after it. Made safe twice, a name
// comes out as it did once.
std::string printable(const std::string& name);
