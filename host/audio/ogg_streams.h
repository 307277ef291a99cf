// Finding the streams of an Ogg file's parts: which sound codecs they hold, the headers of the
// Vorbis stream that vishost plays, and where the next part starts.
#pragma once

#include "audio/audio_source.h"
#include "audio/ogg_pages.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// stb_vorbis's whole memory: its set-up (codebooks, floors, residues, the decoded window) and
// its scratch space. Measured: about 175 KiB for libvorbis's stereo at 44.1 kHz (the fixtures),
// 215 KiB for stereo at 96 kHz and 755 KiB for 5.1 at its highest quality; this is 5 times that.
// A setup header longer than it cannot be decoded.
constexpr int kArenaBytes = 4 << 20;

// The three header packets of an Ogg file's Vorbis stream, and where its audio pages begin.
struct VorbisHeaders {
    uint32_t serial = 0;
    std::vector<unsigned char> packets[3]; // identification, comment, setup
    size_t audioAt = 0;                    // offset of the page after the setup header's
};

// Whether the n bytes `what` begin the size bytes at p.
bool startsWith(const unsigned char* p, size_t size, const char* what, size_t n);

// "no good Ogg page in 16 MiB": what damage the page search gave up on is called.
std::string noGoodPage();

// Finds the Vorbis stream of the part of an Ogg that starts at `from` and reads its headers,
// checking its comment header's lengths and counts. Refused or OtherDecoder (the status) with
// the reason (without the file's name) when it has none that vishost can play.
OpenStatus findVorbisStream(const unsigned char* bytes, size_t size, size_t from,
                            const std::atomic<bool>* cancelled, VorbisHeaders& h,
                            std::string& error);

// Where the part after the one that starts at `at` starts; SIZE_MAX when none follows (gaveUp
// then says whether damage ended the search).
size_t nextOggPart(const unsigned char* bytes, size_t size, size_t at,
                   const std::atomic<bool>* cancelled, bool& gaveUp);

// The first page of stream `serial` from `at` that ends a packet, where its part's audio begins;
// none (data unset) when another part or the end comes first.
OggPage firstAudioPage(const unsigned char* bytes, size_t size, size_t at, uint32_t serial,
                       const std::atomic<bool>* cancelled);

// Checks the headers of the Ogg Vorbis stream that vishost would play from an Ogg file: every
// length and count in its comment header must fit in the packet that holds it. True when they
// do; otherwise false with the reason.
bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error);
