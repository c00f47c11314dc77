/*
 * Turns parsed region elements into a tree of screen rectangles and draws the media placed in them
 * through the graphic driver's function table. GingaRegion_CreateRegion gives each region a first
 * rectangle on a 320 by 240 screen. GingaRegion_RegistFormatter then supplies the formatter and
 * driver, which a root needs before GingaRegion_RecalcRegion can fill its two layout blocks.
 * Setting or clearing media or a border marks the region as changed and informs the formatter.
 * GingaRegion_DrawRegion later acts on that mark, carries out stops left pending in pendingStop,
 * and goes down the tree by z level.
 */
#include <limits.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_GraphicDriver.h"
#include "NclCore/Ginga_LuaInterface.h"
#include "NclCore/Ginga_Runtime.h"
#include "NclCore/Ginga_UserInterface.h"
#include "Porting/GingaDebugPolicy.h"

// The region tree: each region's pixel rectangle from its element's position and size, one
// geometry block per orientation, and the drawing of its media through the graphic driver.

namespace {

// UNIT_NONE has to stay zero, because BlockHasUnits and GingaRegion_RecalcRegion test units as
// plain truth values.
enum { UNIT_NONE = 0, UNIT_PERCENT = 1, UNIT_PIXEL = 2 };
// Block words after the five results.
enum { B_LEFT = 5, B_TOP, B_RIGHT, B_BOTTOM, B_WIDTH, B_HEIGHT,
       // The unit words are consecutive, 11 to 16, and BlockHasUnits loops from the first to the
       // last of them; a word added in between would be taken for a unit.
       B_U_HEIGHT, B_U_LEFT, B_U_RIGHT, B_U_TOP, B_U_BOTTOM, B_U_WIDTH };

// Document numbers can be as large as the parser accepts: sums and products are taken wide and
// held to the 32-bit range when stored.
int64_t Percent(int64_t value, int64_t of) { return value * of / 100; }

// Truncates toward zero and turns a NaN into 0. The range checks come before the cast because
// converting a double that does not fit is undefined in C++.
int64_t Scaled(double value) {
    double t = trunc(value);
    if (!(t == t)) return 0;
    if (t > (double)INT32_MAX) return INT32_MAX;
    if (t < (double)INT32_MIN) return INT32_MIN;
    return (int64_t)t;
}

int32_t Narrow(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }

// One axis: origin x0 and size pw of the parent; the element's near edge, far edge and size with
// their units; fNear and fFar scale pixel edges, s scales a pixel size.
void Axis(int32_t x0, int32_t pw, int32_t L, int32_t R, int32_t Wd, int uL, int uR, int uW, double fNear,
          double fFar, double s, int32_t* outX, int32_t* outW) {
    // The far end is summed in 64 bits, as origin plus size may exceed the 32-bit range.
    const int64_t origin = x0, end = (int64_t)x0 + pw;
    int64_t x = origin;
    if (uL == UNIT_PIXEL) x = Scaled(origin + L * fNear);
    else if (uL == UNIT_PERCENT) x = origin + Percent(L, pw);
    int64_t r = end;
    if (uR == UNIT_PIXEL) r = Scaled((double)end - R * fFar);
    else if (uR == UNIT_PERCENT) r = end - Percent(R, pw);
    int64_t w = pw;
    if (uW == UNIT_PIXEL) w = Scaled(Wd * s);
    else if (uW == UNIT_PERCENT) w = Percent(Wd, pw);
    // Near edge and size together override the far edge. With only far edge and size, the near
    // edge is worked back: in a parent from 0 to 320, a right of 20 pixels and a width of 100 at
    // scale 1 give r = 300 and x = 200. A size alone leaves x at the parent's origin.
    if (uL != UNIT_NONE && uW != UNIT_NONE) r = x + w;
    else if (uL == UNIT_NONE && uW != UNIT_NONE && uR != UNIT_NONE) x = r - w;
    // Crossed edges are swapped rather than rejected: left 200 and right 200 in a parent of 320
    // give 200 and 120, which become 120 to 200.
    if (r < x) {
        int64_t t = r;
        r = x;
        x = t;
    }
    if (x < origin) x = origin;
    // Only a size derived from the edges is trimmed at the parent's far end; a stated size is kept
    // even if it reaches beyond. A lone left of 400 in a parent of 320 is swapped to 320 to 400,
    // then trimmed to 320 to 320, so the width is 0.
    if (uW == UNIT_NONE) {
        if (r > end) r = end;
        w = r - x;
    }
    *outX = Narrow(x);
    *outW = w > 0 ? Narrow(w) : 0;
}

// Common form of the numbers from an element or a layout block, so that Axis need not know which
// one they came from.
struct Numbers {
    int32_t left, top, right, bottom, width, height;
    int32_t uHeight, uLeft, uRight, uTop, uBottom, uWidth;
};

Numbers FromElement(const GingaRegionSyntax* e) {
    return {e->left,       e->top,     e->right,     e->bottom,  e->width,      e->height,
            e->heightUnit, e->leftUnit, e->rightUnit, e->topUnit, e->bottomUnit, e->widthUnit};
}

Numbers FromBlock(const int32_t* b) {
    return {b[B_LEFT],     b[B_TOP],    b[B_RIGHT],   b[B_BOTTOM], b[B_WIDTH],    b[B_HEIGHT],
            b[B_U_HEIGHT], b[B_U_LEFT], b[B_U_RIGHT], b[B_U_TOP],  b[B_U_BOTTOM], b[B_U_WIDTH]};
}

// One unit set is enough for the block to replace the element's numbers, and it replaces them as a
// whole, not number by number.
bool BlockHasUnits(const int32_t* b) {
    for (int i = B_U_HEIGHT; i <= B_U_WIDTH; i++)
        if (b[i]) return true;
    return false;
}

_QZColor* ColorOf(int code) {
    // The table entry read in place: its bytes from the lowest up are red, green, blue, alpha.
    if (code < 0 || code >= (int)(sizeof(g_gingaDefaultColor) / sizeof(g_gingaDefaultColor[0]))) return nullptr;
    // The cast drops const but the pointer still leads into the constant table, so nothing may be
    // written through it.
    return (_QZColor*)(const void*)&g_gingaDefaultColor[code];
}

char* Param(const GingaMediaSrc* m, const char* name) {
    int slot = GingaNode_DescriptorParamSlot(name);
    return slot >= 0 ? m->descriptorParam[slot] : nullptr;
}

// The values are filled in by position, so their order has to follow the fields of
// _QZGingaTextParam. The pointers are borrowed from the media object, and a parameter without a
// slot is null.
_QZGingaTextParam TextParam(const GingaMediaSrc* m) {
    return {Param(m, "x-align"),   Param(m, "background"), Param(m, "fontColor"),   Param(m, "fontFamily"),
            Param(m, "fontStyle"), Param(m, "fontSize"),   Param(m, "fontVariant"), Param(m, "fontWeight")};
}

void* DriverHandle(const GingaGraphicDriver* g) { return (void*)g->driverHandle; }

// With luaRunning cleared, the next DrawLua starts a script instead of sending a position change
// to a running one.
void EndLua(GingaRegion* r) {
    r->pendingStop = 0;
    r->luaRunning = 0;
    ThrowLuaExitEvent();
}

// Before a formatter is registered there is nobody to inform, and the region is not marked as
// changed either.
void Changed(GingaRegion* r) {
    if (!r->formatter) return;
    GingaFormatter_StateChnagedRegion(r->formatter, r);
    r->changed = 1;
}

// Canvas size of a script along one axis (width: size, near = left, far = right, at = x).
int32_t CanvasSize(int32_t size, int uSize, int32_t nearNumber, int uNear, int32_t farNumber, int uFar, int32_t at,
                   int32_t current) {
    // A pixel size is passed on as the document states it, without the screen scale. With a width
    // of 100 in a region scaled to 200, the script gets a canvas of 100 and a drawing area of 200.
    if (uSize == UNIT_PIXEL) return size;
    if (uSize == UNIT_PERCENT) return current;
    if (uNear == UNIT_NONE || uFar == UNIT_NONE || (uNear == UNIT_PERCENT && uFar == UNIT_PERCENT)) return current;
    if (uNear == UNIT_PERCENT && uFar == UNIT_PIXEL) return farNumber - at;
    return at + current - nearNumber;
}

void DrawLua(GingaBase* player, GingaRegion* r) {
    // If one script was cleared and another set before this draw, the old one must be ended first;
    // luaRunning would otherwise still be set and the new file would not be started.
    if (r->pendingStop == QE_MEDIA_LUA) EndLua(r);
    const GingaRegionSyntax* e = r->element;
    int32_t cw = r->width, ch = r->height;
    if (e) {
        cw = CanvasSize(e->width, e->widthUnit, e->left, e->leftUnit, e->right, e->rightUnit, r->x, r->width);
        ch = CanvasSize(e->height, e->heightUnit, e->top, e->topUnit, e->bottom, e->bottomUnit, r->y, r->height);
    }
    // Leaving before luaRunning is set means that a script in an empty region is started by a
    // later draw, once the region has a size.
    if (!r->width || !r->height) return;
    if (r->luaRunning) {
        ThrowLuaChangePositionEvent(cw, ch, r->x, r->y, r->width, r->height, r->zIndex, r->graphicDriver);
        return;
    }
    _QZGingaTextParam param = TextParam(r->media);
    r->luaRunning = 1;
    ThrowLuaFile(r->media->path, cw, ch, r->x, r->y, r->width, r->height, r->zIndex, r->firstInBatch, r->lastInBatch,
                 &param, r->graphicDriver, player);
}

void DrawBroadcast(GingaRegion* r) {
    GingaGraphicDriver* g = r->graphicDriver;
    if (!g->GD_PlayMpegTsVideo || !r->formatter || r->formatter->drawingBatch != 1) return;
    int32_t x = r->x, y = r->y, w = r->width, h = r->height;
    if (!w || !h) return;
    float ratio = (float)w / (float)h;
    if (ratio > 4.0f / 3.0f) {
        // Wider than 4:3, so the height is kept and the picture centred: 640 by 360 becomes 480 by
        // 360 and x moves right by 80. The branch below does the same for the height.
        int32_t fitted = (int32_t)(4 * (int64_t)h / 3);
        x = Narrow(x + ((int64_t)w - fitted) / 2);
        w = fitted;
    } else if (ratio < 4.0f / 3.0f) {
        int32_t fitted = (int32_t)(3 * (int64_t)w / 4);
        y = Narrow(y + ((int64_t)h - fitted) / 2);
        h = fitted;
    }
    // A picture reaching past the right or bottom screen edge is replaced by full screen. The
    // unsigned comparison makes a negative far edge count as a huge one, so it takes the same
    // path.
    if ((uint32_t)((int64_t)x + w) > (uint32_t)g->screenWidth || (uint32_t)((int64_t)y + h) > (uint32_t)g->screenHeight)
        g->GD_PlayMpegTsVideo(0, 0, (int)g->screenWidth, (int)g->screenHeight);
    else
        g->GD_PlayMpegTsVideo(x, y, w, h);
}

void DrawNested(GingaBase* player, GingaRegion* r) {
    GingaBase* nested = r->nestedPlayer;
    if (!nested || !nested->formatter) return;
    // The nested document takes its size from the region at every draw, before it is redrawn, so
    // it follows later layout changes.
    GingaFormatter_Resize(nested->formatter, r->width, 0);
    GingaFormatter_SetScreenOrientation(nested->formatter);
    GingaFormatter_Redraw(player, nested->formatter, nested->ui);
}

void DrawMedia(GingaBase* player, GingaRegion* r) {
    GingaMediaSrc* m = r->media;
    GingaGraphicDriver* g = r->graphicDriver;
    bool sized = r->width != 0 && r->height != 0;
    // A missing driver rules out everything but nested documents, which draw through their own
    // formatter.
    if (g) switch (m->type) {
        case QE_MEDIA_JPG:
        case QE_MEDIA_GIF: {
            auto slot = m->type == QE_MEDIA_JPG ? g->GD_DrawImage_Jpeg : g->GD_DrawImage_Gif;
            if (sized && slot) slot(nullptr, m->path, r->x, r->y, r->width, r->height, r->zIndex, 1, DriverHandle(g));
            break;
        }
        case QE_MEDIA_PNG:
            if (sized && g->GD_DrawImage_Png)
                g->GD_DrawImage_Png(nullptr, m->path, r->x, r->y, r->width, r->height, r->firstInBatch, r->lastInBatch,
                                    r->zIndex, 1, DriverHandle(g));
            break;
        case QE_MEDIA_TXT:
            if (sized && g->GD_DrawText) {
                _QZGingaTextParam param = TextParam(m);
                // Codes 2 and 1 are the black and white entries of the colour table.
                g->GD_DrawText(r->x, r->y, r->width, r->height, m->text ? m->text : "", nullptr, ColorOf(2), ColorOf(1),
                               r->zIndex, &param, DriverHandle(g));
            }
            break;
        case QE_MEDIA_HTML:
            if (sized && g->GD_CreateHtmlBrowser) {
                // The player is created at the first draw with a usable size and its handle kept
                // in the media object; later draws reuse it and only pass the current rectangle.
                // Movies work the same way.
                if (!m->playerHandle) m->playerHandle = g->GD_CreateHtmlBrowser(m->path, DriverHandle(g));
                if (g->GD_PlayHtmlBrowser) g->GD_PlayHtmlBrowser(m->playerHandle, r->x, r->y, r->width, r->height);
            }
            break;
        case QE_MEDIA_MPG:
        case QE_MEDIA_MP4:
            if (sized && g->GD_CreateMoviePlayer) {
                if (!m->playerHandle) m->playerHandle = g->GD_CreateMoviePlayer(m->path, DriverHandle(g));
                if (g->GD_PlayMoviePlayer) g->GD_PlayMoviePlayer(m->playerHandle, r->x, r->y, r->width, r->height);
            }
            break;
        // Sound needs no area, so the size is not checked and audio plays even in a region of zero
        // width.
        case QE_MEDIA_WAV:
        case QE_MEDIA_MP2:
        case QE_MEDIA_MP3:
            if (g->GD_CreateAudioPlayer) {
                if (!m->playerHandle) m->playerHandle = g->GD_CreateAudioPlayer(m->path, DriverHandle(g));
                if (g->GD_PlayAudioPlayer) g->GD_PlayAudioPlayer(m->playerHandle);
            }
            break;
        case QE_MEDIA_LUA: DrawLua(player, r); break;
        case QE_MEDIA_SBTVD_TS: DrawBroadcast(r); break;
        case QE_MEDIA_NCL: DrawNested(player, r); break;
        default: break;
    }
    else if (m->type == QE_MEDIA_NCL) DrawNested(player, r);
    // Drawn after the media and at the same z-index, so the border follows the content in the
    // order of driver calls.
    GingaRegion_DrawBorder(r);
}

// Leaf regions have a null children list, and the callers that loop over the result rely on
// getting an empty vector for it.
std::vector<GingaRegion*> Children(GingaRegion* r) { return Ginga_LinearList_Snapshot<GingaRegion>(r->children); }

// Forgets a tree being given up in the element records that point at it.
void Forget(GingaRegion* r) {
    // The comparison keeps a record that already points at another region untouched. Without this
    // reset the record would keep a pointer to freed memory.
    if (r->element && r->element->runtimeObject == r) r->element->runtimeObject = nullptr;
    for (GingaRegion* c : Children(r))
        if (c) Forget(c);
}

}  // namespace

