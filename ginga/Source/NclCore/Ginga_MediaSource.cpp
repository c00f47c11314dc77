/*
 * Creates and releases media source records and works out a media type from a file extension or
 * URI scheme. GingaMediaSrc_CreateFromFile turns a src into a full path, either kept as given when
 * it has a scheme or resolved under the application root, then sets the type and loads the content
 * of text files. The descriptor parameter names fix the slot numbers of the string blocks that
 * GingaNode_DestroyDescriptorParam empties.
 */
#include "NclCore/Ginga_MediaSource.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "Porting/GingaDebugPolicy.h"
#include "Util/GingaPath.h"

namespace {

struct Extension {
    const char* text;
    int type;
};

// Table order decides between equal entries: types 1 to 16, then ".NCL".
const Extension kExtensions[] = {
    {".JPG", 1}, {".GIF", 2}, {".PNG", 3}, {".BMP", 4}, {".TXT", 5}, {".HTM", 6}, {".HTML", 6}, {".XHTML", 7},
    {".XML", 8}, {".AVI", 9}, {".MPG", 10}, {".MP4", 11}, {".GPP", 12}, {".WAV", 13}, {".MP2", 14}, {".MP3", 15},
    {".LUA", 16}, {".NCL", 18}};

// Counts the terminating zero, so a scheme may have at most 127 characters.
const size_t kSchemeRoom = 128;

int TypeOfScheme(const char* uri, int uriLength) {
    if (!uri || uriLength <= 0) {
        GINGA_TRACE(GINGA_CORE, "GingaMediaSrc_DetermineMediaType / NULL == _uri || 0 == _uriLength / Error\n");
        return QE_MEDIA_UNKNOWN;
    }
    int slash = -1;
    for (int i = uriLength - 1; i >= 1; i--)
        if (uri[i] == '/' && uri[i - 1] == '/') {
            slash = i - 1;
            break;
        }
    if (slash < 0 || (size_t)slash >= kSchemeRoom) return QE_MEDIA_UNKNOWN;
    char scheme[kSchemeRoom] = {0};
    memcpy(scheme, uri, (size_t)slash);
    const char* const traced[] = {"http:", "https:", "rstp:", "rtp:", "ncl_mirror"};
    for (const char* t : traced)
        if (GINGA_OS->OS_StrCmp(scheme, t) == 0) {
            // These schemes give QE_MEDIA_UNKNOWN like any other unsupported one, and differ only
            // in being traced. The last argument adds a colon for "ncl_mirror", the one entry
            // without its own.
            GINGA_TRACE(GINGA_CORE, "GingaMediaSrc_DetermineMediaType / scheme is %s%s / None Implementation / Error\n",
                        t, t[strlen(t) - 1] == ':' ? "" : ":");
            return QE_MEDIA_UNKNOWN;
        }
    return GINGA_OS->OS_StrCmp(scheme, "sbtvd-ts:") == 0 ? QE_MEDIA_SBTVD_TS : QE_MEDIA_UNKNOWN;
}

// "scheme://..." with a scheme of letters, digits, "+", "-" and "." (RFC 3986) before the colon.
bool HasScheme(const char* src, int length) {
    int i = 0;
    while (i < length && (isalnum((unsigned char)src[i]) || src[i] == '+' || src[i] == '-' || src[i] == '.')) i++;
    return i > 0 && i + 2 < length && src[i] == ':' && src[i + 1] == '/' && src[i + 2] == '/';
}

}  // namespace

// The position of a name is its slot number in a parameter block, "x-align" 0, "top" 1, "left" 2,
// so reordering the table changes the meaning of filled blocks.
const char* const g_gingaDescriptorParamNames[GINGA_DESCRIPTOR_PARAM_COUNT] = {
    "x-align",    "top",        "left",         "bottom",      "right",      "width",      "height",    "location",
    "size",       "bounds",     "background",   "visible",     "transparency", "fit",      "scroll",    "style",
    "soundLevel", "balanceLevel", "trebleLevel", "bassLevel",  "zIndex",     "fontColor",  "fontFamily", "fontStyle",
    "fontSize",   "fontVariant", "fontWeight",  "reusePlayer", "playerLife"};

// Gives -1 for a null or unknown name, which a caller must test before using the result as an
// index.
int GingaNode_DescriptorParamSlot(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < GINGA_DESCRIPTOR_PARAM_COUNT; i++)
        if (GINGA_OS->OS_StrCmp(name, g_gingaDescriptorParamNames[i]) == 0) return i;
    return -1;
}

// Releases the strings but not the block, and nulls each entry so that no stale pointer remains
// and the block can be filled again. The block must have GINGA_DESCRIPTOR_PARAM_COUNT entries.
int GingaNode_DestroyDescriptorParam(char** block) {
    if (!block) return 0;
    for (int i = 0; i < GINGA_DESCRIPTOR_PARAM_COUNT; i++) {
        GINGA_OS->OS_Free(block[i]);
        block[i] = nullptr;
    }
    return 1;
}

