/*
 * Checks the list, map and queue for order, return values and, above all, who disposes of an item
 * and how often. Two instruments make disposal visible: a remover that only records pointers, and
 * a replacement for the OS Free slot that counts calls per address before forwarding them. The
 * fixture installs and resets these around each test, as they live in globals. Iterator behaviour
 * is tested once for both container kinds through a table of function pointers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <vector>

#include "containers/DefaultQueue.h"
#include "containers/LinearList.h"
#include "containers/LinearListMap.h"
#include "os/OSDriver.h"

namespace {

// Holds items in disposal order, so comparing the whole vector checks order, number and identity
// at once.
std::vector<void*> g_removed;
// Counts frees of nodes and containers as well as items, so tests look up particular addresses and
// not totals.
std::map<void*, int> g_osFreed;
// The remover and Free slots are plain function pointers that cannot carry state, hence this and
// the other globals.
void (*g_realFree)(void*) = nullptr;

// Records without freeing, which lets tests pass pointers to memory that was not allocated through
// the OS slot.
void RecordingRemover(void* item) { g_removed.push_back(item); }
void CountingFree(void* p) {
    g_osFreed[p]++;
    g_realFree(p);
}

class ContainersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver's slots have to be filled before Free is read and before any container
        // allocates.
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        // Must be saved before the slot is replaced; in the reverse order CountingFree would call
        // itself without end.
        g_realFree = TansyBase_GetOSDriver()->Free;
        TansyBase_GetOSDriver()->Free = CountingFree;
        g_removed.clear();
        g_osFreed.clear();
    }
    // Puts the saved function back so that counting does not carry on beyond the test.
    void TearDown() override { TansyBase_GetOSDriver()->Free = g_realFree; }
    // Allocates through the OS slot, so the item can be given back through the matching Free slot
    // when a container has no remover.
    void* Item(int v) {
        int* p = (int*)TansyBase_GetOSDriver()->Malloc(sizeof(int));
        *p = v;
        return p;
    }
    // Static words stand for items the container must not free itself.
    int words[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The address identifies the item: W(1) is the same pointer on each call within a test, while
    // the int value is not compared.
    void* W(int i) { return &words[i]; }
};

// Item 1 is added twice, giving 1, 2, 1, 3. One Remove takes out both nodes and leaves 2, 3.
TEST_F(ContainersTest, ListAppendsFindsAndRemovesEveryEqualItemOnce) {
    LinearList* list = LinearList_CreateList(RecordingRemover);
    // ASSERT ends the test here on failure, because the calls below go through the list's slots.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->IsEmpty(list), 1);
    EXPECT_EQ(list->GetFirst(list), nullptr);
    EXPECT_EQ(list->RemoveFirst(list), 0);
    list->Add(list, W(1));
    list->Add(list, W(2));
    list->Add(list, W(1));
    list->Add(list, W(3));
    EXPECT_EQ(list->GetSize(list), 4u);
    EXPECT_EQ(list->GetFirst(list), W(1));
    EXPECT_EQ(list->Find(list, W(3)), W(3));
    EXPECT_EQ(list->Find(list, W(5)), nullptr);

    EXPECT_EQ(list->Remove(list, W(1)), 1);
    EXPECT_EQ(list->GetSize(list), 2u);
    EXPECT_EQ(g_removed, std::vector<void*>({W(1)}));  // shared by two nodes, disposed of once
    EXPECT_EQ(list->GetFirst(list), W(2));
    // Removing an absent item still reports 1; the unchanged size shows that nothing happened.
    EXPECT_EQ(list->Remove(list, W(7)), 1);
    EXPECT_EQ(list->GetSize(list), 2u);

    EXPECT_EQ(list->RemoveFirst(list), 1);
    EXPECT_EQ(list->GetFirst(list), W(3));
    EXPECT_EQ(list->Terminate(list), 1);
    // The final record shows 1 from Remove, 2 from RemoveFirst and 3 from Terminate, each disposed
    // of once.
    EXPECT_EQ(g_removed, std::vector<void*>({W(1), W(2), W(3)}));
}

TEST_F(ContainersTest, ItemsWithoutRemoverAreFreedWithTheOsSlot) {
    LinearList* list = LinearList_CreateList(nullptr);
    void* a = Item(1);
    void* b = Item(2);
    list->Add(list, a);
    list->Add(list, b);
    list->Add(list, nullptr);  // a null item is never disposed of
    list->RemoveFirst(list);
    // Only a has been released so far; b and the null item are still in the list.
    EXPECT_EQ(g_osFreed[a], 1);
    list->Terminate(list);
    EXPECT_EQ(g_osFreed[b], 1);
    // Uses count because indexing the map would insert the null key.
    EXPECT_EQ(g_osFreed.count(nullptr), 0u);
}

// Calls the functions directly, since a null container has no slots to call through. Each returns
// its failure value, 0 or nullptr, without touching memory.
TEST_F(ContainersTest, NullContainersAreRefused) {
    EXPECT_EQ(LinearList_Add(nullptr, W(1)), 0);
    EXPECT_EQ(LinearList_Find(nullptr, W(1)), nullptr);
    EXPECT_EQ(LinearList_GetSize(nullptr), 0u);
    EXPECT_EQ(LinearList_CreateIterator(nullptr), nullptr);
    EXPECT_EQ(LinearList_Terminate(nullptr), 0);
    EXPECT_EQ(LinearListMap_AddItem(nullptr, 1, W(1)), 0);
    EXPECT_EQ(LinearListMap_Find(nullptr, 1), nullptr);
    EXPECT_EQ(LinearListMap_Destroy(nullptr), 0);
    EXPECT_EQ(DefaultQueue_EnQueue(nullptr, 0, W(1)), 0);
    EXPECT_EQ(DefaultQueue_DeQueue(nullptr), nullptr);
    EXPECT_EQ(DefaultQueue_TerminateQueue(nullptr), 0);
    EXPECT_EQ(LinearListIterator_Next(nullptr), nullptr);
    EXPECT_EQ(LinearListMapIterator_Remove(nullptr), 0);
}

// Keys 5, 7, 5 hold items 1, 2, 3. Find(5) gives 1, and after one removal it gives 3; a second
// removal uses up the key and a third returns 0.
TEST_F(ContainersTest, MapKeysAreNotUniqueAndLookupsTakeTheFirst) {
    LinearListMap* map = LinearListMap_Create(RecordingRemover);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Find(map, 5), nullptr);
    EXPECT_EQ(map->Remove(map, 5), 0);
    map->AddItem(map, 5, W(1));
    map->AddItem(map, 7, W(2));
    map->AddItem(map, 5, W(3));
    EXPECT_EQ(map->GetSize(map), 3u);
    EXPECT_EQ(map->Find(map, 5), W(1));
    EXPECT_EQ(map->Find(map, 6), nullptr);
    EXPECT_EQ(map->FindElement(map, W(3)), W(3));
    EXPECT_EQ(map->Remove(map, 5), 1);
    EXPECT_EQ(map->Find(map, 5), W(3));
    EXPECT_EQ(map->Remove(map, 5), 1);
    EXPECT_EQ(map->Remove(map, 5), 0);
    EXPECT_EQ(g_removed, std::vector<void*>({W(1), W(3)}));
    // Only item 2 under key 7 is left, untouched by the removals of key 5.
    EXPECT_EQ(map->GetSize(map), 1u);

    map->AddItem(map, 9, W(4));
    // Null and an unknown item are both refused, so the map still holds items 2 and 4 when the
    // next call succeeds.
    EXPECT_EQ(map->RemoveElement(map, nullptr), 0);
    EXPECT_EQ(map->RemoveElement(map, W(6)), 0);
    EXPECT_EQ(map->RemoveElement(map, W(4)), 1);
    EXPECT_EQ(map->GetFirst(map), W(2));
    EXPECT_EQ(map->RemoveFirst(map), 1);
    EXPECT_EQ(map->RemoveFirst(map), 0);
    EXPECT_EQ(map->IsEmpty(map), 1);
    map->AddItem(map, 1, W(5));
    EXPECT_EQ(map->Destroy(map), 1);
    // Item 5 was the only one left, so it must be the last one disposed of, this time by Destroy.
    EXPECT_EQ(g_removed.back(), W(5));
}

// Both iterator kinds follow one contract; the table runs it over each.
struct IterOps {
    const char* name;
    // Containers and iterators travel as void* so that one signature fits both kinds; each row's
    // lambdas cast back to its own type. A container from one row must therefore be used only with
    // that same row's functions.
    void* (*make)(ItemRemover, std::vector<void*>);
    void* (*iter)(void*);
    int (*hasNext)(void*);
    void* (*next)(void*);
    int (*remove)(void*);
    int (*free)(void*);
    uint32_t (*size)(void*);
    void* (*first)(void*);
    void (*destroy)(void*);
};

// The lambdas capture nothing, which is what allows them to convert to the plain function pointers
// in IterOps.
const IterOps kIterOps[] = {
    {"list",
     [](ItemRemover r, std::vector<void*> items) -> void* {
         LinearList* l = LinearList_CreateList(r);
         for (void* i : items) l->Add(l, i);
         return l;
     },
     [](void* c) -> void* { return LinearList_CreateIterator((LinearList*)c); },
     [](void* it) { return LinearListIterator_HasNext((LinearListIterator*)it); },
     [](void* it) { return LinearListIterator_Next((LinearListIterator*)it); },
     [](void* it) { return LinearListIterator_Remove((LinearListIterator*)it); },
     [](void* it) { return LinearListIterator_Free((LinearListIterator*)it); },
     [](void* c) { return LinearList_GetSize((LinearList*)c); },
     [](void* c) { return LinearList_GetFirst((LinearList*)c); },
     [](void* c) { LinearList_Terminate((LinearList*)c); }},
    {"map",
     [](ItemRemover r, std::vector<void*> items) -> void* {
         LinearListMap* m = LinearListMap_Create(r);
         // Keys run 0, 1, 2 and so on in item order; they only satisfy AddItem, as the iterator
         // contract does not involve keys.
         uint32_t k = 0;
         for (void* i : items) m->AddItem(m, k++, i);
         return m;
     },
     [](void* c) -> void* { return LinearListMap_CreateIterator((LinearListMap*)c); },
     [](void* it) { return LinearListMapIterator_HasNext((LinearListMapIterator*)it); },
     [](void* it) { return LinearListMapIterator_Next((LinearListMapIterator*)it); },
     [](void* it) { return LinearListMapIterator_Remove((LinearListMapIterator*)it); },
     [](void* it) { return LinearListMapIterator_Free((LinearListMapIterator*)it); },
     [](void* c) { return LinearListMap_GetSize((LinearListMap*)c); },
     [](void* c) { return LinearListMap_GetFirst((LinearListMap*)c); },
     [](void* c) { LinearListMap_Destroy((LinearListMap*)c); }},
};

TEST_F(ContainersTest, IteratorsWalkAndRemoveBackwards) {
    for (const IterOps& ops : kIterOps) {
        SCOPED_TRACE(ops.name);
        // Needed for each row, because both rows share the recorder and the first leaves its own
        // disposals in it.
        g_removed.clear();
        void* empty = ops.make(RecordingRemover, {});
        void* it = ops.iter(empty);
        // An empty container gives an iterator that is already at its end, with nothing returned
        // yet for Remove to act on.
        EXPECT_EQ(ops.hasNext(it), 0);
        EXPECT_EQ(ops.next(it), nullptr);
        EXPECT_EQ(ops.remove(it), 0);
        EXPECT_EQ(ops.free(it), 1);
        ops.destroy(empty);

        void* c = ops.make(RecordingRemover, {W(1), W(2), W(3)});
        it = ops.iter(c);
        std::vector<void*> seen;
        while (ops.hasNext(it)) seen.push_back(ops.next(it));
        EXPECT_EQ(seen, std::vector<void*>({W(1), W(2), W(3)}));
        // Calling Next past the end is harmless and keeps returning nullptr.
        EXPECT_EQ(ops.next(it), nullptr);
        ops.free(it);

        // A fresh iterator is needed because a finished one cannot be rewound.
        it = ops.iter(c);
        ops.next(it);
        ops.next(it);
        EXPECT_EQ(ops.remove(it), 1);  // the second item
        EXPECT_EQ(ops.remove(it), 1);  // then its predecessor, the first
        EXPECT_EQ(ops.remove(it), 0);  // nothing before the first
        EXPECT_EQ(g_removed, std::vector<void*>({W(2), W(1)}));
        EXPECT_EQ(ops.size(c), 1u);
        // The backward removals did not move the forward position: item 3 was already pending and
        // is still returned next.
        EXPECT_EQ(ops.hasNext(it), 1);
        EXPECT_EQ(ops.next(it), W(3));
        EXPECT_EQ(ops.hasNext(it), 0);
        ops.free(it);
        EXPECT_EQ(ops.first(c), W(3));
        // Disposes of item 3, which the iterator left in place.
        ops.destroy(c);
    }
}

// Items 1 to 4 go in, 1 and 2 are dequeued, and 3 and 4 stay for termination to dispose of.
TEST_F(ContainersTest, QueueIsFifoAndDeQueueHandsOwnershipToTheCaller) {
    DefaultQueue* q = DefaultQueue_CreateQueue(RecordingRemover);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->DeQueue(q), nullptr);
    EXPECT_EQ(q->ReadQueue(q), nullptr);
    EXPECT_EQ(q->EnQueue(q, 0, nullptr), 0);
    // The value 99 shows that the second argument has no effect on order: the items still come out
    // as 1, 2, 3, 4.
    for (int i = 1; i <= 4; i++) EXPECT_EQ(q->EnQueue(q, 99, W(i)), 1);
    EXPECT_EQ(q->Size(q), 4u);
    // ReadQueue only peeks, so the DeQueue that follows returns the same item.
    EXPECT_EQ(q->ReadQueue(q), W(1));
    EXPECT_EQ(q->DeQueue(q), W(1));
    EXPECT_EQ(q->DeQueue(q), W(2));
    // The queue has a remover, yet the two dequeued items did not reach it; they now belong to the
    // caller.
    EXPECT_TRUE(g_removed.empty());
    EXPECT_EQ(q->Size(q), 2u);
    EXPECT_EQ(q->TerminateQueue(q), 1);
    EXPECT_EQ(g_removed, std::vector<void*>({W(3), W(4)}));
}

// Without a remover the queue must fall back to the OS slot, and exactly once per item, although
// its inner list also handles each node.
TEST_F(ContainersTest, TerminateQueueWithoutRemoverFreesItemsWithTheOsSlot) {
    DefaultQueue* q = DefaultQueue_CreateQueue(nullptr);
    void* a = Item(1);
    void* b = Item(2);
    q->EnQueue(q, 0, a);
    q->EnQueue(q, 0, b);
    EXPECT_EQ(q->TerminateQueue(q), 1);
    EXPECT_EQ(g_osFreed[a], 1);
    EXPECT_EQ(g_osFreed[b], 1);
}

TEST_F(ContainersTest, ManyItemsStayInOrder) {
    // The items lie inside a vector, so they must not be freed one by one; the no-op remover
    // covers any that might be left at termination.
    DefaultQueue* q = DefaultQueue_CreateQueue(DefaultQueue_NeverRemoveItem);
    // Sized up front so that the vector never reallocates and the queued addresses stay valid.
    std::vector<int> values(10000);
    for (int i = 0; i < 10000; i++) {
        values[i] = i;
        q->EnQueue(q, 0, &values[i]);
    }
    // The i-th item out must hold i; ASSERT stops at the first mismatch and so avoids thousands of
    // follow-on failures.
    for (int i = 0; i < 10000; i++) ASSERT_EQ(*(int*)q->DeQueue(q), i);
    EXPECT_EQ(q->Size(q), 0u);
    q->TerminateQueue(q);
}

}  // namespace
