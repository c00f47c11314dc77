/*
 * Exercises both containers through their C calls and, where the layout matters, through their
 * struct fields, with the expected return codes written as plain numbers. Small cases with
 * positions worked out by hand come first, then two that damage the index on purpose and look for
 * the logged condition, and last a long pseudo-random run compared with a deque. Ring owns the
 * pool and the handle for the frame tests.
 */
#include "Queue/pavix_ts_queue.h"

#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <string.h>

#include <deque>
#include <vector>

namespace {

TEST(PavixTsQueue, GrowsKeepingOrder) {
    pavix_ts_queue q;
    // A zero capacity is refused, and the same struct can be initialised properly afterwards.
    EXPECT_EQ(pavix_ts_queue_init(&q, 4, 0), -7);
    ASSERT_EQ(pavix_ts_queue_init(&q, 4, 2), 0);
    EXPECT_EQ(pavix_ts_queue_capacity(&q), 2);
    uint32_t v = 0;
    EXPECT_EQ(pavix_ts_queue_pop(&q, &v), -9);
    EXPECT_EQ(pavix_ts_queue_get(&q, 0, &v), -9);
    for (uint32_t i = 1; i <= 2; i++) ASSERT_EQ(pavix_ts_queue_push(&q, &i), 0);
    ASSERT_EQ(pavix_ts_queue_pop(&q, &v), 0);  // head moves, so the doubling must unwrap
    EXPECT_EQ(v, 1u);
    // With 3 slots and head at 1, the value 3 fills the last slot and tail wraps to 0. The value 4
    // then finds the queue full and doubles it to 6 slots, room for 5.
    for (uint32_t i = 3; i <= 4; i++) ASSERT_EQ(pavix_ts_queue_push(&q, &i), 0);
    EXPECT_EQ(pavix_ts_queue_capacity(&q), 5);
    EXPECT_EQ(pavix_ts_queue_size(&q), 3);
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(pavix_ts_queue_get(&q, i, &v), 0);
        // The value 1 was popped, so 2, 3 and 4 remain, in that order, at 0, 1 and 2.
        EXPECT_EQ(v, i + 2);
    }
    EXPECT_EQ(pavix_ts_queue_get(&q, 3, &v), -7);
    q.growable = 0;
    // The values 5 and 6 bring the queue to its capacity of five, so the next push would have to
    // grow and is refused.
    for (uint32_t i = 5; i <= 6; i++) ASSERT_EQ(pavix_ts_queue_push(&q, &i), 0);
    uint32_t x = 7;
    EXPECT_EQ(pavix_ts_queue_push(&q, &x), -8);
    EXPECT_EQ(pavix_ts_queue_empty(&q), 0);
    EXPECT_EQ(pavix_ts_queue_size(&q), 0);
    EXPECT_EQ(pavix_ts_queue_deinit(&q), 0);
    EXPECT_EQ(pavix_ts_queue_size(nullptr), -6);
    EXPECT_EQ(pavix_ts_queue_push(nullptr, &x), -6);
}

// Frame ring with its own pool. The pool is declared before q because q is initialised from its
// address, and the destructor releases the ring while the pool still exists.
struct Ring {
    std::vector<uint8_t> pool;
    pavix_ts_mediaQ* q;
    explicit Ring(uint32_t n) : pool(n), q(pavix_ts_mediaQ_init(pool.data(), n)) {}
    ~Ring() {
        if (q) pavix_ts_mediaQ_deinit(q);
    }
    int push(uint32_t len, int32_t user = 0) {
        // The fill byte is derived from length and user word, so a reader can recompute it: length
        // 60 and user 1 give 61.
        std::vector<uint8_t> d(len, (uint8_t)(len + user));
        return pavix_ts_mediaQ_push(d.data(), len, user, q);
    }
    uint32_t push_offset() { return (uint32_t)(q->mem_pool_push_position - q->mem_pool_begin); }
};

TEST(PavixTsMediaQ, PoolOfHundredScenario) {
    Ring r(100);
    ASSERT_NE(r.q, nullptr);
    EXPECT_EQ(r.push(60, 1), 0);
    EXPECT_EQ(r.push(30, 2), 0);
    EXPECT_EQ(r.push_offset(), 90u);
    pavix_ts_mediaQ_entry e;
    ASSERT_EQ(pavix_ts_mediaQ_pop(&e, r.q), 0);
    EXPECT_EQ(e.length, 60u);
    EXPECT_EQ(e.userWord, 1);
    EXPECT_EQ(e.data[59], (uint8_t)61);
    // The end offers 100 - 90 - 1 = 9 bytes and the begin 60 - 1 = 59, so the frame goes to offset
    // 0.
    EXPECT_EQ(r.push(50, 3), 0);  // wraps to the begin
    EXPECT_EQ(r.q->dead_stock, r.q->mem_pool_begin + 90);
    EXPECT_EQ(r.push_offset(), 50u);
    pavix_ts_mediaQ_info info;
    ASSERT_EQ(pavix_ts_mediaQ_collect_info(&info, r.q), 0);
    EXPECT_EQ(info.pop_offset, 60u);
    EXPECT_EQ(info.free_bytes, 10u);
    EXPECT_EQ(r.push(20), -6);  // only 9 bytes before the pop position
    EXPECT_EQ(pavix_ts_mediaQ_size(r.q), 2);
    ASSERT_EQ(pavix_ts_mediaQ_get(1, &e, r.q), 0);
    EXPECT_EQ(e.data, r.q->mem_pool_begin);
    EXPECT_EQ(pavix_ts_mediaQ_get(2, &e, r.q), -7);
    // Takes the 30-byte frame. The next one lies at offset 0, so pop lands below push at 50.
    ASSERT_EQ(pavix_ts_mediaQ_pop(&e, r.q), 0);
    EXPECT_EQ(r.q->dead_stock, nullptr);  // reader followed the writer to the begin
    ASSERT_EQ(pavix_ts_mediaQ_pop(&e, r.q), 0);
    EXPECT_EQ(e.userWord, 3);
    EXPECT_EQ(r.push_offset(), 0u);
    EXPECT_EQ(pavix_ts_mediaQ_pop(&e, r.q), -7);
}

