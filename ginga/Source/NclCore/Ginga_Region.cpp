#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

// The region tree and what each region is to show. Geometry and drawing belong to the
// presentation; here a region records its media, border and change flag.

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
    element->runtimeObject = r;
    int n = GingaSlot_Count(element->region, element->regionMode);
    if (n > 0) {
        r->children = Ginga_LinearList_CreateList(GingaRegion_Terminate);
        for (int i = 0; r->children && i < n; i++) {
            GingaRegion* c = GingaRegion_CreateRegion(
                linker, (GingaRegionSyntax*)GingaSlot_At(element->region, element->regionMode, i), r);
            if (c && !r->children->add(r->children, c)) GingaRegion_Terminate(c);
        }
    }
    return r;
}

void GingaRegion_Terminate(void* region) {
    GingaRegion* r = (GingaRegion*)region;
    if (!r) return;
    if (r->children) r->children->terminate(r->children);
    GINGA_OS->OS_Free(r);
}

int GingaRegion_SetMediaSource(GingaRegion* region, GingaMediaSrc* media, uint8_t* changed) {
    if (!region) {
        if (changed) *changed = 0;
        return 0;
    }
    int differs = region->media != media;
    region->media = media;
    if (differs) region->changed = 1;
    if (changed) *changed = (uint8_t)differs;
    return differs;
}

int GingaRegion_ClearMediaSource(GingaRegion* region, GingaMediaSrc* media) {
    if (!region || !media || region->media != media) return 0;
    region->pendingStop = media->type;
    region->media = nullptr;
    region->changed = 1;
    return 1;
}

int GingaRegion_PauseMedia(GingaRegion* region, GingaMediaSrc* media) {
    return region && media && region->media == media ? 1 : 0;
}

void GingaRegion_SetBorder(GingaRegion* region, int color, int width, uint8_t* changed) {
    if (region) {
        region->borderColor = color;
        region->borderWidth = width;
        region->changed = 1;
    }
    if (changed) *changed = region ? 1 : 0;
}

void GingaRegion_ClearBorder(GingaRegion* region, uint8_t* changed) {
    if (region) {
        region->borderColor = 0;
        region->borderWidth = 0;
        region->changed = 1;
    }
    if (changed) *changed = 0;
}
