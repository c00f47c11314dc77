/*
 * Lays out the tree that parsing produces and that run-time objects are later built from. The
 * parent pointer leads up the tree, while slots and single-record pointers lead down. All record
 * structs open with the same head, so any of them can be passed around as a GingaElementSyntax
 * pointer and told apart by elementType. A slot pointer means nothing without its mode word, and
 * GingaSlot_Count and GingaSlot_At take both together. The runtimeObject field links a record to
 * what was built from it, as region creation does with its GingaRegion.
 */
#pragma once
// Parsed NCL element records. Each record is one block: the head, the element's own fields,
// then its texts (the text fields point into the block). A child slot holds nothing, one
// record or a Ginga_LinearList of records, as its mode word says.
#include <stdint.h>

#include "Util/Ginga_Containers.h"

struct GingaParser;
struct GingaBase;

// Values of elementType. The count has to stay one above the highest kind, so a new kind would
// take 38 and move the count to 39.
enum _QZGingaElementType {
    QE_GINGA_ELEMENT_NCL = 0,
    QE_GINGA_ELEMENT_HEAD = 1,
    QE_GINGA_ELEMENT_BODY = 2,
    QE_GINGA_ELEMENT_CAUSAL_CONNECTOR = 3,
    QE_GINGA_ELEMENT_CONNECTOR_BASE = 4,
    QE_GINGA_ELEMENT_CONNECTOR_PARAM = 5,
    QE_GINGA_ELEMENT_SIMPLE_CONDITION = 6,
    QE_GINGA_ELEMENT_SIMPLE_ACTION = 7,
    QE_GINGA_ELEMENT_COMPOUND_ACTION = 8,
    QE_GINGA_ELEMENT_PORT = 9,
    QE_GINGA_ELEMENT_MEDIA = 10,
    QE_GINGA_ELEMENT_LINK = 11,
    QE_GINGA_ELEMENT_BIND = 12,
    QE_GINGA_ELEMENT_BIND_PARAM = 13,
    QE_GINGA_ELEMENT_REGION_BASE = 14,
    QE_GINGA_ELEMENT_REGION = 15,
    QE_GINGA_ELEMENT_DESCRIPTOR_BASE = 16,
    QE_GINGA_ELEMENT_DESCRIPTOR = 17,
    QE_GINGA_ELEMENT_DESCRIPTOR_PARAM = 18,
    QE_GINGA_ELEMENT_IMPORT_BASE = 19,
    QE_GINGA_ELEMENT_IMPORTED_DOCUMENT_BASE = 20,
    QE_GINGA_ELEMENT_IMPORT_NCL = 21,
    QE_GINGA_ELEMENT_PROPERTY = 22,
    QE_GINGA_ELEMENT_RULE_BASE = 23,
    QE_GINGA_ELEMENT_RULE = 24,
    QE_GINGA_ELEMENT_DESCRIPTOR_SWITCH = 25,
    QE_GINGA_ELEMENT_DEFAULT_DESCRIPTOR = 26,
    QE_GINGA_ELEMENT_BIND_RULE = 27,
    QE_GINGA_ELEMENT_CONTEXT = 28,
    QE_GINGA_ELEMENT_COMPOSITE_RULE = 29,
    QE_GINGA_ELEMENT_COMPOUND_CONDITION = 30,
    QE_GINGA_ELEMENT_ASSESSMENT_STATEMENT = 31,
    QE_GINGA_ELEMENT_ATTRIBUTE_ASSESSMENT = 32,
    QE_GINGA_ELEMENT_VALUE_ASSESSMENT = 33,
    QE_GINGA_ELEMENT_SWITCH = 34,
    QE_GINGA_ELEMENT_SWITCH_PORT = 35,
    QE_GINGA_ELEMENT_MAPPING = 36,
    QE_GINGA_ELEMENT_AREA = 37,
    QE_GINGA_ELEMENT_COUNT = 38
};

// Empty has to be zero, because new records are zeroed and their slots must start out empty. With
// GINGA_SLOT_ONE the pointer is the child record itself, with GINGA_SLOT_LIST it is the list, so
// reading it under the wrong mode treats one structure as the other.
enum { GINGA_SLOT_EMPTY = 0, GINGA_SLOT_ONE = 1, GINGA_SLOT_LIST = 2 };
// A number is only meaningful with its unit, since an absent attribute and a written 0 can both
// leave 0 in the number. Ginga_Region.cpp repeats these three values under its own names, so both
// sets must agree.
enum { GINGA_UNIT_ABSENT = 0, GINGA_UNIT_PERCENT = 1, GINGA_UNIT_ABSOLUTE = 2 };

