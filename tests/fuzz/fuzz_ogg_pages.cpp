// Fuzzes the Ogg page reader: it must find the very pages a plain search finds (a page wherever
// one checks out, else on to the next capture pattern), each whole and checked, passing each
// byte through the checksum once; mending first pages adds only first pages one byte away from
// the damage they stand in for.
#include "audio/ogg_pages.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::vector<std::pair<size_t, size_t>> read, plain;
    OggPages pages(data, size);
    OggPage page;
    while (pages.next(page)) {
        OggPage again;
        if (!parseOggPage(page.data, page.size, again) || again.size != page.size)
            std::abort();
        read.emplace_back(pages.pageStart(), page.size);
    }
    if (pages.examined() > size)
        std::abort();
    // Mending first pages gives the same pages, and between them only pages that start a
    // stream, fill the damage before the next page exactly and differ from it in one byte.
    std::vector<std::pair<size_t, size_t>> kept;
    OggPages mending(data, size, 0, nullptr, true);
    while (mending.next(page)) {
        const size_t at = mending.pageStart();
        if (page.data >= data && page.data < data + size) {
            kept.emplace_back(at, page.size);
            continue;
        }
        OggPage again;
        if (!parseOggPage(page.data, page.size, again) || !(page.flags & OggPage::kFirst) ||
            at + page.size > size)
            std::abort();
        int changed = 0;
        for (size_t i = 0; i < page.size; ++i)
            changed += page.data[i] != data[at + i];
        if (changed != 1)
            std::abort();
    }
    if (kept != read)
        std::abort();
    // The plain search costs a page's checksum at every capture pattern: small inputs only.
    if (size > (1u << 16))
        return 0;
    for (size_t at = 0; at < size;) {
        if (parseOggPage(data + at, size - at, page)) {
            plain.emplace_back(at, page.size);
            at += page.size;
            continue;
        }
        const void* next =
            size - at > 4 ? memmem(data + at + 1, size - at - 1, "OggS", 4) : nullptr;
        at = next ? static_cast<size_t>(static_cast<const unsigned char*>(next) - data) : size;
    }
    if (read != plain)
        std::abort();
    return 0;
}