int GingaRegion_ZLevel(int32_t z) { return z < 0 ? 0 : z >= GINGA_Z_LEVELS ? GINGA_Z_LEVELS - 1 : z; }

// Builds the region and, by recursion, its whole subtree, and links each element to its region
// through runtimeObject. The caller owns the result; a failure anywhere below gives up the entire
// tree and returns null.
GingaRegion* GingaRegion_CreateRegion(GingaLinker* linker, GingaRegionSyntax* element, GingaRegion* parent) {
    if (!linker) return nullptr;
    if (!element) {
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT);
        return nullptr;
    }
    GingaRegion* r = (GingaRegion*)GINGA_OS->OS_Malloc(sizeof(GingaRegion));
    if (!r) {
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT);
        return nullptr;
    }
    GINGA_OS->OS_Memset(r, 0, sizeof(*r));
    r->parent = parent;
    r->element = element;
    r->zIndex = element->zIndex;
    // On this reference screen both scales are 1, so pixel numbers count as written. The rectangle
    // must be ready before the children are created, since they are placed inside it.
    if (parent)
        GingaRegion_CalcRegion(r, parent->x, parent->y, parent->width, parent->height, 320, 240, 2);
    else
        GingaRegion_CalcRegion(r, 0, 0, 320, 240, 320, 240, 2);
    element->runtimeObject = r;
    int n = GingaSlot_Count(element->region, element->regionMode);
    if (n > 0) {
        // The list gets GingaRegion_Terminate as its release function, so ending a list ends the
        // children in it and, through them, the whole subtree.
        r->children = Ginga_LinearList_CreateList(GingaRegion_Terminate);
        if (!r->children) {
            Forget(r);
            GingaRegion_Terminate(r);
            return nullptr;
        }
        for (int i = 0; i < n; i++) {
            GingaRegion* c = GingaRegion_CreateRegion(
                linker, (GingaRegionSyntax*)GingaSlot_At(element->region, element->regionMode, i), r);
            // A child that was created but not added belongs to no list and has to be released
            // separately; those added earlier go with r. Forget comes first each time because it
            // walks the tree that GingaRegion_Terminate frees.
            if (!c || !r->children->add(r->children, c)) {
                if (c) {
                    Forget(c);
                    GingaRegion_Terminate(c);
                }
                Forget(r);
                GingaRegion_Terminate(r);
                return nullptr;
            }
        }
    }
    return r;
}

