#pragma once
// Runtime form of one "src" text: the full path, the media type, a text file's content and the
// descriptor parameters that apply to it. Nodes that name the same source share one.
#include <stdint.h>

enum _QZGingaMediaType {
    QE_MEDIA_UNKNOWN = 0, QE_MEDIA_JPG = 1, QE_MEDIA_GIF = 2, QE_MEDIA_PNG = 3, QE_MEDIA_BMP = 4, QE_MEDIA_TXT = 5,
    QE_MEDIA_HTML = 6, QE_MEDIA_XHTML = 7, QE_MEDIA_XML = 8, QE_MEDIA_AVI = 9, QE_MEDIA_MPG = 10, QE_MEDIA_MP4 = 11,
    QE_MEDIA_GPP = 12, QE_MEDIA_WAV = 13, QE_MEDIA_MP2 = 14, QE_MEDIA_MP3 = 15, QE_MEDIA_LUA = 16,
    QE_MEDIA_SBTVD_TS = 17, QE_MEDIA_NCL = 18
};

enum { GINGA_DESCRIPTOR_PARAM_COUNT = 29 };

struct GingaMediaSrc {
    int32_t type;
    char* path;             // points to the path text at the end of the block
    char* text;             // type 5: the whole file, zero-terminated; else null
    uint32_t textLength;
    uint8_t created;
    void* playerHandle;     // browser, movie or audio player made by the region's drawing
    char* descriptorParam[GINGA_DESCRIPTOR_PARAM_COUNT];
};

// type 0 asks for the type to be taken from the path. A source with a scheme ("sbtvd-ts://...")
// is kept as written; any other is resolved against dir inside root (the application's root;
// dir when null) and refused (null) when it leaves it. A refusal is traced with the attribute
// the text came from, the text and the rule it broke.
GingaMediaSrc* GingaMediaSrc_CreateFromFile(const char* src, int srcLength, int type, const char* dir, int dirLength,
                                            const char* root = nullptr, const char* attribute = "src");
// The type of a path: its extension (after the last "." of the last path component), else the
// scheme before the last "//" of uri. titleLength counts the text (a terminator may follow).
int GingaMediaSrc_DetermineMediaType(const char* title, int titleLength, const char* uri, int uriLength);
void GingaMediaSrc_TerminateMedia(void* source);

// Slot of a descriptor parameter name (ASCII case ignored), -1 for an unknown name.
int GingaNode_DescriptorParamSlot(const char* name);
extern const char* const g_gingaDescriptorParamNames[GINGA_DESCRIPTOR_PARAM_COUNT];
// Frees every text of a parameter block and nulls it. 1, or 0 for null.
int GingaNode_DestroyDescriptorParam(char** block);
