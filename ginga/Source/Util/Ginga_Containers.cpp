/*
 * Implements linked lists, keyed maps and a queue as C-style objects: a Create function allocates
 * the object, fills in its function pointers and sets up an empty header, and callers then work
 * through those pointers. Lists and list maps are doubly linked between two sentinel nodes in the
 * header, the hash map chains entries from buckets, and the queue wraps a list. Containers own
 * their nodes but store item and key pointers as given; a remover callback, where set, disposes of
 * the values. Iterators point into the container, so they must not be used after it is terminated.
 */
#include "Util/Ginga_Containers.h"

#include "Porting/GingaDebugPolicy.h"
#include "Porting/GingaOSDriver.h"

namespace {

// The zero fill is relied on: counts, the list cursor, unset links and hash buckets start from it
// and are not set again on creation.
void* Alloc(size_t n) {
    void* p = GINGA_OS->OS_Malloc(n);
    if (p) GINGA_OS->OS_Memset(p, 0, n);
    return p;
}
void Free(void* p) { GINGA_OS->OS_Free(p); }

// ---- Ginga_LinearList ----

void ListUnlink(Ginga_LinearListHeader* h, Ginga_LinearListNode* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    h->count--;
    // The node ItemAt remembers may be the one going, and the indexes after it shift by one, so
    // the cursor is dropped.
    h->cursor = nullptr;
}

int Ginga_LinearList_Add(Ginga_LinearList* list, void* item) {
    if (!list) return 0;
    Ginga_LinearListHeader* h = list->header;
    Ginga_LinearListNode* n = (Ginga_LinearListNode*)Alloc(sizeof(Ginga_LinearListNode));
    if (!n) return 0;
    n->item = item;
    // Inserts just before the tail sentinel; in an empty list tail.prev is the head sentinel, so
    // the same four assignments serve both cases.
    n->prev = h->tail.prev;
    n->next = &h->tail;
    h->tail.prev->next = n;
    h->tail.prev = n;
    h->count++;
    h->cursor = nullptr;
    return 1;
}

// Takes out each node holding this pointer, not just the first, and returns 1 even when nothing
// matched.
int Ginga_LinearList_Remove(Ginga_LinearList* list, void* item) {
    if (!list) return 0;
    Ginga_LinearListHeader* h = list->header;
    Ginga_LinearListNode* n = h->head.next;
    while (n != &h->tail) {
        Ginga_LinearListNode* next = n->next;
        if (n->item == item) {
            ListUnlink(h, n);
            if (list->remover) list->remover(n->item);
            Free(n);
        }
        n = next;
    }
    return 1;
}

void* Ginga_LinearList_Find(Ginga_LinearList* list, void* item) {
    if (!list) return nullptr;
    Ginga_LinearListHeader* h = list->header;
    for (Ginga_LinearListNode* n = h->head.next; n != &h->tail; n = n->next)
        if (n->item == item) return item;
    return nullptr;
}

void* Ginga_LinearList_GetFirst(Ginga_LinearList* list) {
    if (!list || list->header->count == 0) return nullptr;
    return list->header->head.next->item;
}

int Ginga_LinearList_RemoveFirst(Ginga_LinearList* list) {
    if (!list || list->header->count == 0) return 0;
    Ginga_LinearListNode* n = list->header->head.next;
    ListUnlink(list->header, n);
    if (list->remover) list->remover(n->item);
    Free(n);
    return 1;
}

}  // namespace

// Keeps the last position in the header: reading 0, 1, 2 and so on takes one step a call instead
// of a walk from the head. An index below the cursor starts again at the head. Because of this
// even a read writes to the list.
void* Ginga_LinearList_ItemAt(Ginga_LinearList* list, uint32_t index) {
    if (!list || index >= list->header->count) return nullptr;
    Ginga_LinearListHeader* h = list->header;
    Ginga_LinearListNode* n = h->head.next;
    uint32_t i = 0;
    if (h->cursor && h->cursorIndex <= index) {
        n = h->cursor;
        i = h->cursorIndex;
    }
    for (; i < index; i++) n = n->next;
    h->cursor = n;
    h->cursorIndex = index;
    return n->item;
}