// Takes a void pointer to fit the list's release callback. It leaves runtimeObject in the elements
// alone, which is why the failure paths call Forget beforehand.
void GingaRegion_Terminate(void* region) {
    GingaRegion* r = (GingaRegion*)region;
    if (!r) return;
    if (r->children) r->children->terminate(r->children);
    GINGA_OS->OS_Free(r);
}

// Writes the live rectangle directly, unlike GingaRegion_RecalcRegion, which fills the layout
// blocks.
void GingaRegion_CalcRegion(GingaRegion* r, int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t sw, int32_t sh,
                            int orientation) {
    if (!r || !r->element) return;
    double h = (double)(sw / (orientation == 2 ? 320 : 240));
    double v = (double)(sh / (orientation == 2 ? 240 : 320));
    double s = h < v ? h : v;
    Numbers n = FromElement(r->element);
    Axis(px, pw, n.left, n.right, n.width, n.uLeft, n.uRight, n.uWidth, h, h, s, &r->x, &r->width);
    Axis(py, ph, n.top, n.bottom, n.height, n.uTop, n.uBottom, n.uHeight, v, v, s, &r->y, &r->height);
}

// Computes both orientations in one pass, whichever is in use. A child reads its parent's finished
// blocks, so the recursion has to come after the loop.
void GingaRegion_RecalcRegion(GingaRegion* r, GingaRegion* parent) {
    if (!r || !r->element) return;
    for (int o = 1; o <= 2; o++) {
        int32_t px, py, pw, ph;
        int32_t W, H;
        if (parent) {
            px = parent->layout[o][0], py = parent->layout[o][1], pw = parent->layout[o][2], ph = parent->layout[o][3];
            W = pw, H = ph;
        } else {
            // A root takes its area from the screen, which is known only through the formatter;
            // without one the whole subtree stays as it was.
            if (!r->formatter) return;
            W = GingaFormatter_GetScreenWidth(r->formatter);
            H = GingaFormatter_GetScreenHeight(r->formatter);
            px = py = 0, pw = W, ph = H;
        }
        // Scale factors come from the screen, whatever the parent.
        if (r->formatter) {
            W = GingaFormatter_GetScreenWidth(r->formatter);
            H = GingaFormatter_GetScreenHeight(r->formatter);
        }
        // Orientation 1 is measured against 240 by 320 and orientation 2 against 320 by 240,
        // however the screen is turned now. A 480 by 800 screen gives factors 2 and 2.5 for
        // orientation 1, and 2.5 and 2 for orientation 2; s is 2 in both.
        int32_t shortSide = W < H ? W : H, longSide = W < H ? H : W;
        double hf, vf;
        if (o == 1) {
            hf = (double)((float)shortSide / 240.0f);
            vf = (double)((float)longSide / 320.0f);
        } else {
            hf = (double)((float)longSide / 320.0f);
            vf = (double)((float)shortSide / 240.0f);
        }
        double s = hf < vf ? hf : vf;
        int32_t* b = r->layout[o];
        Numbers n = BlockHasUnits(b) ? FromBlock(b) : FromElement(r->element);
        // An edge given in pixels follows its own axis only if the size or the opposite edge is
        // given too; alone it uses the smaller common scale. With hf = 2.5 and s = 2, a left of 40
        // becomes 80 alone but 100 beside a width.
        double fx = (n.uWidth || n.uRight) ? hf : s;
        double fr = (n.uWidth || n.uLeft) ? hf : s;
        double fy = (n.uHeight || n.uBottom) ? vf : s;
        double fb = (n.uHeight || n.uTop) ? vf : s;
        Axis(px, pw, n.left, n.right, n.width, n.uLeft, n.uRight, n.uWidth, fx, fr, s, &b[0], &b[2]);
        Axis(py, ph, n.top, n.bottom, n.height, n.uTop, n.uBottom, n.uHeight, fy, fb, s, &b[1], &b[3]);
        b[4] = r->element->zIndex;
    }
    for (GingaRegion* c : Children(r)) GingaRegion_RecalcRegion(c, r);
}

