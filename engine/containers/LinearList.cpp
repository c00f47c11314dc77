/*
 * Keeps items in insertion order by linking nodes between a head and a tail sentinel, so adding or
 * unlinking needs no special case for an empty list or an end node. Additions go in before the
 * tail, while lookups and removals walk from the head. Item disposal goes through one helper, and
 * the node count is kept beside the sentinels, where iterators also update it. An iterator must be
 * freed separately and must not be used to remove once its list is terminated.
 */
#include "containers/LinearList.h"

#include "os/OSDriver.h"

namespace {

// Zeroing is relied on by the callers: it leaves the sentinels' items and outer links null, which
// the end-of-list tests and LinearList_Terminate depend on.
void* Alloc(uint32_t size) {
    OSDriver* os = TansyBase_GetOSDriver();
    void* p = os->Malloc(size);
    if (p) os->Memset(p, 0, size);
    return p;
}

// A null item is skipped before the remover is chosen, so removers are not called with null. This
// also covers the tail sentinel during termination.
void DisposeItem(ItemRemover remover, void* item) {
    if (!item) return;
    if (remover) remover(item);
    else TansyBase_GetOSDriver()->Free(item);
}

// Unlinks an item node, disposes of its item and frees it.
void RemoveNode(LinearListNode* node, ItemRemover remover) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    DisposeItem(remover, node->item);
    TansyBase_GetOSDriver()->Free(node);
}

// Returns nullptr for an empty list, where head's successor is the tail, so callers never mistake
// a sentinel for an item node. The list itself must not be null.
LinearListNode* First(LinearList* list) {
    LinearListNode* n = list->sentinels->head->next;
    return n == list->sentinels->tail ? nullptr : n;
}

}  // namespace

LinearList* LinearList_CreateList(ItemRemover itemRemover) {
    LinearList* list = (LinearList*)Alloc(sizeof(LinearList));
    if (!list) return nullptr;
    list->sentinels = &list->state;
    list->state.head = (LinearListNode*)Alloc(sizeof(LinearListNode));
    list->state.tail = (LinearListNode*)Alloc(sizeof(LinearListNode));
    // Either sentinel may have failed on its own, so the whole list is given up and the caller
    // sees only nullptr.
    if (!list->state.head || !list->state.tail) {
        OSDriver* os = TansyBase_GetOSDriver();
        os->Free(list->state.head);
        os->Free(list->state.tail);
        os->Free(list);
        return nullptr;
    }
    list->state.head->next = list->state.tail;
    list->state.tail->prev = list->state.head;
    list->state.count = 0;
    list->itemRemover = itemRemover;
    list->Add = LinearList_Add;
    list->Remove = LinearList_Remove;
    list->Find = LinearList_Find;
    list->GetFirst = LinearList_GetFirst;
    list->RemoveFirst = LinearList_RemoveFirst;
    list->GetSize = LinearList_GetSize;
    list->IsEmpty = LinearList_IsEmpty;
    list->CreateIterator = LinearList_CreateIterator;
    list->Terminate = LinearList_Terminate;
    return list;
}

// Accepts null and duplicate items; a return of 0 means a null list or a failed allocation, with
// the list unchanged. On an empty list tail->prev is the head, so the same four link writes serve
// the first item as well.
int LinearList_Add(LinearList* list, void* item) {
    if (!list) return 0;
    LinearListNode* node = (LinearListNode*)Alloc(sizeof(LinearListNode));
    if (!node) return 0;
    LinearListNode* tail = list->sentinels->tail;
    node->item = item;
    node->next = tail;
    node->prev = tail->prev;
    tail->prev->next = node;
    tail->prev = node;
    list->sentinels->count++;
    return 1;
}

