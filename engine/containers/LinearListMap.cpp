/*
 * Stores keyed items in insertion order on a doubly linked list, with searches by key or by item
 * pointer that scan from the head. Removal by either route, from the front or through an iterator,
 * ends in one helper that unlinks the node, disposes of the item and frees the node; the callers
 * adjust the count. The sentinels and count live in a separately allocated state block that
 * iterators point into, so an iterator must not remove after the map is destroyed.
 */
#include "containers/LinearListMap.h"

#include "os/OSDriver.h"

namespace {

// The zero fill gives a new map its count of 0 and leaves the tail's next null, which is how the
// iterator recognizes the end.
void* Alloc(uint32_t size) {
    OSDriver* os = TansyBase_GetOSDriver();
    void* p = os->Malloc(size);
    if (p) os->Memset(p, 0, size);
    return p;
}

// Expects an item node, never a sentinel, because both neighbours are dereferenced. The count is
// left to the caller, and a null item is not passed to the remover.
void RemoveNode(LinearListMapNode* node, ItemRemover remover) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (node->item) {
        if (remover) remover(node->item);
        else TansyBase_GetOSDriver()->Free(node->item);
    }
    TansyBase_GetOSDriver()->Free(node);
}

LinearListMapNode* First(LinearListMap* map) {
    LinearListMapNode* n = map->state->head->next;
    return n == map->state->tail ? nullptr : n;
}

// Linear scan that stops at the oldest node with this key; later duplicates stay hidden until that
// one is removed.
LinearListMapNode* FindKey(LinearListMap* map, uint32_t key) {
    for (LinearListMapNode* n = map->state->head->next; n != map->state->tail; n = n->next)
        if (n->key == key) return n;
    return nullptr;
}

// Matches on the pointer value, so two equal objects at different addresses are different items.
LinearListMapNode* FindItem(LinearListMap* map, void* item) {
    for (LinearListMapNode* n = map->state->head->next; n != map->state->tail; n = n->next)
        if (n->item == item) return n;
    return nullptr;
}

}  // namespace

LinearListMap* LinearListMap_Create(ItemRemover itemRemover) {
    OSDriver* os = TansyBase_GetOSDriver();
    LinearListMap* map = (LinearListMap*)Alloc(sizeof(LinearListMap));
    if (!map) return nullptr;
    map->state = (LinearListMapState*)Alloc(sizeof(LinearListMapState));
    if (map->state) {
        map->state->head = (LinearListMapNode*)Alloc(sizeof(LinearListMapNode));
        map->state->tail = (LinearListMapNode*)Alloc(sizeof(LinearListMapNode));
    }
    // The state block is tested before its fields, since a failed state allocation leaves no head
    // or tail to look at. Whatever was obtained is released, and the caller gets nullptr, not a
    // partial map.
    if (!map->state || !map->state->head || !map->state->tail) {
        if (map->state) {
            os->Free(map->state->head);
            os->Free(map->state->tail);
            os->Free(map->state);
        }
        os->Free(map);
        return nullptr;
    }
    map->state->head->next = map->state->tail;
    map->state->tail->prev = map->state->head;
    map->itemRemover = itemRemover;
    map->AddItem = LinearListMap_AddItem;
    map->Remove = LinearListMap_Remove;
    map->RemoveElement = LinearListMap_RemoveElement;
    map->Find = LinearListMap_Find;
    map->FindElement = LinearListMap_FindElement;
    map->GetFirst = LinearListMap_GetFirst;
    map->RemoveFirst = LinearListMap_RemoveFirst;
    map->GetSize = LinearListMap_GetSize;
    map->IsEmpty = LinearListMap_IsEmpty;
    map->Destroy = LinearListMap_Destroy;
    map->CreateIterator = LinearListMap_CreateIterator;
    return map;
}

// Appends without looking for the key, so adding an existing key neither replaces nor disposes of
// the earlier item. Adding under key 5 twice yields two nodes, and Find(5) keeps returning the
// first. On failure the item is not taken over.
int LinearListMap_AddItem(LinearListMap* map, uint32_t key, void* item) {
    if (!map) return 0;
    LinearListMapNode* node = (LinearListMapNode*)Alloc(sizeof(LinearListMapNode));
    if (!node) return 0;
    LinearListMapNode* tail = map->state->tail;
    node->item = item;
    node->key = key;
    node->next = tail;
    node->prev = tail->prev;
    tail->prev->next = node;
    tail->prev = node;
    map->state->count++;
    return 1;
}