// Covers the whole subtree and keeps the driver in step with the formatter; a null formatter
// detaches both.
void GingaRegion_RegistFormatter(GingaRegion* r, GingaFormatter* formatter) {
    if (!r) return;
    r->formatter = formatter;
    r->graphicDriver = formatter ? formatter->graphicDriver : nullptr;
    for (GingaRegion* c : Children(r)) GingaRegion_RegistFormatter(c, formatter);
}

// Returns 1 if the media was replaced. The changed flag is only ever lowered to 0 here, not
// raised, so the caller has to set it beforehand.
int GingaRegion_SetMediaSource(GingaRegion* region, GingaMediaSrc* media, uint8_t* changed) {
    if (!region || region->media == media) {
        if (changed) *changed = 0;
        return 0;
    }
    // A direct swap of scripts records no pending stop, so the old script is ended now; DrawLua
    // would otherwise treat the new one as already running.
    if (region->media && media && region->media->type == QE_MEDIA_LUA && media->type == QE_MEDIA_LUA)
        EndLua(region);
    region->media = media;
    Changed(region);
    return 1;
}

// Only the media object now in the region can clear it, so a late stop for one already replaced
// does nothing and returns 0. The type is saved in pendingStop because the pointer is gone by the
// time the next draw ends the script.
int GingaRegion_ClearMediaSource(GingaRegion* region, GingaMediaSrc* media) {
    if (!region || !media || region->media != media) return 0;
    region->pendingStop = media->type;
    region->media = nullptr;
    Changed(region);
    return 1;
}

