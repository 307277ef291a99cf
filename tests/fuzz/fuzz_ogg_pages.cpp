// Fuzzes the Ogg page reader: it must find the very pages a plain search finds (a page wherever
// one checks out, else on to the next capture pattern), each whole and checked, passing each
// byte through the checksum once.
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