// The last field has no semicolon, so each struct supplies it after the macro. Adding or
// reordering fields here shifts the own fields of all records alike, which keeps the shared prefix
// intact.
#define GINGA_ELEMENT_HEAD                 \
    int32_t elementType;                   \
    struct GingaElementSyntax* parent;     \
    void* runtimeObject;                   \
    Ginga_HashMap* idMap

// The common view of a record. Here id is simply the first field after the head, so it may be read
// only for kinds that have an id in that place: in GingaHeadSyntax the same position holds
// importedDocumentBase, and in GingaMappingSyntax it holds component.
struct GingaElementSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
};

struct GingaHeadSyntax;
struct GingaBodySyntax;
struct GingaImportedDocumentBaseSyntax;
struct GingaRuleBaseSyntax;
struct GingaDescriptorBaseSyntax;
struct GingaConnectorBaseSyntax;
struct GingaDefaultDescriptorSyntax;
struct GingaSimpleConditionSyntax;
struct GingaCompoundConditionSyntax;
struct GingaSimpleActionSyntax;
struct GingaCompoundActionSyntax;

// Texts such as title sit behind the struct in the same allocation. They live exactly as long as
// the record and must not be freed or replaced as separate blocks.
struct GingaNclSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* title;
    char* xmlns;
    GingaHeadSyntax* head;
    GingaBodySyntax* body;
};

// The first four children are single records with a typed pointer and no mode word; only
// regionBase can grow into a list.
struct GingaHeadSyntax {
    GINGA_ELEMENT_HEAD;
    GingaImportedDocumentBaseSyntax* importedDocumentBase;
    GingaRuleBaseSyntax* ruleBase;
    GingaDescriptorBaseSyntax* descriptorBase;
    GingaConnectorBaseSyntax* connectorBase;
    void* regionBase;
    int32_t regionBaseMode;
};

struct GingaBodySyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void *port, *property, *media, *context, *switch_, *link;
    int32_t portMode, propertyMode, mediaMode, contextMode, switchMode, linkMode;
};

// Close to GingaBodySyntax but not interchangeable with it: refer shifts the slots, and link and
// switch_ come in the opposite order.
struct GingaContextSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* refer;
    void *port, *property, *media, *context, *link, *switch_;
    int32_t portMode, propertyMode, mediaMode, contextMode, linkMode, switchMode;
};

struct GingaSwitchSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* refer;
    void *switchPort, *bindRule, *media, *context, *switch_;
    int32_t switchPortMode, bindRuleMode, mediaMode, contextMode, switchMode;
};

struct GingaSwitchPortSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void* mapping;
    int32_t mappingMode;
};

struct GingaMappingSyntax {
    GINGA_ELEMENT_HEAD;
    char* component;
    char* interface;
};

struct GingaPortSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* component;
    char* interface;
};

struct GingaMediaSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* src;
    char* refer;
    char* instance;
    char* type;
    char* descriptor;
    int32_t srcLength;
    void* property;
    int32_t propertyMode;
    void* area;
    int32_t areaMode;
};

struct GingaAreaSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char *coords, *begin, *end, *text, *position, *first, *last, *label;
};

struct GingaPropertySyntax {
    GINGA_ELEMENT_HEAD;
    char* name;
    char* value;
};

struct GingaRegionBaseSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* device;
    void *importBase, *region;
    int32_t importBaseMode, regionMode;
};

// Every position and size number has its own unit field. A width of 50 with GINGA_UNIT_PERCENT is
// half of the parent's width, while with GINGA_UNIT_ABSOLUTE it is 50 pixels that still get
// multiplied by the screen scale.
struct GingaRegionSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* title;
    int32_t height, left, right, top, bottom, width;
    int32_t zIndex;
    int32_t heightUnit, leftUnit, rightUnit, topUnit, bottomUnit, widthUnit;
    void* region;
    int32_t regionMode;
};

struct GingaDescriptorBaseSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void *importBase, *descriptor, *descriptorSwitch;
    int32_t importBaseMode, descriptorMode, descriptorSwitchMode;
};

struct GingaDescriptorSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char *player, *region, *moveLeft, *moveRight, *moveUp, *moveDown, *focusIndex, *focusBorderWidth,
        *focusBorderTransparency, *focusSrc, *focusSelSrc;
    int32_t focusSrcLength, focusSelSrcLength;
    int32_t focusBorderColor, selBorderColor;
    void* descriptorParam;
    int32_t descriptorParamMode;
};

struct GingaDescriptorParamSyntax {
    GINGA_ELEMENT_HEAD;
    char* name;
    char* value;
};

// The default descriptor is one typed record, whereas bindRule and descriptor are slots and need
// their mode words.
struct GingaDescriptorSwitchSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    GingaDefaultDescriptorSyntax* defaultDescriptor;
    void *bindRule, *descriptor;
    int32_t bindRuleMode, descriptorMode;
};