namespace {

int Ginga_LinearList_GetSize(Ginga_LinearList* list) { return list ? (int)list->header->count : 0; }
// A null list has size 0 but does not count as empty: both functions return 0 for it.
int Ginga_LinearList_IsEmpty(Ginga_LinearList* list) { return list && list->header->count == 0 ? 1 : 0; }

// ops must stay the first member: callers hold a Ginga_Iterator pointer and the functions cast it
// back to the whole struct. current is the next node to hand out, lastReturned the one remove acts
// on.
struct ListIterator {
    Ginga_Iterator ops;
    Ginga_LinearListNode* current;
    Ginga_LinearListNode* lastReturned;
    Ginga_Remover remover;
    uint32_t* count;
    Ginga_LinearListHeader* header;
};

int ListIt_HasNext(Ginga_Iterator* it) {
    ListIterator* i = (ListIterator*)it;
    return i && i->current && i->current != &i->header->tail ? 1 : 0;
}

void* ListIt_Next(Ginga_Iterator* it) {
    ListIterator* i = (ListIterator*)it;
    if (!ListIt_HasNext(it)) return nullptr;
    Ginga_LinearListNode* n = i->current;
    i->lastReturned = n;
    i->current = n->next;
    return n->item;
}

int ListIt_Remove(Ginga_Iterator* it) {
    ListIterator* i = (ListIterator*)it;
    if (!i || !i->lastReturned) return 0;
    Ginga_LinearListNode* n = i->lastReturned;
    Ginga_LinearListNode* prev = n->prev;
    ListUnlink(i->header, n);
    if (i->remover) i->remover(n->item);
    Free(n);
    // Steps back to the node before, so a second remove without a next in between takes that one;
    // at the head sentinel there is nothing left to remove.
    i->lastReturned = prev == &i->header->head ? nullptr : prev;
    return 1;
}

// Serves the list, map and hash iterators alike, as ops sits at the start of each block. The
// container is not touched.
int It_Free(Ginga_Iterator* it) {
    if (!it) return 0;
    Free(it);
    return 1;
}

Ginga_Iterator* Ginga_LinearListIterator_Create(Ginga_LinearList* list) {
    if (!list) return nullptr;
    ListIterator* i = (ListIterator*)Alloc(sizeof(ListIterator));
    if (!i) return nullptr;
    i->ops = {ListIt_HasNext, ListIt_Next, ListIt_Remove, It_Free};
    Ginga_LinearListHeader* h = list->header;
    i->current = h->count ? h->head.next : nullptr;
    i->remover = list->remover;
    i->count = &h->count;
    i->header = h;
    return &i->ops;
}

int Ginga_LinearList_Terminate(Ginga_LinearList* list) {
    if (!list) return 0;
    Ginga_LinearListHeader* h = list->header;
    Ginga_LinearListNode* n = h->head.next;
    while (n != &h->tail) {
        Ginga_LinearListNode* next = n->next;
        if (list->remover && n->item) list->remover(n->item);
        Free(n);
        n = next;
    }
    Free(list);
    return 1;
}

// ---- Ginga_LinearListMap ----

bool MapKeyMatches(Ginga_LinearListMapHeader* h, Ginga_LinearListMapEntry* e, const void* key, size_t keyArg) {
    // With no comparator the key pointers themselves are compared and keyArg plays no part.
    if (!h->comparator) return e->key == key;
    // Exact length and bytes: "img" must not match a stored "img2".
    return e->keyArg == keyArg && h->comparator(e->key, key, keyArg) == 0;
}

// The remover runs once the entry is out of the chain and the count is down, so a remover that
// looks at the map finds it consistent. The key is not freed.
void MapUnlinkAndDelete(Ginga_LinearListMap* map, Ginga_LinearListMapEntry* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    map->header->count--;
    if (map->remover) map->remover(e->value);
    Free(e);
}

// Duplicate keys are not refused. New entries go to the end and the search starts at the front, so
// find and remove take the oldest of equal keys. The key pointer is stored, not the bytes: it must
// stay valid as long as the entry.
int Ginga_LinearListMap_AddItem(Ginga_LinearListMap* map, const void* key, size_t keyArg, void* value) {
    if (!map) return 0;
    Ginga_LinearListMapHeader* h = map->header;
    Ginga_LinearListMapEntry* e = (Ginga_LinearListMapEntry*)Alloc(sizeof(Ginga_LinearListMapEntry));
    if (!e) return 0;
    e->key = key;
    e->keyArg = keyArg;
    e->value = value;
    e->prev = h->tail.prev;
    e->next = &h->tail;
    h->tail.prev->next = e;
    h->tail.prev = e;
    h->count++;
    return 1;
}

Ginga_LinearListMapEntry* MapFindEntry(Ginga_LinearListMap* map, const void* key, size_t keyArg) {
    Ginga_LinearListMapHeader* h = map->header;
    for (Ginga_LinearListMapEntry* e = h->head.next; e != &h->tail; e = e->next)
        if (MapKeyMatches(h, e, key, keyArg)) return e;
    return nullptr;
}

Ginga_LinearListMapEntry* MapFindValue(Ginga_LinearListMap* map, void* value) {
    Ginga_LinearListMapHeader* h = map->header;
    for (Ginga_LinearListMapEntry* e = h->head.next; e != &h->tail; e = e->next)
        if (e->value == value) return e;
    return nullptr;
}

int Ginga_LinearListMap_Remove(Ginga_LinearListMap* map, const void* key, size_t keyArg) {
    if (!map || map->header->count == 0) return 0;
    Ginga_LinearListMapEntry* e = MapFindEntry(map, key, keyArg);
    if (!e) return 0;
    MapUnlinkAndDelete(map, e);
    return 1;
}

int Ginga_LinearListMap_RemoveElement(Ginga_LinearListMap* map, void* value) {
    if (!map) return 0;
    Ginga_LinearListMapEntry* e = MapFindValue(map, value);
    if (!e) return 0;
    MapUnlinkAndDelete(map, e);
    return 1;
}

void* Ginga_LinearListMap_Find(Ginga_LinearListMap* map, const void* key, size_t keyArg) {
    if (!map) return nullptr;
    Ginga_LinearListMapEntry* e = MapFindEntry(map, key, keyArg);
    return e ? e->value : nullptr;
}

void* Ginga_LinearListMap_FindElement(Ginga_LinearListMap* map, void* value) {
    if (!map) return nullptr;
    return MapFindValue(map, value) ? value : nullptr;
}

void* Ginga_LinearListMap_GetFirst(Ginga_LinearListMap* map) {
    if (!map || map->header->count == 0) return nullptr;
    return map->header->head.next->value;
}

int Ginga_LinearListMap_RemoveFirst(Ginga_LinearListMap* map) {
    if (!map || map->header->count == 0) return 0;
    MapUnlinkAndDelete(map, map->header->head.next);
    return 1;
}

int Ginga_LinearListMap_GetSize(Ginga_LinearListMap* map) { return map ? (int)map->header->count : 0; }
int Ginga_LinearListMap_IsEmpty(Ginga_LinearListMap* map) { return map && map->header->count == 0 ? 1 : 0; }

int Ginga_LinearListMap_Destroy(Ginga_LinearListMap* map) {
    if (!map) return 0;
    Ginga_LinearListMapHeader* h = map->header;
    Ginga_LinearListMapEntry* e = h->head.next;
    while (e != &h->tail) {
        Ginga_LinearListMapEntry* next = e->next;
        if (map->remover) map->remover(e->value);
        Free(e);
        e = next;
    }
    Free(map);
    return 1;
}

struct MapIterator {
    Ginga_Iterator ops;
    Ginga_LinearListMapEntry* current;
    Ginga_LinearListMapEntry* lastReturned;
    Ginga_Remover remover;
    uint32_t* count;
    Ginga_LinearListMapHeader* header;
};

int MapIt_HasNext(Ginga_Iterator* it) {
    MapIterator* i = (MapIterator*)it;
    return i && i->current ? 1 : 0;
}

void* MapIt_Next(Ginga_Iterator* it) {
    MapIterator* i = (MapIterator*)it;
    if (!MapIt_HasNext(it)) return nullptr;
    Ginga_LinearListMapEntry* e = i->current;
    i->lastReturned = e;
    // The end is stored as null, which is what hasNext tests; an entry appended after the last one
    // was handed out is not visited.
    i->current = e->next == &i->header->tail ? nullptr : e->next;
    return e->value;
}

int MapIt_Remove(Ginga_Iterator* it) {
    MapIterator* i = (MapIterator*)it;
    if (!i || !i->lastReturned) return 0;
    Ginga_LinearListMapEntry* e = i->lastReturned;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    (*i->count)--;
    if (i->remover) i->remover(e->value);
    Free(e);
    // current has already moved on, so freeing the entry does not disturb it; clearing
    // lastReturned makes a second remove return 0 until next is called.
    i->lastReturned = nullptr;
    return 1;
}

Ginga_Iterator* Ginga_LinearListMapIterator_Create(Ginga_LinearListMap* map) {
    if (!map) return nullptr;
    MapIterator* i = (MapIterator*)Alloc(sizeof(MapIterator));
    if (!i) return nullptr;
    i->ops = {MapIt_HasNext, MapIt_Next, MapIt_Remove, It_Free};
    Ginga_LinearListMapHeader* h = map->header;
    i->current = h->count ? h->head.next : nullptr;
    i->remover = map->remover;
    i->count = &h->count;
    i->header = h;
    return &i->ops;
}

// ---- Ginga_HashMap ----

struct HashBlock {
    // Must stay the first member, so that the map pointer is also the block's address;
    // BlockBuckets relies on it.
    Ginga_HashMap map;
    Ginga_HashMapHeader header;
};

// The bucket array made with the map, in its own block; a grown one is allocated apart.
Ginga_HashMapEntry** BlockBuckets(Ginga_HashMap* map) { return (Ginga_HashMapEntry**)((HashBlock*)map + 1); }

// Most buckets: an entry keeps its bucket in 16 bits.
constexpr uint32_t kMaxBuckets = 65535;

// More than two entries a bucket on average: twice the buckets, so that a map holding every id
// of a large document still finds each in a few steps. Chains keep their order (the newest of
// equal keys stays first).
void HashGrow(Ginga_HashMap* map) {
    Ginga_HashMapHeader* h = map->header;
    // With 15 buckets the 31st entry makes 31 > 30 and the table grows to 31, then to 63 and so on
    // up to 65535, after which the chains just get longer.
    if (h->count <= 2 * h->bucketCount || h->bucketCount >= kMaxBuckets) return;
    uint32_t n = h->bucketCount * 2 + 1;
    if (n > kMaxBuckets) n = kMaxBuckets;
    Ginga_HashMapEntry** fresh = (Ginga_HashMapEntry**)Alloc(n * sizeof(Ginga_HashMapEntry*));
    // Without memory the map goes on with its old buckets; the add that led here still succeeds.
    if (!fresh) return;
    Ginga_HashMapEntry** tails = (Ginga_HashMapEntry**)Alloc(n * sizeof(Ginga_HashMapEntry*));
    if (!tails) {
        Free(fresh);
        return;
    }
    for (uint32_t b = 0; b < h->bucketCount; b++) {
        Ginga_HashMapEntry* e = h->buckets[b];
        while (e) {
            Ginga_HashMapEntry* next = e->next;
            // The hash is taken again from the stored key, so a key must stay valid and keep its
            // hash while it is in the map.
            uint32_t nb = h->hash(e->key) % n;
            e->bucket = (uint16_t)nb;
            e->next = nullptr;
            // tails holds the last entry of each new chain; appending there, instead of pushing in
            // front, is what keeps the order. The old next is cleared first, or it could tie
            // entries of different buckets together.
            if (tails[nb]) tails[nb]->next = e;
            else fresh[nb] = e;
            tails[nb] = e;
            e = next;
        }
    }
    Free(tails);
    // The first bucket array is part of the map's own block and must not be freed apart.
    if (h->buckets != BlockBuckets(map)) Free(h->buckets);
    h->buckets = fresh;
    h->bucketCount = n;
}

int Ginga_HashMap_Initialize(Ginga_HashMap* map) {
    if (!map) return 0;
    Ginga_HashMapHeader* h = map->header;
    h->count = 0;
    // The entries go (their values stay with their owners): a reset map must not leak them.
    for (uint32_t b = 0; b < h->bucketCount; b++) {
        Ginga_HashMapEntry* e = h->buckets[b];
        while (e) {
            Ginga_HashMapEntry* next = e->next;
            Free(e);
            e = next;
        }
        h->buckets[b] = nullptr;
    }
    return 1;
}

uint32_t HashBucket(Ginga_HashMapHeader* h, const void* key) { return h->hash(key) % h->bucketCount; }

int Ginga_HashMap_AddItem(Ginga_HashMap* map, const void* key, size_t keyLength, void* value) {
    if (!map) return 0;
    Ginga_HashMapHeader* h = map->header;
    Ginga_HashMapEntry* e = (Ginga_HashMapEntry*)Alloc(sizeof(Ginga_HashMapEntry));
    if (!e) return 0;
    uint32_t b = HashBucket(h, key);
    e->value = value;
    e->key = key;
    e->keyLength = keyLength;
    e->bucket = (uint16_t)b;
    // Goes in front of the chain: a key added twice is found with its newest value, and the older
    // one shows again once that is removed.
    e->next = h->buckets[b];
    h->buckets[b] = e;
    h->count++;
    // Comes after the entry is linked and counted, as growing may move it to another bucket with
    // the rest.
    HashGrow(map);
    return 1;
}

bool HashKeyMatches(Ginga_HashMapHeader* h, Ginga_HashMapEntry* e, const void* key, size_t keyLength) {
    // The length must match even with the default pointer comparator, which ignores it, so callers
    // pass the same keyLength to add, find and remove.
    return e->keyLength == keyLength && h->comparator(e->key, key, keyLength) == 0;
}

int Ginga_HashMap_Remove(Ginga_HashMap* map, const void* key, size_t keyLength) {
    if (!map) return 0;
    Ginga_HashMapHeader* h = map->header;
    uint32_t b = HashBucket(h, key);
    // link is the pointer that leads to the entry, either the bucket slot or the previous entry's
    // next, so the first entry needs no case of its own.
    for (Ginga_HashMapEntry** link = &h->buckets[b]; *link; link = &(*link)->next) {
        Ginga_HashMapEntry* e = *link;
        // Same exact-length rule as Find: a shorter key must not delete a longer one.
        if (!HashKeyMatches(h, e, key, keyLength)) continue;
        *link = e->next;
        h->count--;
        if (map->remover) map->remover(e->value);
        Free(e);
        return 1;
    }
    return 0;
}

int Ginga_HashMap_RemoveElement(Ginga_HashMap*, void*) { return 0; }

void* Ginga_HashMap_Find(Ginga_HashMap* map, const void* key, size_t keyLength) {
    if (!map) return nullptr;
    Ginga_HashMapHeader* h = map->header;
    for (Ginga_HashMapEntry* e = h->buckets[HashBucket(h, key)]; e; e = e->next)
        if (HashKeyMatches(h, e, key, keyLength)) return e->value;
    return nullptr;
}

void* Ginga_HashMap_FindElement(Ginga_HashMap*, void*) { return nullptr; }
void* Ginga_HashMap_GetFirst(Ginga_HashMap*) { return nullptr; }
int Ginga_HashMap_RemoveFirst(Ginga_HashMap*) { return 0; }
int Ginga_HashMap_GetSize(Ginga_HashMap* map) { return map ? (int)map->header->count : 0; }
int Ginga_HashMap_IsEmpty(Ginga_HashMap* map) { return map && map->header->count == 0 ? 1 : 0; }

int Ginga_HashMap_Terminate(Ginga_HashMap* map) {
    if (!map) return 0;
    Ginga_HashMapHeader* h = map->header;
    for (uint32_t b = 0; b < h->bucketCount; b++) {
        Ginga_HashMapEntry* e = h->buckets[b];
        while (e) {
            Ginga_HashMapEntry* next = e->next;
            if (map->remover) map->remover(e->value);
            Free(e);
            e = next;
        }
    }
    // An array made by HashGrow is a block of its own. It goes first, since h lies in the map's
    // block and is gone after the next line.
    if (h->buckets != BlockBuckets(map)) Free(h->buckets);
    Free(map);
    return 1;
}

// Between calls current is the next entry to return and bucket the index of its chain; at the end
// current is null. Adding during a walk can grow the table, which moves entries while bucket keeps
// its old number, so add only when no iterator is in use.
struct HashIterator {
    Ginga_Iterator ops;
    Ginga_HashMap* map;
    uint32_t bucket;
    Ginga_HashMapEntry* current;
    Ginga_HashMapEntry* lastReturned;
};

void HashIt_Seek(HashIterator* i) {
    Ginga_HashMapHeader* h = i->map->header;
    // Does nothing while current is set. With entries only in buckets 2 and 7, creation stops at
    // 2; when that chain runs out, next sets bucket to 3 and the search stops at 7.
    while (!i->current && i->bucket < h->bucketCount) {
        i->current = h->buckets[i->bucket];
        if (!i->current) i->bucket++;
    }
}

int HashIt_HasNext(Ginga_Iterator* it) {
    HashIterator* i = (HashIterator*)it;
    return i && i->current ? 1 : 0;
}

void* HashIt_Next(Ginga_Iterator* it) {
    HashIterator* i = (HashIterator*)it;
    if (!HashIt_HasNext(it)) return nullptr;
    Ginga_HashMapEntry* e = i->current;
    i->lastReturned = e;
    i->current = e->next;
    if (!i->current) {
        i->bucket++;
        HashIt_Seek(i);
    }
    return e->value;
}

int HashIt_Remove(Ginga_Iterator* it) {
    HashIterator* i = (HashIterator*)it;
    if (!i || !i->lastReturned) return 0;
    Ginga_HashMapHeader* h = i->map->header;
    Ginga_HashMapEntry* e = i->lastReturned;
    // Chains are singly linked, so the link to the entry has to be found from the front. The
    // entry's own bucket is used because the iterator's may have moved on already.
    for (Ginga_HashMapEntry** link = &h->buckets[e->bucket]; *link; link = &(*link)->next) {
        if (*link != e) continue;
        *link = e->next;
        h->count--;
        if (i->map->remover) i->map->remover(e->value);
        Free(e);
        break;
    }
    i->lastReturned = nullptr;
    return 1;
}

Ginga_Iterator* Ginga_HashMapIterator_Create(Ginga_HashMap* map) {
    if (!map) return nullptr;
    HashIterator* i = (HashIterator*)Alloc(sizeof(HashIterator));
    if (!i) return nullptr;
    i->ops = {HashIt_HasNext, HashIt_Next, HashIt_Remove, It_Free};
    i->map = map;
    // Alloc left bucket at 0 and current null, so this finds the first entry.
    HashIt_Seek(i);
    return &i->ops;
}

// ---- Ginga_DefaultQueue ----

int Ginga_DefaultQueue_EnQueue(Ginga_DefaultQueue* q, uint32_t, void* item) {
    if (!q) return 0;
    return q->list->add(q->list, item);
}

// The item passes to the caller. Null means an empty queue, or a null item that was queued.
void* Ginga_DefaultQueue_DeQueue(Ginga_DefaultQueue* q) {
    if (!q || q->list->getSize(q->list) == 0) return nullptr;
    void* item = q->list->getFirst(q->list);
    q->list->removeFirst(q->list);  // the inner list never frees its items
    return item;
}

void* Ginga_DefaultQueue_ReadQueue(Ginga_DefaultQueue* q) { return q ? q->list->getFirst(q->list) : nullptr; }

// Without a remover the waiting items go to OS_Free, so they must then come from the driver's
// allocator; a queue of items owned elsewhere needs a remover such as
// Ginga_DefaultQueue_NeverRemoveItem.
int Ginga_DefaultQueue_TerminateQueue(Ginga_DefaultQueue* q) {
    if (!q) return 0;
    while (q->list->getSize(q->list) > 0) {
        void* item = Ginga_DefaultQueue_DeQueue(q);
        if (q->remover) q->remover(item);
        else GINGA_OS->OS_Free(item);
    }
    q->list->terminate(q->list);
    Free(q);
    return 1;
}

int Ginga_DefaultQueue_Size(Ginga_DefaultQueue* q) { return q ? q->list->getSize(q->list) : 0; }

}  // namespace