// Removes one node per call and returns 0 when the key is absent, so a caller can repeat it until
// 0 to clear all duplicates of a key.
int LinearListMap_Remove(LinearListMap* map, uint32_t key) {
    if (!map || map->state->count == 0) return 0;
    LinearListMapNode* n = FindKey(map, key);
    if (!n) return 0;
    RemoveNode(n, map->itemRemover);
    map->state->count--;
    return 1;
}

// Takes out only the first node holding the item, where LinearList_Remove takes out all of them.
// If the same pointer was added twice, the second node still refers to an item that has been
// disposed of.
int LinearListMap_RemoveElement(LinearListMap* map, void* item) {
    if (!map || !item) return 0;
    LinearListMapNode* n = FindItem(map, item);
    if (!n) return 0;
    map->state->count--;
    RemoveNode(n, map->itemRemover);
    return 1;
}

// A nullptr result can mean a missing key or a key stored with a null item.
void* LinearListMap_Find(LinearListMap* map, uint32_t key) {
    if (!map || map->state->count == 0) return nullptr;
    LinearListMapNode* n = FindKey(map, key);
    return n ? n->item : nullptr;
}

// Returns the pointer it was given when present, so it serves as a membership test; for a null
// item the answer is nullptr either way.
void* LinearListMap_FindElement(LinearListMap* map, void* item) {
    if (!map) return nullptr;
    LinearListMapNode* n = FindItem(map, item);
    return n ? n->item : nullptr;
}

void* LinearListMap_GetFirst(LinearListMap* map) {
    if (!map) return nullptr;
    LinearListMapNode* n = First(map);
    return n ? n->item : nullptr;
}

int LinearListMap_RemoveFirst(LinearListMap* map) {
    if (!map) return 0;
    LinearListMapNode* n = First(map);
    if (!n) return 0;
    RemoveNode(n, map->itemRemover);
    map->state->count--;
    return 1;
}

uint32_t LinearListMap_GetSize(LinearListMap* map) { return map ? map->state->count : 0; }

// Returns 0 for a null map, so 0 does not by itself mean that items exist.
int LinearListMap_IsEmpty(LinearListMap* map) {
    if (!map) return 0;
    return map->state->count == 0 ? 1 : 0;
}

int LinearListMap_Destroy(LinearListMap* map) {
    if (!map) return 0;
    // RemoveFirst does all the work in its condition and returns 0 once only the sentinels are
    // left. They must outlive this loop because it reads them on each pass.
    while (LinearListMap_RemoveFirst(map)) {
    }
    OSDriver* os = TansyBase_GetOSDriver();
    os->Free(map->state->head);
    os->Free(map->state->tail);
    os->Free(map->state);
    os->Free(map);
    return 1;
}

LinearListMapIterator* LinearListMap_CreateIterator(LinearListMap* map) {
    if (!map) return nullptr;
    LinearListMapIterator* it = (LinearListMapIterator*)Alloc(sizeof(LinearListMapIterator));
    if (!it) return nullptr;
    it->HasNext = LinearListMapIterator_HasNext;
    it->Next = LinearListMapIterator_Next;
    it->Remove = LinearListMapIterator_Remove;
    it->Free = LinearListMapIterator_Free;
    it->statePointer = &it->current;
    // On an empty map this is nullptr, so HasNext is 0 from the start.
    it->current = First(map);
    it->last = nullptr;
    it->itemRemover = map->itemRemover;
    it->count = &map->state->count;
    return it;
}

int LinearListMapIterator_HasNext(LinearListMapIterator* it) { return (it && it->current) ? 1 : 0; }

void* LinearListMapIterator_Next(LinearListMapIterator* it) {
    if (!LinearListMapIterator_HasNext(it)) return nullptr;
    it->last = it->current;
    LinearListMapNode* next = it->current->next;
    // The tail is replaced by nullptr here because HasNext checks current alone; storing the tail
    // would make the next call return the sentinel's null item.
    it->current = (next && next->next) ? next : nullptr;  // reaching the tail ends the walk
    return it->last->item;
}

// Acts on the node Next returned last and then moves last to its predecessor, or to nullptr when
// that is the head. The pending node in current is untouched, so the walk forward can continue
// after one or more removals.
int LinearListMapIterator_Remove(LinearListMapIterator* it) {
    if (!it || !it->last) return 0;
    LinearListMapNode* node = it->last;
    LinearListMapNode* prev = node->prev;
    it->last = prev->prev ? prev : nullptr;
    RemoveNode(node, it->itemRemover);
    (*it->count)--;
    return 1;
}

int LinearListMapIterator_Free(LinearListMapIterator* it) {
    if (!it) return 0;
    TansyBase_GetOSDriver()->Free(it);
    return 1;
}
