/*
 * Declares a keyed list whose operations can be called as plain functions or through slots in the
 * map and iterator structs. The slots carry no hidden object, so the caller passes the same map or
 * iterator as the first argument. LinearListMap_Create fills the map's slots, and the iterator
 * made from a map borrows its nodes and counter.
 */
#pragma once
// Doubly linked list of items with 32-bit keys. Keys are not unique; key lookups find the
// first node in list order.
#include <stdint.h>

#include "containers/LinearList.h"

// The map allocates and frees these nodes; the sentinels use the same type with a null item and
// key 0, so 0 is still usable as an ordinary key.
typedef struct LinearListMapNode {
    void* item;
    struct LinearListMapNode* next;
    struct LinearListMapNode* prev;
    uint32_t key;
} LinearListMapNode;

typedef struct LinearListMapState {
    LinearListMapNode* head;
    LinearListMapNode* tail;
    // Number of item nodes; the two sentinels are not counted.
    uint32_t count;
} LinearListMapState;

typedef struct LinearListMapIterator LinearListMapIterator;
typedef struct LinearListMap LinearListMap;

struct LinearListMap {
    int (*AddItem)(LinearListMap* map, uint32_t key, void* item);
    int (*Remove)(LinearListMap* map, uint32_t key);
    int (*RemoveElement)(LinearListMap* map, void* item);
    void* (*Find)(LinearListMap* map, uint32_t key);
    void* (*FindElement)(LinearListMap* map, void* item);
    void* (*GetFirst)(LinearListMap* map);
    int (*RemoveFirst)(LinearListMap* map);
    uint32_t (*GetSize)(LinearListMap* map);
    int (*IsEmpty)(LinearListMap* map);
    int (*Destroy)(LinearListMap* map);
    LinearListMapIterator* (*CreateIterator)(LinearListMap* map);
    // Called on an item when its node is removed or the map is destroyed; null selects the OS Free
    // slot.
    ItemRemover itemRemover;
    LinearListMapState* state;
};

struct LinearListMapIterator {
    int (*HasNext)(LinearListMapIterator* it);
    void* (*Next)(LinearListMapIterator* it);
    int (*Remove)(LinearListMapIterator* it);
    int (*Free)(LinearListMapIterator* it);
    void* statePointer;
    // Next node to return, or null at the end of the walk.
    LinearListMapNode* current;
    // Node that Remove would delete; null before the first Next and once no predecessor is left.
    LinearListMapNode* last;
    ItemRemover itemRemover;
    // Points into the map's state, so removals through the iterator keep the map's size right.
    uint32_t* count;
};

LinearListMap* LinearListMap_Create(ItemRemover itemRemover);
int LinearListMap_AddItem(LinearListMap* map, uint32_t key, void* item);
int LinearListMap_Remove(LinearListMap* map, uint32_t key);
int LinearListMap_RemoveElement(LinearListMap* map, void* item);
void* LinearListMap_Find(LinearListMap* map, uint32_t key);
void* LinearListMap_FindElement(LinearListMap* map, void* item);
void* LinearListMap_GetFirst(LinearListMap* map);
int LinearListMap_RemoveFirst(LinearListMap* map);
uint32_t LinearListMap_GetSize(LinearListMap* map);
int LinearListMap_IsEmpty(LinearListMap* map);
int LinearListMap_Destroy(LinearListMap* map);
LinearListMapIterator* LinearListMap_CreateIterator(LinearListMap* map);

int LinearListMapIterator_HasNext(LinearListMapIterator* it);
void* LinearListMapIterator_Next(LinearListMapIterator* it);
int LinearListMapIterator_Remove(LinearListMapIterator* it);
int LinearListMapIterator_Free(LinearListMapIterator* it);
