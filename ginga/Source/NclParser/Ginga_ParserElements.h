#pragma once
// Parse and release functions of every NCL element.
#include "NclCore/Ginga_ParserElement.h"

#define GINGA_DECLARE_ELEMENT(Name)                                                                   \
    int GingaParser_Parse##Name(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent); \
    void GingaParser_Clear##Name(void* record)

#define GINGA_DECLARE_BASE_ELEMENT(Name)                                                          \
    int GingaParser_Parse##Name(GingaBase* base, GingaParser* parser, GingaElementSyntax** out, \
                                GingaElementSyntax* parent);                                    \
    void GingaParser_Clear##Name(void* record)

GINGA_DECLARE_BASE_ELEMENT(Head);
GINGA_DECLARE_ELEMENT(Body);
GINGA_DECLARE_ELEMENT(Context);
GINGA_DECLARE_ELEMENT(Switch);
GINGA_DECLARE_ELEMENT(SwitchPort);
GINGA_DECLARE_ELEMENT(Mapping);
GINGA_DECLARE_ELEMENT(Port);
GINGA_DECLARE_ELEMENT(Media);
GINGA_DECLARE_ELEMENT(Area);
GINGA_DECLARE_ELEMENT(Property);
GINGA_DECLARE_ELEMENT(RegionBase);
GINGA_DECLARE_ELEMENT(Region);
GINGA_DECLARE_ELEMENT(DescriptorBase);
GINGA_DECLARE_ELEMENT(Descriptor);
GINGA_DECLARE_ELEMENT(DescriptorParam);
GINGA_DECLARE_ELEMENT(DescriptorSwitch);
GINGA_DECLARE_ELEMENT(DefaultDescriptor);
GINGA_DECLARE_ELEMENT(RuleBase);
GINGA_DECLARE_ELEMENT(Rule);
GINGA_DECLARE_ELEMENT(CompositeRule);
GINGA_DECLARE_ELEMENT(BindRule);
GINGA_DECLARE_ELEMENT(ImportBase);
GINGA_DECLARE_BASE_ELEMENT(ImportedDocumentBase);
GINGA_DECLARE_BASE_ELEMENT(ImportNCL);
GINGA_DECLARE_ELEMENT(ConnectorBase);
GINGA_DECLARE_ELEMENT(CausalConnector);
GINGA_DECLARE_ELEMENT(ConnectorParam);
GINGA_DECLARE_ELEMENT(SimpleCondition);
GINGA_DECLARE_ELEMENT(CompoundCondition);
GINGA_DECLARE_ELEMENT(AssessmentStatement);
GINGA_DECLARE_ELEMENT(AttributeAssessment);
GINGA_DECLARE_ELEMENT(ValueAssessment);
GINGA_DECLARE_ELEMENT(SimpleAction);
GINGA_DECLARE_ELEMENT(CompoundAction);
GINGA_DECLARE_ELEMENT(Link);
GINGA_DECLARE_ELEMENT(Bind);
GINGA_DECLARE_ELEMENT(Bindparam);

// <importNCL> runs its document in a player object of its own; the player layer provides these
// operations. Without them (or without an importing player) the record is kept without a player.
struct GingaImportNclPlayerOps {
    // A new player that shares the importing player's driver tables and callbacks, initialised.
    GingaBase* (*create)(GingaBase* importingPlayer);
    int (*parseDocument)(GingaBase* player, const char* path, int pathLength);
    int (*start)(GingaBase* player);
    int (*stop)(GingaBase* player);
    int (*terminate)(GingaBase* player);
};
void GingaParser_SetImportNclPlayerOps(const GingaImportNclPlayerOps* ops);

// Number of a region value (OS_Atoi) through number; unit 1 when the text ends in "%", else 2.
int GingaParser_ParseRegionValue(int32_t* number, const char* text, int length);