struct GingaDefaultDescriptorSyntax {
    GINGA_ELEMENT_HEAD;
    char* descriptor;
};

struct GingaRuleBaseSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void *importBase, *rule, *compositeRule;
    int32_t importBaseMode, ruleMode, compositeRuleMode;
};

struct GingaRuleSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* var;
    char* comparator;
    char* value;
};

struct GingaCompositeRuleSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* operator_;
    void* rule;
    int32_t ruleMode;
    void* compositeRule;
    int32_t compositeRuleMode;
};

struct GingaBindRuleSyntax {
    GINGA_ELEMENT_HEAD;
    char* constituent;
    char* rule;
};

struct GingaImportBaseSyntax {
    GINGA_ELEMENT_HEAD;  // idMap: the imported document's own map
    char* alias;
    char* documentURI;
    char* region;
    GingaParser* importedParser;
};

struct GingaImportedDocumentBaseSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void* importNCL;
    int32_t importNCLMode;
};

struct GingaImportNclSyntax {
    GINGA_ELEMENT_HEAD;
    char* alias;
    char* documentURI;
    GingaBase* importedPlayer;
    const struct GingaImportNclPlayerOps* playerOps;  // the operations that made the player
};

struct GingaConnectorBaseSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void *importBase, *causalConnector;
    int32_t importBaseMode, causalConnectorMode;
};

// Conditions and actions are single records, each in a field of its own kind, so a reader has to
// test both the simple and the compound pointer. Only connectorParam is a slot.
struct GingaCausalConnectorSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    void* connectorParam;
    GingaSimpleConditionSyntax* simpleCondition;
    GingaCompoundConditionSyntax* compoundCondition;
    GingaSimpleActionSyntax* simpleAction;
    GingaCompoundActionSyntax* compoundAction;
    int32_t connectorParamMode;
};

struct GingaConnectorParamSyntax {
    GINGA_ELEMENT_HEAD;
    char* name;
    char* type;
    int32_t typeAbsent;  // 9 when "type" is absent, else 0
};

struct GingaSimpleConditionSyntax {
    GINGA_ELEMENT_HEAD;
    char* delay;
    char* key;
    int32_t min, max, qualifier, transition, eventType, role;
};

// The operator stays text in this record, while GingaCompoundActionSyntax stores its operator as
// an integer.
struct GingaCompoundConditionSyntax {
    GINGA_ELEMENT_HEAD;
    char* operator_;
    char* delay;
    void* simpleCondition;
    int32_t simpleConditionMode;
    void* compoundCondition;
    int32_t compoundConditionMode;
    void* assessmentStatement;
    int32_t assessmentStatementMode;
};

struct GingaAssessmentStatementSyntax {
    GINGA_ELEMENT_HEAD;
    char* comparator;
    void* attributeAssessment;
    void* valueAssessment;
    int32_t attributeAssessmentMode, valueAssessmentMode;
};

// Here role and eventType are texts, unlike the integer fields of the same names in
// GingaSimpleConditionSyntax, so the two cannot be compared directly.
struct GingaAttributeAssessmentSyntax {
    GINGA_ELEMENT_HEAD;
    char* role;
    char* eventType;
    char* key;
    char* attributeType;
    char* offset;
};

struct GingaValueAssessmentSyntax {
    GINGA_ELEMENT_HEAD;
    char* value;
};

struct GingaSimpleActionSyntax {
    GINGA_ELEMENT_HEAD;
    char* delay;
    char* value;
    char* repeatDelay;
    int32_t repeat, min, max, role, eventType, actionType, qualifier;
};

struct GingaCompoundActionSyntax {
    GINGA_ELEMENT_HEAD;
    char* delay;
    int32_t operator_;
    void* simpleAction;
    void* compoundAction;
    int32_t simpleActionMode, compoundActionMode;
};

struct GingaLinkSyntax {
    GINGA_ELEMENT_HEAD;
    char* id;
    char* xconnector;
    void* bind;
    int32_t bindMode;
};

struct GingaBindSyntax {
    GINGA_ELEMENT_HEAD;
    char* role;
    char* component;
    char* interface;
    char* descriptor;
    void* bindParam;
    int32_t bindParamMode;
};

struct GingaBindParamSyntax {
    GINGA_ELEMENT_HEAD;
    char* name;
    char* value;
};

// Number of records in a slot, and the i-th of them (document order).
int GingaSlot_Count(const void* slot, int32_t mode);
// The result is the common view; the caller casts it to the record type that the slot holds, as
// region creation casts to GingaRegionSyntax.
GingaElementSyntax* GingaSlot_At(const void* slot, int32_t mode, int index);
