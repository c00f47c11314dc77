/*
 * Checks the ring by its result codes, its positions and the bytes that come back, using rings
 * small enough to work out by hand and one long run against a model. The helpers build patterned
 * payloads, push them and compare the popped frame with what went in. Frame tests and the frame
 * table are covered at the end.
 */
#include "MediaQueue/AVMediaQueue.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Byte i is seed + i, modulo 256, so a shifted payload or one from another seed does not compare
// equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i);
    return v;
}

int push(AVMediaQueue* q, std::vector<uint8_t>& data, uint32_t ts) {
    MediaFrameHeader h = {(uint32_t)data.size(), ts, data.data()};
    return AVMediaQueue_Push(q, &h);
}

// A failed ASSERT leaves only this helper, not the calling test, so the test goes on after it.
void expectPop(AVMediaQueue* q, const std::vector<uint8_t>& data, uint32_t ts) {
    MediaFrameHeader h;
    ASSERT_EQ(AVMediaQueue_Pop(q, &h), 1);
    EXPECT_EQ(h.size, data.size());
    EXPECT_EQ(h.timestamp, ts);
    EXPECT_EQ(memcmp(h.data, data.data(), data.size()), 0);
}

TEST(PavixMediaQueue, OccupancyPerFrame) {
    struct {
        uint32_t size;
        uint32_t needed;
    } cases[] = {{1, 16}, {4, 16}, {5, 20}, {8, 20}, {9, 24}, {1000, 1012}};
    for (auto& c : cases) EXPECT_EQ(AVMediaQueue_NeededSize(c.size), c.needed) << c.size;

    AVMediaQueue q;
    ASSERT_EQ(AVMediaQueue_Create(&q, nullptr, 1000), 1);
    EXPECT_EQ(q.capacity, 1000u);
    auto a = bytes(5, 1);
    EXPECT_EQ(push(&q, a, 7), 3);  // empty queue: cleared, stored at begin
    EXPECT_EQ(q.used, 20u);
    EXPECT_EQ(q.write - q.begin, 20);
    MediaFrameHeader h;
    ASSERT_EQ(AVMediaQueue_Peek(&q, &h), 1);
    EXPECT_EQ(h.data, q.begin + 12);  // the stored header is 12 bytes on every word size
    AVMediaQueue_Destroy(&q);
}

// Each case fills a fresh ring, skips popBefore frames and pushes one more. For {40, 20} with one
// skipped, the frames take 52 and 32, so write is at 84 and read at 52: size 24 needs 36 and
// wraps, size 44 needs 56 and clears.
TEST(PavixMediaQueue, VerifyResults) {
    // capacity 100: what happens to the next frame after the frames already pushed
    struct Case {
        std::vector<uint32_t> before;
        int popBefore;
        uint32_t size;
        int result;
        int countAfter;
    } cases[] = {
        {{}, 0, 60, 3, 1},
        {{60}, 0, 30, 5, 1},   // 72 used, 44 needed: neither behind nor before -> cleared
        {{}, 0, 88, 4, 0},     // needed 100 >= capacity: refused
        {{}, 0, 84, 3, 1},     // needed 96
        {{40, 20}, 1, 24, 2, 2},  // wraps to begin (needed 36 <= 52 before read)
        {{40, 20}, 1, 44, 5, 1},  // neither fits: cleared
        {{20}, 0, 20, 1, 2},
        {{60}, 0, 88, 4, 1},   // too big: queue untouched
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        // Create keeps 4 of the 104 bytes as spare ones, which leaves the capacity of 100 the
        // cases are worked out for.
        std::vector<uint8_t> pool(104);
        AVMediaQueue q;
        ASSERT_EQ(AVMediaQueue_Create(&q, pool.data(), 104), 1);
        ASSERT_EQ(q.capacity, 100u);
        for (uint32_t s : c.before) {
            auto d = bytes(s, 3);
            ASSERT_NE(push(&q, d, 1), 4);
        }
        for (int p = 0; p < c.popBefore; p++) ASSERT_EQ(AVMediaQueue_SkipOneFrame(&q), 1);
        auto d = bytes(c.size, 9);
        EXPECT_EQ(push(&q, d, 2), c.result) << "case " << i;
        EXPECT_EQ(q.count, c.countAfter) << "case " << i;
        AVMediaQueue_Destroy(&q);
    }
}

