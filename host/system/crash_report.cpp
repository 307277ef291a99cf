// The process's last exception filter: one line about the crash, then the crash's exit code.
#include "system/crash_report.h"

#include "system/text.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

std::atomic<int> crashCode{1};
std::atomic<HMODULE> pluginModule{nullptr};

const char* exceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
        return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW:
        return "integer overflow";
    case EXCEPTION_IN_PAGE_ERROR:
        return "page that could not be read in";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return "misaligned access";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return "array bounds exceeded";
    case EXCEPTION_BREAKPOINT:
        return "breakpoint";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
        return "floating-point exception";
    default:
        return nullptr;
    }
}

// Runs on the crashed thread, maybe with little stack left and a lock of the C library held:
// it formats into its own buffer and writes with the system call alone.
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* e = info->ExceptionRecord;
    char what[48];
    if (const char* name = exceptionName(e->ExceptionCode))
        std::snprintf(what, sizeof what, "%s", name);
    else
        std::snprintf(what, sizeof what, "exception 0x%08lx",
                      static_cast<unsigned long>(e->ExceptionCode));
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(e->ExceptionAddress), &module))
        GetModuleFileNameA(module, path, sizeof path);
    const char* base = path;
    for (char* c = path; *c; ++c) {
        if (*c == '\\' || *c == '/')
            base = c + 1;
        // No room here to write names out as printable() does: what a terminal acts on goes.
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            *c = '?';
    }
    char detail[48] = "";
    if (e->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && e->NumberParameters >= 2)
        std::snprintf(detail, sizeof detail, " (%s 0x%08lx)",
                      e->ExceptionInformation[0] == 8   ? "executing"
                      : e->ExceptionInformation[0] == 1 ? "writing"
                                                        : "reading",
                      static_cast<unsigned long>(e->ExceptionInformation[1]));
    char line[512];
    const int n =
        std::snprintf(line, sizeof line, "vishost: error: %s crashed: %s at 0x%08lx%s%s%s\n",
                      module && module == pluginModule.load() ? "the plug-in" : "vishost", what,
                      static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(e->ExceptionAddress)),
                      *base ? " in " : "", base, detail);
    DWORD wrote = 0;
    if (n > 0)
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line,
                  static_cast<DWORD>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1),
                  &wrote, nullptr);
    // Ends at once: no DLL's detach code runs after a crash that may have left its state broken.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(crashCode.load()));
    return EXCEPTION_EXECUTE_HANDLER;
}

// A C++ exception that nothing caught, on any thread (std::terminate would abort with the
// runtime's own code, 3, which is the audio failure's).
[[noreturn]] void onTerminate() {
    std::string what = "an exception nothing caught";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what += ": ";
            what += x.what();
        } catch (...) {
        }
    }
    const std::string line = "vishost: error: vishost crashed: " + printable(what) + "\n";
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &wrote,
              nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(crashCode.load()));
    std::abort();
}

} // namespace

void reportCrashes(int exitCode) {
    crashCode = exitCode;
    std::set_terminate(onTerminate);
    // NOTE: the MinGW start-up code sets a filter of its own before main(); this one replaces
    // it. Wine calls it before it would look for a debugger (the test prefix has none).
    SetUnhandledExceptionFilter(onCrash);
}

void setCrashPlugin(HMODULE plugin) {
    pluginModule = plugin;
}
