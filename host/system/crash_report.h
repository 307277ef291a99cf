// A crash anywhere in the process (the plug-in, a decoder, vishost) ends it with one error line
// naming the exception and where it happened, and an exit code of its own.
#pragma once

#include <windows.h>

// From now on an exception that nothing handles, on any thread, prints "vishost: error: ...
// crashed: <exception> at <address> in <module>" and ends the process with exitCode.
void reportCrashes(int exitCode);

// The plug-in's module, so that a crash inside it is called the plug-in's.
void setCrashPlugin(HMODULE plugin);