// a fills 0 to 52 and b 52 to 84. Once a is popped, c needs 36, more than the 16 bytes left at the
// end, so it goes to begin and a zero word is left at 84.
TEST(PavixMediaQueue, WrapLeavesZeroWordAndReaderFollowsIt) {
    AVMediaQueue q;
    ASSERT_EQ(AVMediaQueue_Create(&q, nullptr, 100), 1);
    auto a = bytes(40, 1), b = bytes(20, 2), c = bytes(24, 3);
    push(&q, a, 10);
    push(&q, b, 20);
    expectPop(&q, a, 10);
    // Saved before the push, because wrapping moves write away from the place of the marker.
    uint8_t* oldWrite = q.write;
    EXPECT_EQ(push(&q, c, 30), 2);
    uint32_t marker;
    memcpy(&marker, oldWrite, 4);
    EXPECT_EQ(marker, 0u);
    MediaFrameHeader last;
    ASSERT_EQ(AVMediaQueue_PeekLastFrame(&q, &last), 1);
    EXPECT_EQ(last.timestamp, 30u);
    expectPop(&q, b, 20);
    EXPECT_EQ(q.read, q.begin);
    expectPop(&q, c, 30);
    EXPECT_EQ(q.read, q.begin);  // last frame popped: both positions back to begin
    EXPECT_EQ(q.write, q.begin);
    EXPECT_TRUE(AVMediaQueue_IsEmpty(&q));
    MediaFrameHeader h;
    EXPECT_EQ(AVMediaQueue_Pop(&q, &h), 0);
    EXPECT_EQ(AVMediaQueue_PeekLastFrame(&q, &h), 0);  // empty
    AVMediaQueue_Destroy(&q);
}

// Sizes run through 1 to 300, and only one pop follows every three pushes, so the ring keeps
// filling up, wrapping and being cleared. held mirrors the pushed frames, and next is the index of
// the oldest one not yet popped.
TEST(PavixMediaQueue, LongRunKeepsOrderAndContent) {
    AVMediaQueue q;
    ASSERT_EQ(AVMediaQueue_Create(&q, nullptr, 4096), 1);
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> held;
    size_t next = 0;
    for (uint32_t i = 0; i < 5000; i++) {
        auto d = bytes(1 + (i * 37) % 300, (uint8_t)i);
        int r = push(&q, d, i + 1);
        ASSERT_GE(r, 1);
        ASSERT_NE(r, 4);
        // After either result the ring holds just the new frame, so the model forgets the earlier
        // ones before adding it.
        if (r == 3 || r == 5) {
            held.clear();
            next = 0;
        }
        held.push_back({d, i + 1});
        if (i % 3 == 0) {
            expectPop(&q, held[next].first, held[next].second);
            next++;
        }
        ASSERT_EQ(q.count, (int)(held.size() - next));
    }
    // Clear wipes only up to the dirty mark, so comparing the full capacity plus the 4 spare bytes
    // shows that the mark covered every write.
    AVMediaQueue_Clear(&q);
    std::vector<uint8_t> zeros(q.capacity + 4, 0);
    EXPECT_EQ(memcmp(q.begin, zeros.data(), zeros.size()), 0);  // a clear leaves the whole ring zero
    AVMediaQueue_Destroy(&q);
}

