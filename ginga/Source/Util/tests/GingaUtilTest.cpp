/*
 * Checks the pointer-slot containers, the small string and checksum helpers, and the path resolver
 * through their public calls. Most container tests store addresses of local variables and use a
 * logging remover, so a test can compare exactly which items were handed over and in which order.
 * Allocation behaviour is observed by swapping entries of the global OS driver table for a short
 * stretch and then restoring a saved copy, since later tests share that table. The path tests
 * build a real directory tree per test, because symbolic links must be followed on disk.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Porting/GingaOSDriver.h"
#include "Util/GingaPath.h"
#include "Util/GingaUtil.h"
#include "Util/Ginga_Containers.h"

namespace {

// Items in the order the remover received them, with repeats kept. Tests clear it midway to look
// at one later step alone.
std::vector<void*> g_removed;
void CountingRemover(void* item) { g_removed.push_back(item); }

int g_freed = 0;
// Skips null in the count but still releases the block, so whatever goes through it must come from
// malloc.
void CountingFree(void* p) {
    if (p) g_freed++;
    free(p);
}

// Reads n bytes on both sides and knows nothing of the stored length. With "img2" stored and "img"
// searched, the three bytes compare equal, so the map's own length check has to reject the pair.
int MemcmpComparator(const void* stored, const void* key, size_t n) { return memcmp(stored, key, n); }

// Gets no length, so it reads up to the terminating zero and every key hashed with it needs one.
// For "k" the result is 5381 * 33 + 107 = 177680; longer keys wrap modulo 2^32.
uint32_t Djb2(const void* key) {
    uint32_t h = 5381;
    for (const unsigned char* c = (const unsigned char*)key; *c; c++) h = h * 33 + *c;
    return h;
}

class Containers : public ::testing::Test {
protected:
    // Resets only the remover log. The free and comparison counters are zeroed inside the tests,
    // right before the stretch they measure.
    void SetUp() override { g_removed.clear(); }
};

TEST_F(Containers, ListOwnershipAndOrder) {
    int a = 1, b = 2, c = 3;
    Ginga_LinearList* l = Ginga_LinearList_CreateList(CountingRemover);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->isEmpty(l), 1);
    // &a goes in twice on purpose: the list accepts duplicates, hence a size of 4.
    l->add(l, &a), l->add(l, &b), l->add(l, &a), l->add(l, &c);
    EXPECT_EQ(l->getSize(l), 4);
    EXPECT_EQ(l->getFirst(l), &a);
    EXPECT_EQ(l->find(l, &c), &c);
    EXPECT_EQ(l->find(l, nullptr), nullptr);
    // The result is 1, not the number of nodes dropped, and the remover runs once per node. A
    // remover that frees would therefore receive the same pointer twice if an item was added
    // twice.
    EXPECT_EQ(l->remove(l, &a), 1) << "every node holding the pointer goes";
    EXPECT_EQ(g_removed, (std::vector<void*>{&a, &a}));
    EXPECT_EQ(l->getSize(l), 2);
    EXPECT_EQ(l->removeFirst(l), 1);
    EXPECT_EQ(l->getFirst(l), &c);
    g_removed.clear();
    EXPECT_EQ(l->terminate(l), 1);
    EXPECT_EQ(g_removed, (std::vector<void*>{&c}));
    Ginga_LinearList* other = Ginga_LinearList_CreateList(nullptr);
    // The slot is read from a live list while the argument is null, which isolates the function's
    // own null handling.
    EXPECT_EQ(other->terminate(nullptr), 0);
    EXPECT_EQ(other->getSize(nullptr), 0);
    other->terminate(other);
}

TEST_F(Containers, ListIteratorRemove) {
    int v[4] = {0, 1, 2, 3};
    Ginga_LinearList* l = Ginga_LinearList_CreateList(CountingRemover);
    for (int& x : v) l->add(l, &x);
    Ginga_Iterator* it = l->createIterator(l);
    EXPECT_EQ(it->remove(it), 0) << "nothing returned yet";
    EXPECT_EQ(it->next(it), &v[0]);
    EXPECT_EQ(it->remove(it), 1);
    EXPECT_EQ(it->remove(it), 0) << "the head has no last returned node";
    EXPECT_EQ(it->next(it), &v[1]);
    EXPECT_EQ(it->next(it), &v[2]);
    EXPECT_EQ(it->remove(it), 1);
    // Removing &v[2] steps the iterator back to &v[1], so a second remove without next() deletes
    // that one too. The walk then resumes at &v[3], and the log reads 0, 2, 1.
    EXPECT_EQ(it->remove(it), 1) << "the predecessor becomes the last returned";
    std::vector<void*> rest;
    while (it->hasNext(it)) rest.push_back(it->next(it));
    EXPECT_EQ(rest, (std::vector<void*>{&v[3]}));
    EXPECT_EQ(it->free(it), 1);
    EXPECT_EQ(g_removed, (std::vector<void*>{&v[0], &v[2], &v[1]}));
    EXPECT_EQ(l->getSize(l), 1);
    Ginga_LinearList* empty = Ginga_LinearList_CreateList(nullptr);
    Ginga_Iterator* e = empty->createIterator(empty);
    EXPECT_EQ(e->hasNext(e), 0);
    e->free(e);
    empty->terminate(empty);
    l->terminate(l);
}

TEST_F(Containers, ListMapMatchesExactKeys) {
    Ginga_LinearListMap* m = Ginga_LinearListMap_Create(CountingRemover, MemcmpComparator);
    int img2 = 0, ten = 0, img = 0;
    m->addItem(m, "img2", 4, &img2);
    m->addItem(m, "10", 2, &ten);
    // The first three bytes of "img2" equal "img", so only the length comparison, 4 against 3,
    // prevents a hit.
    EXPECT_EQ(m->find(m, "img", 3), nullptr) << "a shorter key is not a match";
    EXPECT_EQ(m->find(m, "1", 1), nullptr);
    EXPECT_EQ(m->find(m, "img2", 4), &img2);
    m->addItem(m, "img", 3, &img);
    EXPECT_EQ(m->find(m, "img", 3), &img);
    EXPECT_EQ(m->remove(m, "img", 3), 1);
    EXPECT_EQ(g_removed, (std::vector<void*>{&img}));
    EXPECT_EQ(m->find(m, "img2", 4), &img2);
    EXPECT_EQ(m->findElement(m, &ten), &ten);
    EXPECT_EQ(m->removeElement(m, &ten), 1);
    EXPECT_EQ(m->removeElement(m, &ten), 0);
    EXPECT_EQ(m->getFirst(m), &img2);
    EXPECT_EQ(m->getSize(m), 1);
    Ginga_Iterator* it = m->createIterator(m);
    EXPECT_EQ(it->next(it), &img2);
    EXPECT_EQ(it->remove(it), 1);
    // The removed entry was the only one, so the iterator has stepped back to the list head, which
    // is not an entry and cannot be removed.
    EXPECT_EQ(it->remove(it), 0);
    EXPECT_EQ(it->hasNext(it), 0);
    it->free(it);
    EXPECT_EQ(m->isEmpty(m), 1);
    EXPECT_EQ(m->remove(m, "x", 1), 0);
    m->addItem(m, "z", 1, &img);
    g_removed.clear();
    EXPECT_EQ(m->destroy(m), 1);
    EXPECT_EQ(g_removed, (std::vector<void*>{&img}));

    const char* key = "same";
    Ginga_LinearListMap* byPointer = Ginga_LinearListMap_Create(nullptr, nullptr);
    byPointer->addItem(byPointer, key, 0, &img);
    // Same characters at another address, so a map without a comparator must miss it. The next
    // lookup passes 99 against a stored 0 and still hits: the key argument plays no part when
    // pointers are compared.
    std::string copy = key;
    EXPECT_EQ(byPointer->find(byPointer, copy.c_str(), 4), nullptr) << "no comparator compares pointers";
    EXPECT_EQ(byPointer->find(byPointer, key, 99), &img);
    byPointer->destroy(byPointer);
}

TEST_F(Containers, HashMap) {
    // 3 and 17 lie just outside the accepted range of 4 to 16 bits.
    EXPECT_EQ(Ginga_HashMap_Create(3, nullptr, Djb2, MemcmpComparator), nullptr);
    EXPECT_EQ(Ginga_HashMap_Create(17, nullptr, Djb2, MemcmpComparator), nullptr);
    Ginga_HashMap* small = Ginga_HashMap_Create(4, nullptr, Djb2, MemcmpComparator);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->header->bucketCount, 15u);
    small->terminate(small);

    Ginga_HashMap* m = Ginga_HashMap_Create(8, CountingRemover, Djb2, MemcmpComparator);
    EXPECT_EQ(m->header->bucketCount, 255u);
    int first = 1, second = 2, abc = 3;
    m->addItem(m, "id", 2, &first);
    // Adding an existing key does not replace the old entry: both stay and both count, as the size
    // of 2 below shows.
    m->addItem(m, "id", 2, &second);
    EXPECT_EQ(m->find(m, "id", 2), &second) << "the entry added last wins";
    m->addItem(m, "abc", 3, &abc);
    EXPECT_EQ(m->find(m, "abcd", 4), nullptr);
    EXPECT_EQ(m->remove(m, "ab", 2), 0) << "a shorter key does not remove a longer one";
    EXPECT_EQ(m->remove(m, "abc", 3), 1);
    EXPECT_EQ(g_removed, (std::vector<void*>{&abc}));
    EXPECT_EQ(m->getSize(m), 2);
    // &first is still stored here, yet removal by value reports 0, and getFirst gives null with
    // two entries present. The iterator below is what reaches and removes that entry.
    EXPECT_EQ(m->removeElement(m, &first), 0);
    EXPECT_EQ(m->getFirst(m), nullptr);

    std::vector<void*> seen;
    Ginga_Iterator* it = m->createIterator(m);
    while (it->hasNext(it)) {
        seen.push_back(it->next(it));
        // Removing the entry just returned must not disturb the walk: both entries are still seen,
        // in whichever order they come.
        if (seen.back() == &first) it->remove(it);
    }
    it->free(it);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(m->getSize(m), 1);
    EXPECT_EQ(m->find(m, "id", 2), &second);
    // On a filled map this drops the entries and leaves the map ready for use, as the following
    // addItem relies on.
    m->initialize(m);
    EXPECT_EQ(m->isEmpty(m), 1);
    EXPECT_EQ(m->find(m, "id", 2), nullptr);
    m->addItem(m, "k", 1, &first);
    g_removed.clear();
    m->terminate(m);
    EXPECT_EQ(g_removed, (std::vector<void*>{&first}));
    EXPECT_EQ(Ginga_HashMap_DefaultComparator(&first, &first, 0), 0);
    EXPECT_NE(Ginga_HashMap_DefaultComparator(&first, &second, 0), 0);
}

long g_compares = 0;
int CountingComparator(const void* stored, const void* key, size_t n) {
    g_compares++;
    return memcmp(stored, key, n);
}

// The id map of a large document holds a hundred thousand ids: each is found in a few steps,
// and positional walks over long lists cost one step per position.
TEST_F(Containers, LargeMapsAndListsStayLinear) {
    const int n = 100000;
    std::vector<std::string> keys;
    // All keys are built before the first is added. The map's entries refer to the character data,
    // and a growing vector would move short strings and leave those pointers dangling. The values
    // vector gets its full size at once for the same reason.
    for (int i = 0; i < n; i++) keys.push_back("m" + std::to_string(i));
    std::vector<int> values(n);
    Ginga_HashMap* m = Ginga_HashMap_Create(8, nullptr, Djb2, CountingComparator);
    int older = 1, newer = 2;
    // One "dup" goes in before the bulk and one after, so the older entry lives through the bucket
    // growth and must still rank behind the newer.
    m->addItem(m, "dup", 3, &older);
    for (int i = 0; i < n; i++) ASSERT_EQ(m->addItem(m, keys[i].c_str(), keys[i].size(), &values[i]), 1);
    m->addItem(m, "dup", 3, &newer);
    EXPECT_GT(m->header->bucketCount, 255u) << "the buckets grew with the entries";
    g_compares = 0;
    for (int i = 0; i < n; i++) ASSERT_EQ(m->find(m, keys[i].c_str(), keys[i].size()), &values[i]) << keys[i];
    // With 255 fixed buckets, 100002 entries would average about 392 per bucket; the limit of four
    // comparisons per lookup holds only if the buckets grow.
    EXPECT_LT(g_compares, 4L * n) << "key comparisons for " << n << " lookups";
    EXPECT_EQ(m->find(m, "dup", 3), &newer) << "the entry added last still wins";
    // Takes out the newest entry for the key only, which uncovers the older one.
    EXPECT_EQ(m->remove(m, "dup", 3), 1);
    EXPECT_EQ(m->find(m, "dup", 3), &older);
    int seen = 0;
    Ginga_Iterator* it = m->createIterator(m);
    while (it->hasNext(it)) it->next(it), seen++;
    it->free(it);
    EXPECT_EQ(seen, n + 1);
    m->terminate(m);

    Ginga_LinearList* l = Ginga_LinearList_CreateList(nullptr);
    for (int i = 0; i < n; i++) l->add(l, &values[i]);
    // Starting from the head each time would take about 5 billion steps for this loop; the cursor
    // keeps it near 100000.
    for (int i = 0; i < n; i++) ASSERT_EQ(Ginga_LinearList_ItemAt(l, (uint32_t)i), &values[i]);
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, 5), &values[5]) << "a step back starts from the head";
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, (uint32_t)n), nullptr);
    l->removeFirst(l);
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, 5), &values[6]) << "a change of the list forgets the cursor";
    // &values[7] sits at position 6 after the removeFirst, so position 5 keeps its item and
    // position 6 moves on to &values[8].
    l->remove(l, &values[7]);
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, 5), &values[6]);
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, 6), &values[8]);
    l->add(l, &older);
    // Two of the n items are gone, so the appended one lands at index n - 2.
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, (uint32_t)n - 2), &older);
    Ginga_Iterator* li = l->createIterator(l);
    li->next(li);
    // Drops &values[1], then the first item. Changes made through an iterator must reset the
    // cursor as well.
    li->remove(li);
    li->free(li);
    EXPECT_EQ(Ginga_LinearList_ItemAt(l, 0), &values[2]);
    l->terminate(l);
}

TEST_F(Containers, QueueTerminateHandsItemsToRemoverOrOsFree) {
    Ginga_DefaultQueue* q = Ginga_DefaultQueue_CreateQueue(CountingRemover);
    int a = 1, b = 2;
    q->enQueue(q, 0, &a), q->enQueue(q, 0, &b);
    EXPECT_EQ(q->readQueue(q), &a);
    EXPECT_EQ(q->size(q), 2);
    EXPECT_EQ(q->deQueue(q), &a);
    EXPECT_TRUE(g_removed.empty()) << "dequeue frees nothing";
    EXPECT_EQ(q->terminateQueue(q), 1);
    // Only &b is handed over: &a left with deQueue and belongs to the caller from then on.
    EXPECT_EQ(g_removed, (std::vector<void*>{&b}));

    GingaOSDriver saved = g_gingaOsDriver;
    g_gingaOsDriver.OS_Free = CountingFree;
    g_freed = 0;
    Ginga_DefaultQueue* plain = Ginga_DefaultQueue_CreateQueue(nullptr);
    // With a null remover the queue passes leftover items to OS_Free, so they have to be heap
    // blocks here, not addresses of locals.
    plain->enQueue(plain, 0, malloc(4));
    plain->enQueue(plain, 0, malloc(4));
    plain->terminateQueue(plain);
    g_gingaOsDriver = saved;
    EXPECT_EQ(g_freed, 2 + 2 + 2) << "two items, two list nodes, the list and the queue";
    Ginga_DefaultQueue* other = Ginga_DefaultQueue_CreateQueue(nullptr);
    EXPECT_EQ(other->deQueue(nullptr), nullptr);
    EXPECT_EQ(other->enQueue(nullptr, 0, &a), 0);
    other->terminateQueue(other);
}

void* FailingMalloc(size_t) { return nullptr; }

TEST_F(Containers, CreatorsReturnNullWithoutMemory) {
    // While the driver is swapped the checks use EXPECT: a failing ASSERT would leave the test at
    // once and the failing allocator would stay installed for later tests.
    GingaOSDriver saved = g_gingaOsDriver;
    g_gingaOsDriver.OS_Malloc = FailingMalloc;
    EXPECT_EQ(Ginga_LinearList_CreateList(nullptr), nullptr);
    EXPECT_EQ(Ginga_LinearListMap_Create(nullptr, nullptr), nullptr);
    EXPECT_EQ(Ginga_HashMap_Create(8, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(Ginga_DefaultQueue_CreateQueue(nullptr), nullptr);
    g_gingaOsDriver = saved;
    Ginga_LinearList* l = Ginga_LinearList_CreateList(nullptr);
    g_gingaOsDriver.OS_Malloc = FailingMalloc;
    int x;
    // A failed add must leave the list as it was; the size is still 0 afterwards.
    EXPECT_EQ(l->add(l, &x), 0);
    EXPECT_EQ(l->createIterator(l), nullptr);
    g_gingaOsDriver = saved;
    EXPECT_EQ(l->getSize(l), 0);
    l->terminate(l);
}

TEST(GingaUtil, SmallUtilities) {
    EXPECT_STREQ(GingaUtil_GetPureFilename("/data/app/main.ncl"), "main.ncl");
    EXPECT_STREQ(GingaUtil_GetPureFilename("dir\\sub\\a.lua"), "a.lua");
    EXPECT_STREQ(GingaUtil_GetPureFilename("bare.png"), "bare.png");
    EXPECT_EQ(GingaUtil_GetPureFilename(nullptr), nullptr);
    // Nine digit characters without a terminator, so sizeof gives exactly the bytes the checksums
    // cover.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(GingaCrcCcitt(check, sizeof(check)), 0x31C3);        // CRC-16/XMODEM check value
    EXPECT_EQ(GingaCrc32_chcek(check, sizeof(check)), 0x0376E6E7u);  // CRC-32/MPEG-2 check value
    EXPECT_EQ(g_gingaCrc16_table[1], 0xC0C1);                       // reflected 0x8005
    EXPECT_EQ(GINGA_SAFE_REALLOC(nullptr, 8, 0), nullptr);
    void* p = malloc(4);
    // The null result does not release p, so the caller still frees it.
    EXPECT_EQ(GINGA_SAFE_REALLOC(p, 0, 4), nullptr);
    free(p);
}

class PathResolver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ginga_path_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // Resolves links in the temporary path itself, since the expected results are compared as
        // text with fully resolved paths.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        root_ = real;
        mkdir((root_ + "/doc").c_str(), 0700);
        mkdir((root_ + "/doc/lib").c_str(), 0700);
        Touch(root_ + "/doc/lib/a.ncl");
        Touch(root_ + "/outside.ncl");
        // Lies inside doc by name but points outside it, so a purely textual check would let it
        // through.
        symlink("/etc/hostname", (root_ + "/doc/link.ncl").c_str());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void Touch(const std::string& p) { fclose(fopen(p.c_str(), "w")); }
    // Passes the length explicitly so that a zero byte inside the uri reaches the resolver. The
    // output is written only on success.
    int Resolve(const char* root, const std::string& uri, std::string* out) {
        char buf[PATH_MAX];
        std::string base = root_ + "/doc";
        int r = GingaPath_Resolve(root, base.c_str(), uri.data(), uri.size(), buf, sizeof(buf));
        if (r == 0) *out = buf;
        return r;
    }
    std::string root_;
};

TEST_F(PathResolver, Table) {
    std::string doc = root_ + "/doc";
    // A wide case allows the whole temporary root, others only the doc directory. "../doc2/x"
    // shares the text prefix of doc, so containment must end at a separator. "missing.ncl" shows
    // that the target need not exist.
    struct Case {
        std::string uri;
        bool wide;
        int result;
        std::string path;
    } cases[] = {
        {"lib/a.ncl", false, 0, doc + "/lib/a.ncl"},
        {"./lib/../lib/./a.ncl", false, 0, doc + "/lib/a.ncl"},
        {"lib//a.ncl", false, 0, doc + "/lib/a.ncl"},
        {"missing.ncl", false, 0, doc + "/missing.ncl"},
        {doc + "/lib/a.ncl", false, 0, doc + "/lib/a.ncl"},
        {"../outside.ncl", false, GINGA_PATH_OUTSIDE, ""},
        {"../outside.ncl", true, 0, root_ + "/outside.ncl"},
        {"lib/../../outside.ncl", false, GINGA_PATH_OUTSIDE, ""},
        {"../../../../../../etc/passwd", true, GINGA_PATH_OUTSIDE, ""},
        {"/etc/passwd", false, GINGA_PATH_OUTSIDE, ""},
        {"link.ncl", false, GINGA_PATH_OUTSIDE, ""},
        {std::string("lib/a.ncl\0../x", 14), false, GINGA_PATH_INVALID, ""},
        {"", false, GINGA_PATH_INVALID, ""},
        {"../doc2/x", false, GINGA_PATH_OUTSIDE, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Resolve(c.wide ? root_.c_str() : nullptr, c.uri, &out), c.result) << c.uri;
        if (c.result == 0) {
            EXPECT_EQ(out, c.path) << c.uri;
        }
    }
    char buf[8];
    EXPECT_EQ(GingaPath_Resolve(nullptr, doc.c_str(), "lib/a.ncl", 9, buf, sizeof(buf)), GINGA_PATH_INVALID)
        << "a result that does not fit is refused, not cut";
    char n[64];
    // Each ".." drops one name and stops at the root: /a/b becomes /a, then /, stays /, and c is
    // appended. The doubled and trailing slashes vanish.
    EXPECT_EQ(GingaPath_Normalize("/a/./b/../../..//c/", n, sizeof(n)), 0);
    EXPECT_STREQ(n, "/c");
    EXPECT_EQ(GingaPath_DirName("main.ncl", n, sizeof(n)), 0);
    EXPECT_STREQ(n, ".");
    EXPECT_EQ(GingaPath_DirName("/main.ncl", n, sizeof(n)), 0);
    EXPECT_STREQ(n, "/");
}

}  // namespace