Ginga_LinearList* Ginga_LinearList_CreateList(Ginga_Remover remover) {
    // The header shares the list's block.
    struct Block {
        Ginga_LinearList list;
        Ginga_LinearListHeader header;
    };
    Block* b = (Block*)Alloc(sizeof(Block));
    if (!b) return nullptr;
    Ginga_LinearList* l = &b->list;
    l->add = Ginga_LinearList_Add;
    l->remove = Ginga_LinearList_Remove;
    l->find = Ginga_LinearList_Find;
    l->getFirst = Ginga_LinearList_GetFirst;
    l->removeFirst = Ginga_LinearList_RemoveFirst;
    l->getSize = Ginga_LinearList_GetSize;
    l->isEmpty = Ginga_LinearList_IsEmpty;
    l->remover = remover;
    l->createIterator = Ginga_LinearListIterator_Create;
    l->terminate = Ginga_LinearList_Terminate;
    l->header = &b->header;
    // An empty list is the two sentinels linked to each other; head.prev and tail.next stay null,
    // as no walk goes that far.
    b->header.head.next = &b->header.tail;
    b->header.tail.prev = &b->header.head;
    return l;
}

Ginga_LinearListMap* Ginga_LinearListMap_Create(Ginga_Remover valueRemover, Ginga_KeyComparator comparator) {
    struct Block {
        Ginga_LinearListMap map;
        Ginga_LinearListMapHeader header;
    };
    Block* b = (Block*)Alloc(sizeof(Block));
    if (!b) return nullptr;
    Ginga_LinearListMap* m = &b->map;
    m->addItem = Ginga_LinearListMap_AddItem;
    m->remove = Ginga_LinearListMap_Remove;
    m->removeElement = Ginga_LinearListMap_RemoveElement;
    m->find = Ginga_LinearListMap_Find;
    m->findElement = Ginga_LinearListMap_FindElement;
    m->getFirst = Ginga_LinearListMap_GetFirst;
    m->removeFirst = Ginga_LinearListMap_RemoveFirst;
    m->getSize = Ginga_LinearListMap_GetSize;
    m->isEmpty = Ginga_LinearListMap_IsEmpty;
    m->destroy = Ginga_LinearListMap_Destroy;
    m->createIterator = Ginga_LinearListMapIterator_Create;
    m->remover = valueRemover;
    m->header = &b->header;
    b->header.head.next = &b->header.tail;
    b->header.tail.prev = &b->header.head;
    b->header.comparator = comparator;
    return m;
}

