#pragma once
// Doubly linked list of untyped items between two sentinel nodes. Removing a node disposes
// of its item: the list's itemRemover when set, else the OS Free slot.
#include <stdint.h>

typedef void (*ItemRemover)(void* item);

typedef struct LinearListNode {
    void* item;
    struct LinearListNode* next;
    struct LinearListNode* prev;
} LinearListNode;

typedef struct LinearListSentinels {
    LinearListNode* head;
    LinearListNode* tail;
    uint32_t count;
} LinearListSentinels;

typedef struct LinearListIterator LinearListIterator;
typedef struct LinearList LinearList;

struct LinearList {
    int (*Add)(LinearList* list, void* item);
    int (*Remove)(LinearList* list, void* item);
    void* (*Find)(LinearList* list, void* item);
    void* (*GetFirst)(LinearList* list);
    int (*RemoveFirst)(LinearList* list);
    uint32_t (*GetSize)(LinearList* list);
    int (*IsEmpty)(LinearList* list);
    ItemRemover itemRemover;
    LinearListIterator* (*CreateIterator)(LinearList* list);
    int (*Terminate)(LinearList* list);
    LinearListSentinels* sentinels;  // points at the fields below
    LinearListSentinels state;
};

// A cursor over the list as it is; it does not follow changes made through the list itself.
struct LinearListIterator {
    int (*HasNext)(LinearListIterator* it);
    void* (*Next)(LinearListIterator* it);
    int (*Remove)(LinearListIterator* it);
    int (*Free)(LinearListIterator* it);
    void* statePointer;
    LinearListNode* current;
    LinearListNode* last;
    ItemRemover itemRemover;
    uint32_t* count;
};

LinearList* LinearList_CreateList(ItemRemover itemRemover);
int LinearList_Add(LinearList* list, void* item);
int LinearList_Remove(LinearList* list, void* item);
void* LinearList_Find(LinearList* list, void* item);
void* LinearList_GetFirst(LinearList* list);
int LinearList_RemoveFirst(LinearList* list);
uint32_t LinearList_GetSize(LinearList* list);
int LinearList_IsEmpty(LinearList* list);
LinearListIterator* LinearList_CreateIterator(LinearList* list);
int LinearList_Terminate(LinearList* list);

int LinearListIterator_HasNext(LinearListIterator* it);
void* LinearListIterator_Next(LinearListIterator* it);
int LinearListIterator_Remove(LinearListIterator* it);
int LinearListIterator_Free(LinearListIterator* it);
