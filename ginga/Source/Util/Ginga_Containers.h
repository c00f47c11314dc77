#pragma once
#include <vector>
// The player's containers: records whose first words are their operations. Callers go
// through the slots, handing the container itself as first argument. A container calls its
// remover on every item or value it deletes; a null remover means it frees nothing it holds.
// Keys are never freed by a container.
#include <stddef.h>
#include <stdint.h>

typedef void (*Ginga_Remover)(void* item);
// (stored key, searched key, key argument) -> 0 when equal; the key argument is the key length.
typedef int (*Ginga_KeyComparator)(const void* storedKey, const void* key, size_t keyArg);
typedef uint32_t (*Ginga_HashGen)(const void* key);

struct Ginga_Iterator {
    int (*hasNext)(Ginga_Iterator* it);
    void* (*next)(Ginga_Iterator* it);
    int (*remove)(Ginga_Iterator* it);
    int (*free)(Ginga_Iterator* it);
};

struct Ginga_LinearListNode {
    void* item;
    Ginga_LinearListNode* next;
    Ginga_LinearListNode* prev;
};

struct Ginga_LinearListHeader {
    Ginga_LinearListNode head;
    Ginga_LinearListNode tail;
    uint32_t count;
    // Where the last positional lookup stopped, so a walk by index is linear; cleared by every
    // change of the list.
    Ginga_LinearListNode* cursor;
    uint32_t cursorIndex;
};

struct Ginga_LinearList {
    int (*add)(Ginga_LinearList* list, void* item);
    int (*remove)(Ginga_LinearList* list, void* item);
    void* (*find)(Ginga_LinearList* list, void* item);
    void* (*getFirst)(Ginga_LinearList* list);
    int (*removeFirst)(Ginga_LinearList* list);
    int (*getSize)(Ginga_LinearList* list);
    int (*isEmpty)(Ginga_LinearList* list);
    Ginga_Remover remover;
    Ginga_Iterator* (*createIterator)(Ginga_LinearList* list);
    int (*terminate)(Ginga_LinearList* list);
    Ginga_LinearListHeader* header;
};

Ginga_LinearList* Ginga_LinearList_CreateList(Ginga_Remover remover);
// The item at a position (0 first), or null; consecutive positions cost one step each.
void* Ginga_LinearList_ItemAt(Ginga_LinearList* list, uint32_t index);

struct Ginga_LinearListMapEntry {
    void* value;
    Ginga_LinearListMapEntry* next;
    Ginga_LinearListMapEntry* prev;
    const void* key;
    size_t keyArg;
};

struct Ginga_LinearListMapHeader {
    Ginga_LinearListMapEntry head;
    Ginga_LinearListMapEntry tail;
    uint32_t count;
    Ginga_KeyComparator comparator;
};

struct Ginga_LinearListMap {
    void* reserved;
    int (*addItem)(Ginga_LinearListMap* map, const void* key, size_t keyArg, void* value);
    int (*remove)(Ginga_LinearListMap* map, const void* key, size_t keyArg);
    int (*removeElement)(Ginga_LinearListMap* map, void* value);
    void* (*find)(Ginga_LinearListMap* map, const void* key, size_t keyArg);
    void* (*findElement)(Ginga_LinearListMap* map, void* value);
    void* (*getFirst)(Ginga_LinearListMap* map);
    int (*removeFirst)(Ginga_LinearListMap* map);
    int (*getSize)(Ginga_LinearListMap* map);
    int (*isEmpty)(Ginga_LinearListMap* map);
    int (*destroy)(Ginga_LinearListMap* map);
    Ginga_Iterator* (*createIterator)(Ginga_LinearListMap* map);
    Ginga_Remover remover;
    Ginga_LinearListMapHeader* header;
};

// A null comparator compares key pointers. With a comparator, a stored key matches only when
// its key argument (length) equals the searched one and the comparator reports equality.
Ginga_LinearListMap* Ginga_LinearListMap_Create(Ginga_Remover valueRemover, Ginga_KeyComparator comparator);

struct Ginga_HashMapEntry {
    void* value;
    const void* key;
    Ginga_HashMapEntry* next;
    uint16_t bucket;
    size_t keyLength;
};

struct Ginga_HashMapHeader {
    Ginga_HashMapEntry** buckets;
    Ginga_HashGen hash;
    Ginga_KeyComparator comparator;
    uint32_t bucketCount;
    uint32_t count;
};

struct Ginga_HashMap {
    int (*initialize)(Ginga_HashMap* map);
    int (*addItem)(Ginga_HashMap* map, const void* key, size_t keyLength, void* value);
    int (*remove)(Ginga_HashMap* map, const void* key, size_t keyLength);
    int (*removeElement)(Ginga_HashMap* map, void* value);
    void* (*find)(Ginga_HashMap* map, const void* key, size_t keyLength);
    void* (*findElement)(Ginga_HashMap* map, void* value);
    void* (*getFirst)(Ginga_HashMap* map);
    int (*removeFirst)(Ginga_HashMap* map);
    int (*getSize)(Ginga_HashMap* map);
    int (*isEmpty)(Ginga_HashMap* map);
    int (*terminate)(Ginga_HashMap* map);
    Ginga_Iterator* (*createIterator)(Ginga_HashMap* map);
    Ginga_Remover remover;
    Ginga_HashMapHeader* header;
};

// sizeBits 4..16: 2^bits - 1 buckets.
Ginga_HashMap* Ginga_HashMap_Create(int sizeBits, Ginga_Remover valueRemover, Ginga_HashGen hash,
                                    Ginga_KeyComparator comparator);
uint32_t Ginga_HashMap_DefaultHashGen(const void* key);
int Ginga_HashMap_DefaultComparator(const void* storedKey, const void* key, size_t keyArg);

struct Ginga_DefaultQueue {
    int (*enQueue)(Ginga_DefaultQueue* q, uint32_t ignored, void* item);
    void* (*deQueue)(Ginga_DefaultQueue* q);
    void* (*readQueue)(Ginga_DefaultQueue* q);
    int (*terminateQueue)(Ginga_DefaultQueue* q);
    Ginga_Remover remover;
    int (*size)(Ginga_DefaultQueue* q);
    Ginga_LinearList* list;
};

Ginga_DefaultQueue* Ginga_DefaultQueue_CreateQueue(Ginga_Remover remover);
void Ginga_DefaultQueue_NeverRemoveItem(void* item);

// The items of a list as they are now, so a walk is not disturbed when what it calls edits the
// list (state changes, drawing, actions).
template <typename T>
std::vector<T*> Ginga_LinearList_Snapshot(Ginga_LinearList* list) {
    std::vector<T*> out;
    if (!list) return out;
    Ginga_LinearListHeader* h = list->header;
    for (Ginga_LinearListNode* n = h->head.next; n != &h->tail; n = n->next) out.push_back(static_cast<T*>(n->item));
    return out;
}

