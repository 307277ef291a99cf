// The Ogg Vorbis decoder's implementation, compiled once and without the project's warnings.
#define STB_VORBIS_NO_STDIO
#include <stb_vorbis.h>