// The extension of title is tried first and the scheme of uri only when that gives no type. For
// "/app/a.b/clip.MP4" the scan stops at the dot at index 13, copies the 4 characters ".MP4" and
// returns 11.
int GingaMediaSrc_DetermineMediaType(const char* title, int titleLength, const char* uri, int uriLength) {
    if (!title || titleLength <= 0) {
        GINGA_TRACE(GINGA_CORE, "GingaMediaSrc_DetermineMediaType / NULL == _title || 0 == _titleLength / Error\n");
        return QE_MEDIA_UNKNOWN;
    }
    int n = (int)strnlen(title, (size_t)titleLength);
    // The extension of the last path component, whatever the directory looked like.
    for (int p = n - 1; p >= 0 && title[p] != '/' && title[p] != '\\'; p--) {
        if (title[p] != '.') continue;
        // The buffer holds 15 characters and a zero, so a longer extension counts as unknown and
        // the scheme decides.
        if (n - p >= 16) break;
        char ext[16] = {0};
        memcpy(ext, title + p, (size_t)(n - p));
        for (const Extension& e : kExtensions)
            if (GINGA_OS->OS_StrCmp(ext, e.text) == 0) return e.type;
        // Only the last dot is considered: in "a.PNG.old" the search ends at ".old" and does not
        // go back to ".PNG".
        break;
    }
    return TypeOfScheme(uri, uriLength);
}

GingaMediaSrc* GingaMediaSrc_CreateFromFile(const char* src, int srcLength, int type, const char* dir, int dirLength,
                                            const char* root, const char* attribute) {
    if (!src || !dir || srcLength <= 0 || dirLength <= 0) return nullptr;
    // Keeps both lengths below PATH_MAX, so that the copies into full and base have room for the
    // terminating zero.
    if (srcLength >= PATH_MAX || dirLength >= PATH_MAX) {
        GINGA_REFUSE(GINGA_CORE, "GingaMediaSrc_CreateFromFile / %s( %.40s... ) refused: longer than %d bytes / Error\n",
                    attribute ? attribute : "src", src, PATH_MAX - 1);
        return nullptr;
    }
    char full[PATH_MAX];
    if (HasScheme(src, srcLength)) {
        // A zero byte inside would silently cut the address short at the later strlen, so such a
        // src is turned down.
        if (memchr(src, 0, (size_t)srcLength)) return nullptr;
        memcpy(full, src, (size_t)srcLength);
        full[srcLength] = 0;
    } else {
        char base[PATH_MAX];
        memcpy(base, dir, (size_t)dirLength);
        base[dirLength] = 0;
        // Relative to the document, inside the application's root: "../" cannot leave the tree.
        const char* top = root ? root : base;
        // When no root is given, the document's own directory serves as the limit.
        int rc = GingaPath_Resolve(top, base, src, (size_t)srcLength, full, sizeof(full));
        if (rc == GINGA_PATH_OUTSIDE) {
            GINGA_REFUSE(GINGA_CORE, "GingaMediaSrc_CreateFromFile / %s( %.*s ) refused: leaves the application root %s / Error\n",
                        attribute ? attribute : "src", srcLength, src, top);
            return nullptr;
        }
        if (rc != GINGA_PATH_OK) {
            GINGA_REFUSE(GINGA_CORE,
                        "GingaMediaSrc_CreateFromFile / %s( %.*s ) refused: not a usable path (a zero byte inside or too long) / Error\n",
                        attribute ? attribute : "src", srcLength, src);
            return nullptr;
        }
    }
    size_t pathLength = strlen(full);
    // Record and path share one allocation, with the path and its zero placed right behind the
    // record, so releasing the record releases both.
    size_t size = sizeof(GingaMediaSrc) + pathLength + 1;
    GingaMediaSrc* m = (GingaMediaSrc*)GINGA_OS->OS_Malloc(size);
    if (!m) return nullptr;
    GINGA_OS->OS_Memset(m, 0, size);
    m->path = (char*)(m + 1);
    memcpy(m->path, full, pathLength + 1);
    // A type other than 0 is taken as given. With 0 the extension comes from the full path, while
    // the scheme is looked for in the original src.
    m->type = type ? type : GingaMediaSrc_DetermineMediaType(m->path, (int)pathLength, src, srcLength);
    // Failure to open the file or get memory for its text is not fatal: the source is still
    // returned, with text left null.
    if (m->type == QE_MEDIA_TXT) {
        GingaFile* f = GINGA_OS->OS_FileOpen(m->path, GINGA_FILE_READ, GINGA_CORE);
        if (f) {
            long fileSize = GINGA_OS->OS_FileSize(f);
            // Refuses a negative size and one of INT_MAX or more. The extra byte stays zero, so
            // the content can be read as a string.
            char* text = fileSize >= 0 && fileSize < INT_MAX ? (char*)GINGA_OS->OS_Malloc((size_t)fileSize + 1) : nullptr;
            if (text) {
                GINGA_OS->OS_Memset(text, 0, (size_t)fileSize + 1);
                size_t got = GINGA_OS->OS_FileRead(f, text, (size_t)fileSize);
                m->text = text;
                // Records the bytes really read, which may be fewer than the file size.
                m->textLength = (uint32_t)got;
            }
            GINGA_OS->OS_FileClose(f);
        }
    }
    m->created = 1;
    return m;
}

// Serves as the remover of the linker's media map, hence the void* parameter. The path needs no
// release of its own, as it lies in the record's block.
void GingaMediaSrc_TerminateMedia(void* source) {
    GingaMediaSrc* m = (GingaMediaSrc*)source;
    if (!m) return;
    GINGA_OS->OS_Free(m->text);
    GingaNode_DestroyDescriptorParam(m->descriptorParam);
    GINGA_OS->OS_Free(m);
}
