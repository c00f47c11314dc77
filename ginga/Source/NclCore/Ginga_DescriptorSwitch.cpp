/*
 * Picks the descriptor a node uses out of a descriptor switch and prepares the portrait and
 * landscape layouts of its region. With at least two descriptors and two bind rules, each rule is
 * classed by orientation: a portrait rule supplies the chosen descriptor and layout 1, a landscape
 * rule supplies only geometry for layout 2 of that same region. Simpler switches take their first
 * descriptor. The node then receives the chosen region, and the descriptor goes on to
 * GingaNode_ApplyDescriptorFocus. GingaFormatter_SetScreenOrientation later copies one of the
 * layouts back into the region.
 */
#include <string.h>

#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

int GingaNode_ApplyDescriptorFocus(GingaLinker* linker, GingaNode* node, GingaDescriptorSyntax* d, bool traced);

namespace {

// Null covers a missing descriptor, a region name that is absent or does not resolve, a record of
// another type, and a region without a runtime object.
GingaRegion* RegionOf(GingaLinker* linker, GingaDescriptorSyntax* d) {
    if (!d || !d->region) return nullptr;
    GingaElementSyntax* r = GingaLinker_Resolve(linker, d->region);
    return r && r->elementType == QE_GINGA_ELEMENT_REGION ? (GingaRegion*)r->runtimeObject : nullptr;
}

void StoreLayout(int32_t* layout, const GingaRegion* r) {
    const GingaRegionSyntax* e = r->element;
    // The order is a contract: the first five words are the computed x, y, width, height and z
    // index that the formatter reads back by position. The declared edges, sizes and their units
    // follow.
    int32_t words[GINGA_LAYOUT_WORDS] = {r->x,          r->y,         r->width,     r->height,    r->zIndex,
                                         e->left,       e->top,       e->right,     e->bottom,    e->width,
                                         e->height,     e->heightUnit, e->leftUnit, e->rightUnit, e->topUnit,
                                         e->bottomUnit, e->widthUnit};
    memcpy(layout, words, sizeof(words));
}

// "(w,h)": digits collected, "," ends the width and ")" the height. A number of 16 digits or
// more does not fit its buffer and reads as 0.
void ScreenSize(const char* value, int* width, int* height) {
    *width = *height = 0;
    char digits[16];
    size_t n = 0;
    bool overflow = false;
    int* target = width;
    // Characters other than digits, "," and ")" are skipped. For "(320,480)" the comma stores
    // width 320 and the bracket height 480; a separator without digits before it leaves its number
    // at 0.
    for (const char* c = value ? value : ""; *c; c++) {
        if (*c >= '0' && *c <= '9') {
            // Keeps the last byte free for the terminator, so at most 15 digits are collected.
            if (n < sizeof(digits) - 1) digits[n++] = *c;
            else overflow = true;
        } else if ((*c == ',' || *c == ')') && n > 0) {
            digits[n] = 0;
            int v = overflow ? 0 : GINGA_OS->OS_Atoi(digits);
            if (*c == ',') *width = v, target = height;
            else *height = v;
            (void)target;
            n = 0;
            overflow = false;
        }
    }
}

GingaDescriptorSyntax* First(GingaDescriptorSwitchSyntax* sw) {
    return (GingaDescriptorSyntax*)GingaSlot_At(sw->descriptor, sw->descriptorMode, 0);
}

}  // namespace

