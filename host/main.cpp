// vishost: plays the media player's part for a visualisation plug-in, to tracks of audio.
#include "audio/audio_source.h"
#include "audio/decoders.h"
#include "audio/live_capture.h"
#include "audio/playlist.h"
#include "run/chosen_track.h"
#include "system/exit_codes.h"
#include "run/frame_source.h"
#include "run/host_window.h"
#include "run/list_length.h"
#include "output/progress_feed.h"
#include "listings.h"
#include "cli/options.h"
#include "output/video.h"
#include "output/wav_writer.h"
#include "plugin/plugin_loader.h"
#include "cli/run_outputs.h"
#include "system/crash_report.h"
#include "system/errors.h"
#include "system/path.h"
#include "system/progress_line.h"
#include "system/text.h"
#include "run/vis_run.h"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

namespace {

int fail(int code, const std::string& message) {
    printError(message);
    return code;
}

// The command line as UTF-8 (or a Linux name's own bytes), from the system's wide-character
// copy of it, so that names outside the code page arrive whole.
std::vector<std::string> arguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> wide;
    for (int i = 1; argv && i < argc; ++i)
        wide.push_back(argv[i]);
    LocalFree(argv);
    return rawArguments(wide);
}

// quadspin.dll in vishost's own folder: the plug-in run when --plugin names none.
std::string pluginBeside() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.erase(path.find_last_of(L"\\/") + 1);
    return narrow(path) + "quadspin.dll";
}

// Set by Ctrl+C, Ctrl+Break or the console's closing; the run ends as when its window closes.
// It lives as long as the process, since the handler may be called until the process ends.
std::atomic<bool> interruptFlag{false};

BOOL WINAPI onConsoleSignal(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        interruptFlag.store(true);
        return TRUE;
    }
    }
    return FALSE;
}