int GingaRegion_PauseMedia(GingaRegion* region, GingaMediaSrc* media) {
    return region && media && region->media == media ? 1 : 0;
}

// The change is announced even when the values are the same as before; only a zero width lowers
// the caller's flag.
void GingaRegion_SetBorder(GingaRegion* region, int color, int width, uint8_t* changed) {
    if (!region) {
        if (changed) *changed = 0;
        return;
    }
    region->borderColor = color;
    region->borderWidth = width;
    Changed(region);
    if (width == 0 && changed) *changed = 0;
}

void GingaRegion_ClearBorder(GingaRegion* region, uint8_t* changed) {
    if (!region) {
        if (changed) *changed = 0;
        return;
    }
    // Has to be read before the width is reset, as it decides whether the caller's flag is
    // lowered.
    bool wasZero = region->borderWidth == 0;
    region->borderColor = 0;
    region->borderWidth = 0;
    Changed(region);
    if (wasZero && changed) *changed = 0;
}

// Width and colour must both be nonzero, so colour code 0 means no border. A code outside the
// colour table draws nothing.
void GingaRegion_DrawBorder(GingaRegion* r) {
    if (!r || !r->borderWidth || !r->borderColor || !r->graphicDriver || !r->graphicDriver->GD_DrawRect) return;
    _QZColor* color = ColorOf(r->borderColor);
    if (!color) return;
    r->graphicDriver->GD_DrawRect(r->x, r->y, r->width, r->height, r->borderWidth, 0, color, r->zIndex,
                                  DriverHandle(r->graphicDriver));
}