int GingaNode_LinkDescriptorSwitch(GingaLinker* linker, GingaNode* node, GingaDescriptorSwitchSyntax* sw) {
    if (!linker) return 0;
    if (!node || !sw) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), 0;
    int descriptors = GingaSlot_Count(sw->descriptor, sw->descriptorMode);
    int rules = GingaSlot_Count(sw->bindRule, sw->bindRuleMode);
    GingaDescriptorSyntax* chosen = nullptr;
    // Only an empty switch ends here. The next three branches log an error but go on with the
    // first descriptor, because they lack the two descriptors and two rules that a portrait and
    // landscape pair needs.
    if (descriptors == 0) {
        GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / descriptorType is none / Error\n");
        return 0;
    } else if (descriptors == 1) {
        GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / descriptorType is single / Error\n");
        chosen = First(sw);
    } else if (rules == 0) {
        GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / descriptorType is list, but bindRuleType is none / Error\n");
        chosen = First(sw);
    } else if (rules == 1) {
        GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / descriptorType is list, but bindRuleType is single / Error\n");
        chosen = First(sw);
    } else {
        // Collected locally because the landscape rule may come before the portrait rule, when the
        // region that needs its geometry is not yet known.
        int32_t landscape[GINGA_LAYOUT_WORDS] = {0};
        GingaRegion* portraitRegion = nullptr;
        for (int i = 0; i < rules; i++) {
            auto* br = (GingaBindRuleSyntax*)GingaSlot_At(sw->bindRule, sw->bindRuleMode, i);
            GingaElementSyntax* d = br ? GingaLinker_Resolve(linker, br->constituent) : nullptr;
            GingaElementSyntax* rule = br ? GingaLinker_Resolve(linker, br->rule) : nullptr;
            if (!d || !rule || d->elementType != QE_GINGA_ELEMENT_DESCRIPTOR || rule->elementType != QE_GINGA_ELEMENT_RULE) {
                GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / tempDescriptor(0x%x), tempRule(0x%x) / Error\n",
                            (unsigned)(uintptr_t)d, (unsigned)(uintptr_t)rule);
                // Overrides a choice made by an earlier rule and ends the evaluation.
                chosen = First(sw);
                break;
            }
            auto* r = (GingaRuleSyntax*)rule;
            // Each path that gets as far as the region step below has set this to 1 or 0; the
            // other paths leave the loop.
            int portrait = -1;
            if (r->var && GINGA_OS->OS_StrCmp(r->var, "system.screenOrientation") == 0) {
                if (r->value && GINGA_OS->OS_StrCmp(r->value, "portrait") == 0) portrait = 1;
                else if (r->value && GINGA_OS->OS_StrCmp(r->value, "landscape") == 0) portrait = 0;
                else {
                    GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / tempRule->value is strange(%s) / Error\n",
                                r->value ? r->value : "(null)");
                    chosen = First(sw);
                    break;
                }
            } else if (r->var && GINGA_OS->OS_StrCmp(r->var, "system.screenSize") == 0) {
                int w, h;
                ScreenSize(r->value, &w, &h);
                // Only a height above the width is portrait: (320,480) gives 1, while (480,320)
                // and a square (320,320) give 0.
                portrait = h > w ? 1 : 0;
            } else {
                if (!r->var) GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / tempRule->var is NULL / Error\n");
                else GINGA_TRACE(GINGA_CORE, "LinkDescriptorSwitch / tempRule->var( %s ) should be processed / Error\n", r->var);
                chosen = First(sw);
                GingaRegion* region = RegionOf(linker, chosen);
                if (!region) return 0;
                region->shown = 1;
                portraitRegion = region;
                break;
            }
            GingaRegion* region = RegionOf(linker, (GingaDescriptorSyntax*)d);
            if (!region) return 0;
            if (portrait) {
                region->shown = 1;
                // Index 1 is the portrait layout and 2 the landscape one, the same numbers as the
                // screen orientation. If several rules are portrait, the last one supplies the
                // chosen descriptor.
                StoreLayout(region->layout[1], region);
                linker->screenOrientationDefined = 1;
                chosen = (GingaDescriptorSyntax*)d;
                portraitRegion = region;
            } else {
                // Never drawn itself: its geometry becomes the portrait region's landscape layout.
                region->shown = 0;
                // The geometry is computed against the parent, or against an area 320 wide and 240
                // high without one. This has to precede StoreLayout, which copies the region's
                // current values.
                GingaRegion* parent = region->parent;
                if (parent)
                    GingaRegion_CalcRegion(region, parent->x, parent->y, parent->width, parent->height, 320, 240, 2);
                else
                    GingaRegion_CalcRegion(region, 0, 0, 320, 240, 320, 240, 2);
                StoreLayout(landscape, region);
            }
        }
        // Runs after the loop, so the order of the two rules does not matter.
        if (portraitRegion) memcpy(portraitRegion->layout[2], landscape, sizeof(landscape));
        // Reached when there were landscape rules only; the node keeps the region it had.
        if (!chosen) return 0;
    }
    GingaRegion* region = RegionOf(linker, chosen);
    // The region is assigned before the check below, so a result of 0 does not mean that the node
    // is unchanged.
    if (region) node->region = region;
    if (!linker->media || !linker->naviNode) return 0;
    return GingaNode_ApplyDescriptorFocus(linker, node, chosen, false);
}