TEST(PavixMediaQueue, PushTwoInOne) {
    AVMediaQueue q;
    ASSERT_EQ(AVMediaQueue_Create(&q, nullptr, 200), 1);
    auto a = bytes(3, 1), b = bytes(6, 50);
    MediaFrameHeader first = {3, 5, a.data()}, second = {6, 9, b.data()};
    uint8_t* out = nullptr;
    EXPECT_EQ(AVMediaQueue_Push2In1(&q, &first, &second, &out), 3);
    EXPECT_EQ(second.size, 9u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out, a.data(), 3), 0);
    EXPECT_EQ(memcmp(out + 3, b.data(), 6), 0);
    MediaFrameHeader h;
    ASSERT_EQ(AVMediaQueue_Pop(&q, &h), 1);
    EXPECT_EQ(h.size, 9u);
    EXPECT_EQ(h.timestamp, 9u);
    EXPECT_EQ(AVMediaQueue_Push2In1(&q, nullptr, &second, &out), 0);
    // The size claims 300 bytes where b has 6, but 303 exceeds the capacity and the push is
    // refused before any payload is read.
    MediaFrameHeader huge = {300, 1, b.data()};
    EXPECT_EQ(AVMediaQueue_Push2In1(&q, &first, &huge, &out), 4);
    AVMediaQueue_Destroy(&q);
    EXPECT_EQ(AVMediaQueue_Create(&q, nullptr, 0), 0);
}

TEST(PavixMediaQueue, FrameTests) {
    uint8_t idr[] = {0, 0, 1, 0x65, 0x88};
    uint8_t p[] = {0, 0, 1, 0x41, 0x9a};
    uint8_t t[] = {0, 0, 1, 0xB3};
    uint8_t silent[] = {0};
    // ht has 4 bytes, the shortest frame that still has a byte after the start code.
    MediaFrameHeader hi = {5, 0, idr}, hp = {5, 0, p}, ht = {4, 0, t}, hs = {1, 0, silent}, hn = {5, 0, nullptr};
    EXPECT_TRUE(MediaFrame_IsIFrame(&hi));
    EXPECT_FALSE(MediaFrame_IsIFrame(&hp));
    EXPECT_TRUE(MediaFrame_IsPFrame(&hp));
    EXPECT_TRUE(MediaFrame_Is_T_IFrame(&ht));
    EXPECT_TRUE(MediaFrame_IsEmptyAudioFrame(&hs));
    EXPECT_FALSE(MediaFrame_IsEmptyAudioFrame(&hp));
    EXPECT_FALSE(MediaFrame_IsIFrame(&hn));
    EXPECT_FALSE(MediaFrame_IsIFrame(nullptr));
}

TEST(PavixMediaFrameBuffer, PushPopAndFullReset) {
    static MediaFrameBuffer table;
    MediaFrameBuffer_Reset(&table);
    // Left unset on purpose of the test's scope: the table keeps the address and does not read the
    // bytes.
    uint8_t d[4];
    MediaFrameHeader h = {4, 1, d};
    for (int i = 0; i < 100; i++) ASSERT_EQ(MediaFrameBuffer_Push(&table, &h), i);
    EXPECT_EQ(MediaFrameBuffer_Push(&table, &h), -1);  // full: whole table emptied
    EXPECT_EQ(table.count, 0u);
    EXPECT_EQ(MediaFrameBuffer_Push(&table, &h), 0);
    EXPECT_EQ(MediaFrameBuffer_Push(&table, &h), 1);
    MediaFrameHeader out;
    EXPECT_EQ(MediaFrameBuffer_Pop(&table, &out, 0), 1);
    EXPECT_EQ(out.data, d);
    EXPECT_EQ(MediaFrameBuffer_Push(&table, &h), 0);  // the freed entry is reused
    EXPECT_EQ(MediaFrameBuffer_Pop(&table, &out, 100), 0);
    EXPECT_EQ(MediaFrameBuffer_Pop(&table, &out, 5), 1);  // unoccupied entry: null data
    EXPECT_EQ(out.data, nullptr);
    MediaFrameBuffer_Reset(&table);
    EXPECT_EQ(MediaFrameBuffer_Pop(&table, &out, 0), 0);
}

}  // namespace