// Keeps the low 32 bits of the pointer. Two keys may share them; the comparator still tells them
// apart.
uint32_t Ginga_HashMap_DefaultHashGen(const void* key) { return (uint32_t)(uintptr_t)key; }

int Ginga_HashMap_DefaultComparator(const void* storedKey, const void* key, size_t) {
    // The sign of the pointer difference; a truncated difference could read as equal.
    return storedKey == key ? 0 : ((uintptr_t)storedKey < (uintptr_t)key ? -1 : 1);
}

Ginga_HashMap* Ginga_HashMap_Create(int sizeBits, Ginga_Remover valueRemover, Ginga_HashGen hash,
                                    Ginga_KeyComparator comparator) {
    if (sizeBits < 4) {
        GINGA_TRACE(GINGA_UTIL, "Hash size should be greater than %d(bits)\n", 4);
        return nullptr;
    }
    if (sizeBits > 16) {
        GINGA_TRACE(GINGA_UTIL, "Hash size should be less than %d(bits)\n", 16);
        return nullptr;
    }
    // 4 and 16 are both accepted: 4 gives 15 buckets and 16 gives 65535, which equals kMaxBuckets,
    // so a map made with 16 never grows.
    uint32_t buckets = (1u << sizeBits) - 1;
    using Block = HashBlock;
    // Room for the buckets follows the header in the same block, zeroed, so each chain starts
    // empty.
    Block* b = (Block*)Alloc(sizeof(Block) + buckets * sizeof(Ginga_HashMapEntry*));
    if (!b) {
        GINGA_TRACE(GINGA_UTIL, "Memory allocation fail\n");
        return nullptr;
    }
    Ginga_HashMap* m = &b->map;
    m->initialize = Ginga_HashMap_Initialize;
    m->addItem = Ginga_HashMap_AddItem;
    m->remove = Ginga_HashMap_Remove;
    m->removeElement = Ginga_HashMap_RemoveElement;
    m->find = Ginga_HashMap_Find;
    m->findElement = Ginga_HashMap_FindElement;
    m->getFirst = Ginga_HashMap_GetFirst;
    m->removeFirst = Ginga_HashMap_RemoveFirst;
    m->getSize = Ginga_HashMap_GetSize;
    m->isEmpty = Ginga_HashMap_IsEmpty;
    m->terminate = Ginga_HashMap_Terminate;
    m->createIterator = Ginga_HashMapIterator_Create;
    m->remover = valueRemover;
    m->header = &b->header;
    b->header.buckets = (Ginga_HashMapEntry**)(b + 1);
    b->header.hash = hash ? hash : Ginga_HashMap_DefaultHashGen;
    b->header.comparator = comparator ? comparator : Ginga_HashMap_DefaultComparator;
    b->header.bucketCount = buckets;
    return m;
}

// A callback that does nothing, so removeFirst on the queue's inner list drops the node and leaves
// the item to whoever dequeues it.
void Ginga_DefaultQueue_NeverRemoveItem(void*) {}

Ginga_DefaultQueue* Ginga_DefaultQueue_CreateQueue(Ginga_Remover remover) {
    Ginga_DefaultQueue* q = (Ginga_DefaultQueue*)Alloc(sizeof(Ginga_DefaultQueue));
    if (!q) return nullptr;
    q->list = Ginga_LinearList_CreateList(Ginga_DefaultQueue_NeverRemoveItem);
    if (!q->list) {
        Free(q);
        return nullptr;
    }
    q->enQueue = Ginga_DefaultQueue_EnQueue;
    q->deQueue = Ginga_DefaultQueue_DeQueue;
    q->readQueue = Ginga_DefaultQueue_ReadQueue;
    q->terminateQueue = Ginga_DefaultQueue_TerminateQueue;
    q->remover = remover;
    q->size = Ginga_DefaultQueue_Size;
    return q;
}