// A folder for the captured frames, made if it is not there.
bool makeFolder(const std::string& path) {
    const std::wstring w = systemPath(path);
    if (CreateDirectoryW(w.c_str(), nullptr))
        return true;
    const DWORD attributes = GetFileAttributesW(w.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What a step of host() returns when the run goes on; any other value is the exit code.
constexpr int kGoOn = -1;

// The command the user typed, for usage hints: VISHOST_COMMAND when a wrapper sets it.
std::string commandName() {
    wchar_t value[256];
    const DWORD n = GetEnvironmentVariableW(L"VISHOST_COMMAND", value, 256);
    // Shown through printError, which makes it safe to print as every name.
    return n > 0 && n < 256 ? narrow(std::wstring(value, n)) : "vishost";
}

int parse(Options& opt) {
    std::string error;
    if (!parseOptions(arguments(), opt, error))
        return fail(kExitUsage, error + "; " + commandName() + " --help lists the options");
    if (opt.help) {
        std::fputs(usageText().c_str(), stdout);
        return listed(kExitOk);
    }
    if (opt.listOptions) {
        std::fputs(optionListText().c_str(), stdout);
        return listed(kExitOk);
    }
    if (opt.plugin.empty() && !opt.listDevices)
        opt.plugin = pluginBeside();
    return kGoOn;
}

// Before anything is opened or written: no output may destroy an input or a user's file, and
// each can be made where it is named.
int checkOutputs(const Options& opt, const RunOutputs& outputs) {
    std::string error;
    if (!outputs.check(opt, error))
        return fail(kExitUsage, error);
    return outputs.checkFolders(error) ? kGoOn : fail(kExitOutput, error);
}

// The most entries of the list read before a run: as many as the list's length is summed over.
constexpr size_t kCheckedEntries = ListLength::kMaxCounted;

// Reads the list out (its first kCheckedEntries entries), past --track's entry too: an output
// that names an entry of a playlist would replace it (the run skips that entry, but the output
// is still written, and a wrapper's after the run), so it is refused. With judge, also the
// ending of a run that would have nothing to play.
int checkEntries(const Options& opt, const RunOutputs& outputs, bool judge) {
    if (opt.config || opt.live || opt.audio.empty())
        return kGoOn;
    TrackList tracks(opt.audio, [&](const std::string& path) { return outputs.refusal(path); });
    const ChosenTrack chosen(opt.track);
    Track t;
    std::string first; // the first error of an entry that counts, when none may play
    bool playable = false;
    while (tracks.taken() < kCheckedEntries && tracks.next(t)) {
        if (!t.error.empty() && !outputs.refusal(t.path).empty())
            return fail(kExitUsage, outputs.entryRefusal(t.path));
        if (!judge || !chosen.wanted(tracks))
            continue;
        if (t.error.empty())
            audioFileStands(t.path, t.error);
        if (t.error.empty())
            playable = true;
        else if (first.empty())
            first = t.error;
    }
    const bool whole = tracks.taken() < kCheckedEntries;
    if (judge && whole && chosen.beyondEnd(tracks))
        return fail(kExitAudio, chosen.beyondEndError(tracks));
    if (judge && whole && !playable)
        return fail(kExitAudio, first);
    return kGoOn;
}

// --dry-run, once the words and outputs are known good: the list's entries as checkEntries
// judges them, and the plug-in's file looked for.
int dryRun(const Options& opt, const RunOutputs& outputs) {
    if (const int code = checkEntries(opt, outputs, true); code != kGoOn)
        return code;
    std::string error;
    // --sound-only with --fps loads no plug-in at all.
    const bool loadsPlugin = !opt.listDevices && !(opt.soundOnly && opt.fps > 0);
    if (loadsPlugin && !pluginFileStands(opt.plugin, error))
        return fail(kExitPlugin, error);
    return kExitOk;
}

// Opens the tracks in order until one plays, saying why for each that does not.
int openTracks(VisRun& run) {
    const Options& opt = *run.input.options;
    if (opt.config || opt.live || run.input.tracks->empty())
        return kGoOn;
    const ChosenTrack chosen(opt.track);
    chosen.narrow(*run.input.tracks);
    Track t;
    while (run.input.tracks->next(t)) {
        if (*run.signals.interrupted)
            return kExitInterrupted;
        if (!chosen.wanted(*run.input.tracks))
            continue;
        if ((run.input.firstSource = openTrack(t))) {
            run.input.firstTrack = t;
            return kGoOn;
        }
    }
    if (chosen.beyondEnd(*run.input.tracks))
        return fail(kExitAudio, chosen.beyondEndError(*run.input.tracks));
    return kExitAudio; // each track's line has been printed
}

int startLive(VisRun& run, LiveCapture& live) {
    const Options& opt = *run.input.options;
    if (!opt.live || opt.config)
        return kGoOn;
    std::string error;
    if (!live.open(opt.liveDevice, error))
        return fail(kExitCapture, error);
    run.input.live = &live;
    return kGoOn;
}

// The run's sound format, decided once the first track or the live input is open: theirs, or
// else silence's.
void decideFormat(VisRun& run) {
    if (run.input.live)
        run.input.format = {run.input.live->sampleRate(), 2};
    else if (run.input.firstSource)
        run.input.format = {run.input.firstSource->sampleRate,
                            std::min(run.input.firstSource->channels, 2)};
}

// The run's sound, at the run's rate from start to end.
int openRecord(VisRun& run, WavWriter& record) {
    const Options& opt = *run.input.options;
    if (opt.record.empty() || opt.config)
        return kGoOn;
    std::string error;
    if (!record.open(opt.record, run.input.format.rate, opt.overwrite, error))
        return fail(kExitOutput, error);
    run.writers.record = &record;
    return kGoOn;
}

int loadModule(VisRun& run, LoadedPlugin& plugin) {
    const Options& opt = *run.input.options;
    std::string error;
    if (!loadPlugin(opt.plugin, plugin, error))
        return fail(kExitPlugin, error);
    setCrashPlugin(plugin.dll);
    if (opt.module >= static_cast<int>(plugin.modules.size()))
        return fail(kExitPlugin, "the plug-in has " + std::to_string(plugin.modules.size()) +
                                     " module(s); there is no module " +
                                     std::to_string(opt.module));
    run.input.module = plugin.modules[static_cast<size_t>(opt.module)];
    return kGoOn;
}

// --sound-only: the run's sound, --record's, with nothing drawn. Its frames' rate is --fps, or
// else the module's: then the plug-in is loaded for its module's delayMs and latencyMs alone (no
// window, no Init), kept loaded as a drawn run keeps it.
int soundOnly(VisRun& run, WavWriter& record) {
    const Options& opt = *run.input.options;
    winampVisModule frameRate = {};
    if (opt.fps <= 0) {
        LoadedPlugin plugin;
        if (const int code = loadModule(run, plugin); code != kGoOn)
            return code;
        frameRate.delayMs = run.input.module->delayMs;
        frameRate.latencyMs = run.input.module->latencyMs;
    }
    run.input.module = &frameRate;
    if (const int code = openRecord(run, record); code != kGoOn)
        return code;
    soundOnlyRun(run);
    return kGoOn;
}

int openOutputs(VisRun& run, VideoWriter& video) {
    const Options& opt = *run.input.options;
    if (!opt.captureDir.empty() && !makeFolder(opt.captureDir))
        return fail(kExitOutput, "cannot make the capture folder " + opt.captureDir);
    if (!opt.video.empty()) {
        std::string error;
        if (!video.open(opt.video, opt.overwrite, error))
            return fail(kExitOutput, error);
        run.writers.video = &video;
    }
    return kGoOn;
}

int openHostWindow(VisRun& run, const LoadedPlugin& plugin) {
    run.signals.host =
        createHostWindow(run.input.options->config ? nullptr : &run, plugin.header->description);
    if (!run.signals.host)
        return fail(kExitOutput, "cannot create the host window");
    // The player fills these before it calls any entry point; the sound's format comes with
    // the first track (the visualisation thread fills it in before Init).
    run.input.module->hwndParent = run.signals.host;
    run.input.module->hDllInstance = plugin.dll;
    return kGoOn;
}

int runConfig(VisRun& run) {
    if (run.input.options->verbose)
        printLine(run.input.report, "call Config\n");
    run.input.module->Config(run.input.module);
    DestroyWindow(run.signals.host);
    run.signals.host = nullptr;
    return kExitOk;
}

// The visualisation thread's run, with this thread pumping the host window's messages.
int runVisualisation(VisRun& run) {
    run.signals.doneMessage = kRunDone;
    HANDLE thread = CreateThread(nullptr, 0, visThread, &run, 0, nullptr);
    if (!thread) {
        DestroyWindow(run.signals.host);
        run.signals.host = nullptr;
        return fail(kExitSystem, lastError("cannot start the visualisation thread"));
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    run.signals.host = nullptr; // destroyed when the run was done
    return kGoOn;
}

// The summary line, and the run's ending as the exit code. A run that failed says so in its
// one error line instead: the summary shares standard error with it. A run whose reader of
// standard output left says nothing, as a Unix tool ended by SIGPIPE.
int report(const VisRun& run) {
    const EndingRow& ending = endingRow(run.result.ending);
    if (!ending.saysError && run.result.ending != Ending::ReaderGone)
        printLine(run.input.report, "vishost: %lld frames in %.1f s (%.1f fps); ended: %s\n",
                  run.result.frames, run.result.elapsed,
                  run.result.elapsed > 0
                      ? static_cast<double>(run.result.frames) / run.result.elapsed
                      : 0.0,
                  ending.words);
    std::fflush(run.input.report);
    progressFeed().ended(ending.words, run.result.frames);
    // The plug-in stays loaded: the player unloads it only when it exits.
    return ending.saysError ? fail(ending.code, run.result.error) : ending.code;
}

int host() {
    Options opt;
    int code = parse(opt);
    if (code != kGoOn)
        return code;
    if (opt.listDevices)
        return listDevices();
    const RunOutputs outputs(opt);
    if (opt.listTracks)
        return listTracks(opt, outputs);
    if ((code = checkOutputs(opt, outputs)) != kGoOn)
        return code;
    if (opt.dryRun)
        return dryRun(opt, outputs);
    // Only an output that may replace a file can replace a playlist's entry.
    if (opt.overwrite && (code = checkEntries(opt, outputs, false)) != kGoOn)
        return code;
    VisRun run;
    run.input.options = &opt;
    // Every message goes to standard error: standard output carries only data (--video -, the
    // listings).
    run.input.report = stderr;
    if (!opt.progress.empty()) {
        std::string error;
        if (!progressFeed().open(opt.progress, opt.overwrite, error))
            return fail(kExitOutput, error);
    }
    // From here on Ctrl+C ends the run as a closed window does, also while tracks open.
    // NOTE: under Wine, SIGINT to the process (Ctrl+C in its terminal) arrives as CTRL_C_EVENT.
    run.signals.interrupted = &interruptFlag;
    SetConsoleCtrlHandler(onConsoleSignal, TRUE);
    // The refusal keeps its own copy of the outputs: the list's length is summed on a thread
    // that may outlive this function by the time a decoder's open takes.
    TrackList tracks(opt.audio,
                     [outputs](const std::string& path) { return outputs.refusal(path); });
    run.input.tracks = &tracks;
    LiveCapture live;
    WavWriter record;
    LoadedPlugin plugin;
    VideoWriter video;
    if ((code = openTracks(run)) != kGoOn || (code = startLive(run, live)) != kGoOn)
        return code;
    decideFormat(run);
    if (opt.soundOnly)
        return (code = soundOnly(run, record)) != kGoOn ? code : report(run);
    if ((code = loadModule(run, plugin)) != kGoOn || (code = openOutputs(run, video)) != kGoOn ||
        (code = openRecord(run, record)) != kGoOn || (code = openHostWindow(run, plugin)) != kGoOn)
        return code;
    if (opt.config)
        return runConfig(run);
    if ((code = runVisualisation(run)) != kGoOn)
        return code;
    return report(run);
}

} // namespace

int main() {
    // NOTE: the C runtime writes "\r\n" for "\n" in text mode; every line ends in "\n" alone,
    // for the scripts and pipes that read it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    reportCrashes(kExitCrash);
    int code = kExitSystem;
    try {
        code = host();
    } catch (const std::bad_alloc&) {
        code = fail(kExitSystem, "out of memory");
    }
    progressFeed().end(code);
    return code;
}