void GingaRegion_ClearRegion(GingaRegion* r) {
    if (!r || !r->shown || !r->graphicDriver || !r->graphicDriver->GD_ClearRect) return;
    r->graphicDriver->GD_ClearRect(r->x, r->y, r->width, r->height, DriverHandle(r->graphicDriver));
}

// A hidden region skips only its own content: its children are still visited, and its changed mark
// and pending stop wait until it is shown.
void GingaRegion_DrawRegion(GingaBase* player, GingaRegion* r, int withChildren, int withClearing) {
    if (!r) return;
    if (r->shown) {
        if (r->changed) {
            // The mark is used up even when withClearing is 0, so a later draw with clearing will
            // not clear for the same change.
            r->changed = 0;
            if (withClearing) GingaRegion_ClearRegion(r);
        }
        if (!r->media) {
            if (r->pendingStop == QE_MEDIA_LUA) {
                EndLua(r);
            } else if (r->pendingStop == QE_MEDIA_NCL) {
                r->pendingStop = 0;
                // What stopping the nested player does: its scripts are told to exit.
                if (r->nestedPlayer) GingaUI_ExitEventInput(r->nestedPlayer->ui);
            }
        } else {
            DrawMedia(player, r);
        }
    }
    if (!withChildren || !r->children) return;
    // z levels 0-255 upwards (a z-index outside is held to the nearest); equal levels in list order.
    std::vector<GingaRegion*> children;
    for (GingaRegion* c : Children(r))
        if (c) children.push_back(c);
    std::stable_sort(children.begin(), children.end(), [](const GingaRegion* a, const GingaRegion* b) {
        return GingaRegion_ZLevel(a->zIndex) < GingaRegion_ZLevel(b->zIndex);
    });
    // Each child draws its whole subtree before the next sibling, so z-index orders siblings only:
    // a grandchild at 200 below a child at 1 is still drawn before a sibling at 2.
    for (GingaRegion* c : children) GingaRegion_DrawRegion(player, c, withChildren, withClearing);
}