// Removes every node holding this pointer, comparing addresses and not contents. The result is 1
// even when nothing matched, so it tells only that the list was not null.
int LinearList_Remove(LinearList* list, void* item) {
    if (!list) return 0;
    LinearListNode* tail = list->sentinels->tail;
    LinearListNode* n = list->sentinels->head->next;
    bool found = false;
    while (n != tail) {
        // The successor is saved first because n may be freed below.
        LinearListNode* next = n->next;
        if (n->item == item) {
            // Unlinked here, disposed of once below: the nodes share one item.
            n->prev->next = n->next;
            n->next->prev = n->prev;
            TansyBase_GetOSDriver()->Free(n);
            list->sentinels->count--;
            found = true;
        }
        n = next;
    }
    if (found) DisposeItem(list->itemRemover, item);
    return 1;
}

// Compares addresses. A nullptr result is ambiguous when null items were added, since a found null
// item looks the same as no match.
void* LinearList_Find(LinearList* list, void* item) {
    if (!list) return nullptr;
    for (LinearListNode* n = list->sentinels->head->next; n != list->sentinels->tail; n = n->next)
        if (n->item == item) return n->item;
    return nullptr;
}

void* LinearList_GetFirst(LinearList* list) {
    if (!list) return nullptr;
    LinearListNode* n = First(list);
    return n ? n->item : nullptr;
}

int LinearList_RemoveFirst(LinearList* list) {
    if (!list) return 0;
    LinearListNode* n = First(list);
    if (!n) return 0;
    RemoveNode(n, list->itemRemover);
    list->sentinels->count--;
    return 1;
}

uint32_t LinearList_GetSize(LinearList* list) { return list ? list->sentinels->count : 0; }

// A null list gives 0 here although its size is also reported as 0, so a result of 0 does not
// prove that there are items.
int LinearList_IsEmpty(LinearList* list) {
    if (!list) return 0;
    return list->sentinels->count == 0 ? 1 : 0;
}

LinearListIterator* LinearList_CreateIterator(LinearList* list) {
    if (!list) return nullptr;
    LinearListIterator* it = (LinearListIterator*)Alloc(sizeof(LinearListIterator));
    if (!it) return nullptr;
    it->HasNext = LinearListIterator_HasNext;
    it->Next = LinearListIterator_Next;
    it->Remove = LinearListIterator_Remove;
    it->Free = LinearListIterator_Free;
    it->statePointer = &it->current;
    it->current = First(list);
    it->last = nullptr;
    it->itemRemover = list->itemRemover;
    // The iterator shares the list's counter by address, so its removals show up in
    // LinearList_GetSize; the remover, in contrast, is copied now.
    it->count = &list->sentinels->count;
    return it;
}

int LinearList_Terminate(LinearList* list) {
    if (!list) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    LinearListNode* n = list->sentinels->head->next;
    // Runs until next is null and not until the tail, so the tail sentinel is freed in this loop
    // too. Only the head remains to be freed afterwards.
    while (n) {
        LinearListNode* next = n->next;
        DisposeItem(list->itemRemover, n->item);
        os->Free(n);
        n = next;
    }
    os->Free(list->sentinels->head);
    os->Free(list);
    return 1;
}

int LinearListIterator_HasNext(LinearListIterator* it) {
    if (!it) return 0;
    // The tail sentinel is the only node without a successor.
    return (it->current && it->current->next) ? 1 : 0;
}

// Moves the cursor on before returning, so last is the node just returned and current the one
// still to come. That lets Remove free last without disturbing the walk.
void* LinearListIterator_Next(LinearListIterator* it) {
    if (!LinearListIterator_HasNext(it)) return nullptr;
    it->last = it->current;
    it->current = it->current->next;
    return it->last->item;
}

// Removes the item last returned, then steps last back one node, so repeated calls delete
// backwards. After two Next calls on A, B, C, the calls remove B, then A, then return 0, and Next
// still gives C.
int LinearListIterator_Remove(LinearListIterator* it) {
    if (!it || !it->last) return 0;
    LinearListNode* node = it->last;
    LinearListNode* prev = node->prev;
    it->last = prev->prev ? prev : nullptr;  // the head sentinel has no predecessor
    RemoveNode(node, it->itemRemover);
    (*it->count)--;
    return 1;
}

int LinearListIterator_Free(LinearListIterator* it) {
    if (!it) return 0;
    TansyBase_GetOSDriver()->Free(it);
    return 1;
}