TEST(PavixTsMediaQ, WholePoolFrames) {
    Ring r(100);
    EXPECT_EQ(r.push(101), -8);
    EXPECT_EQ(r.push(100), 0);
    // The full-pool frame leaves push on the end of the pool and pop at its begin, so neither side
    // has room even for one byte.
    EXPECT_EQ(r.push(1), -6);
    pavix_ts_mediaQ_entry e;
    ASSERT_EQ(pavix_ts_mediaQ_pop(&e, r.q), 0);
    EXPECT_EQ(r.push(100), 0);  // positions went back to the begin
    EXPECT_EQ(pavix_ts_mediaQ_empty(r.q), 0);
    EXPECT_EQ(r.push_offset(), 0u);
    EXPECT_EQ(pavix_ts_mediaQ_push(nullptr, 4, 0, r.q), -5);
    EXPECT_EQ(pavix_ts_mediaQ_pop(nullptr, r.q), -5);
    EXPECT_EQ(pavix_ts_mediaQ_get(0, &e, r.q), -7);
    EXPECT_EQ(pavix_ts_mediaQ_push(&e, 4, 0, nullptr), -10);
    EXPECT_EQ(pavix_ts_mediaQ_init(nullptr, 10), nullptr);
    EXPECT_EQ(pavix_ts_mediaQ_init(r.pool.data(), 0), nullptr);
}

TEST(PavixTsMediaQ, ValidationCatchesCorruptIndex) {
    Ring r(1000);
    ASSERT_EQ(r.push(100), 0);
    ASSERT_EQ(r.push(100), 0);
    // An index entry that no longer starts where its predecessor ended.
    pavix_ts_mediaQ_entry* second = (pavix_ts_mediaQ_entry*)(r.q->index.buffer + r.q->index.elementSize);
    // The second frame now claims to start at 107, while the first ends at 100.
    second->data += 7;
    android::LogCapture cap;
    // The push itself is sound; the check that follows it finds the damage, since only push
    // validates.
    EXPECT_EQ(r.push(10), -3);
    EXPECT_TRUE(cap.contains("pavix", "validate condition failed: (frame_start != expected && frame_start != begin)"));
    EXPECT_TRUE(cap.contains("pavix", "queue validate fail library reach where it must not"));
}

TEST(PavixTsMediaQ, ValidationCatchesFrameOutsideUsedRange) {
    Ring r(1000);
    ASSERT_EQ(r.push(100), 0);
    pavix_ts_mediaQ_entry* first = (pavix_ts_mediaQ_entry*)r.q->index.buffer;
    // The last byte would be at 399, while push will stand at 110 after the next frame. The start
    // of the frame still passes, so the condition on frame_end is the one reported.
    first->length = 400;  // runs past the push position once the next frame is in
    android::LogCapture cap;
    EXPECT_EQ(r.push(10), -3);
    EXPECT_TRUE(cap.contains(
        "pavix", "validate condition failed: (FALSE == is_ptr_in_the_valid_used_range(frame_end,ts_Q))"));
}

// Pushes and pops frames of changing length and expects them back complete and in order across
// many wraps.
TEST(PavixTsMediaQ, LongRunAgainstModel) {
    Ring r(10000);
    std::deque<std::pair<uint32_t, int32_t>> model;
    // A fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; i++) {
        seed = seed * 1103515245u + 12345u;
        // Lengths run from 1 to 1500.
        uint32_t len = 1 + (seed >> 16) % 1500;
        // The two lowest bits of this generator advance by one each round, so every fourth round
        // pops and the other three push. The ring therefore stays nearly full, and refusals with
        // -6 are expected.
        if ((seed & 3) != 0) {
            int rc = r.push(len, i);
            ASSERT_TRUE(rc == 0 || rc == -6) << rc;
            if (rc == 0) model.push_back({len, i});
        } else if (!model.empty()) {
            pavix_ts_mediaQ_entry e;
            ASSERT_EQ(pavix_ts_mediaQ_pop(&e, r.q), 0);
            ASSERT_EQ(e.length, model.front().first);
            ASSERT_EQ(e.userWord, model.front().second);
            // The last byte is the one a wrongly placed later frame would be likely to overwrite.
            ASSERT_EQ(e.data[e.length - 1], (uint8_t)(e.length + e.userWord));
            model.pop_front();
        }
    }
}

}  // namespace
