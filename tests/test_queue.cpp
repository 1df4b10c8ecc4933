#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <latch>
#include <new>
#include <thread>
#include <vector>

#include "queue.h"

namespace blobule {
namespace {

queue* queue_make() {
    queue* q = new (std::nothrow) queue;
    queue_init(q);
    return q;
}

// The chain from head ends at tail, tail has no successor, and the queue is empty exactly when
// head is tail.
void expect_chain_sound(const queue* q, size_t words_nb) {
    size_t nodes_nb = 0;
    const queue_node* node = q->head;
    while (node->next != nullptr) {
        node = node->next;
        nodes_nb++;
    }
    EXPECT_EQ(node, q->tail);
    EXPECT_EQ(nodes_nb, words_nb);
    EXPECT_EQ(q->head == q->tail, words_nb == 0);
}

// A script of appends (a word) and removals (a 0 there) checked against a plain FIFO. Some
// scripts end with words still queued, for queue_free to release (run under valgrind to see it).
TEST(queue, scripts_match_a_fifo) {
    constexpr uint64_t take = 0;
    struct case_ {
        const char* name;
        std::vector<uint64_t> ops;
    };
    const case_ cases[] = {
        {"empty", {take, take}},
        {"three then a fourth removal", {11, 22, 33, take, take, take, take}},
        {"refill after empty", {5, take, take, 6, take, take, 7, 8, take, 9, take, take, take}},
        {"alternating", {1, take, 2, take, 3, take, 4, take}},
        {"duplicates kept", {42, 42, 42, take, 43, take, take, take, take}},
        {"all bits", {~uint64_t{0}, uint64_t{1} << 63, take, take, take}},
        {"freed with words left", {1, 2, 3, take, 4}},
        {"freed after a refill", {1, take, take, 2}},
    };
    for (const case_& c : cases) {
        queue* q = queue_make();
        std::deque<uint64_t> model;
        for (uint64_t op : c.ops) {
            if (op != take) {
                enqueue(q, op);
                model.push_back(op);
            } else {
                uint64_t value = 0x5eed5eed5eed5eedu;
                const int rc = dequeue(q, &value);
                if (model.empty()) {
                    EXPECT_EQ(rc, -1) << c.name;
                    EXPECT_EQ(value, 0x5eed5eed5eed5eedu) << c.name;
                } else {
                    EXPECT_EQ(rc, 0) << c.name;
                    EXPECT_EQ(value, model.front()) << c.name;
                    model.pop_front();
                }
            }
            expect_chain_sound(q, model.size());
        }
        queue_free(q);
    }
}

TEST(queue, word_layout) {
    struct case_ {
        int32_t eater, victim;
        uint64_t word;
    };
    const case_ cases[] = {
        {3, 12, 12 * (uint64_t{1} << 32) + 3},
        {0, 0, 0},
        {0, 1, uint64_t{1} << 32},
        {1, 0, 1},
        {2147483647, 2147483646, 0x7ffffffe7fffffffu},
    };
    for (const case_& c : cases) {
        const eat_event e = eat_event_make(c.eater, c.victim);
        EXPECT_EQ(e, c.word);
        EXPECT_EQ(eat_event_eater(e), c.eater);
        EXPECT_EQ(eat_event_victim(e), c.victim);

        // Through the queue and back, read as two ids in memory order: eater first.
        queue* q = queue_make();
        enqueue(q, e);
        uint64_t back = 0;
        ASSERT_EQ(dequeue(q, &back), 0);
        queue_free(q);
        int32_t ids[2];
        std::memcpy(ids, &back, sizeof ids);
        EXPECT_EQ(ids[0], c.eater);
        EXPECT_EQ(ids[1], c.victim);
    }
    const eat_event e = eat_event_make(3, 12);
    unsigned char bytes[8];
    std::memcpy(bytes, &e, sizeof bytes);
    const unsigned char expected[8] = {0x03, 0, 0, 0, 0x0c, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

// Producers released together: every word comes back once, each producer's words in its order.
TEST(queue, concurrent_producers) {
    constexpr int32_t producers_nb = 8;
    constexpr int32_t words_nb = 20000;
    queue* q = queue_make();
    std::latch start(producers_nb);
    std::vector<std::thread> producers;
    for (int32_t t = 0; t < producers_nb; t++)
        producers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int32_t i = 0; i < words_nb; i++)
                enqueue(q, eat_event_make(i, t));
        });
    for (std::thread& p : producers)
        p.join();

    std::vector<int32_t> next(producers_nb, 0);
    int64_t total = 0;
    uint64_t e;
    while (dequeue(q, &e) == 0) {
        const int32_t t = eat_event_victim(e);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, producers_nb);
        ASSERT_EQ(eat_event_eater(e), next[t]) << "producer " << t;
        next[t]++;
        total++;
    }
    EXPECT_EQ(total, int64_t{producers_nb} * words_nb);
    for (int32_t t = 0; t < producers_nb; t++)
        EXPECT_EQ(next[t], words_nb) << "producer " << t;
    expect_chain_sound(q, 0);
    queue_free(q);
}

// A chain that a producer linked on its own, held by the queue as it stands: read back in order,
// or all taken at once by queue_rest; either way the queue then holds the next chain as before.
TEST(queue, a_held_chain_reads_in_order_and_rests) {
    const std::vector<std::vector<int32_t>> chains = {{7}, {1, 2, 3}, {9, 9, 4, 4, 5}};
    for (bool rest_at_once : {false, true})
        for (const std::vector<int32_t>& victims : chains) {
            queue* q = queue_make();
            ASSERT_TRUE(queue_pools_init(q, 1));
            queue_batch chain{&q->pools[0], nullptr, nullptr};
            batch_push_eats(&chain, 3, victims.data(), static_cast<int32_t>(victims.size()));
            queue_hold(q, chain.first, chain.last);
            expect_chain_sound(q, victims.size());
            std::vector<uint64_t> read, expected;
            for (int32_t victim : victims)
                expected.push_back(eat_event_make(3, victim));
            if (rest_at_once) {
                queue_rest(q);
            } else {
                for (uint64_t word; dequeue(q, &word) == 0;)
                    read.push_back(word);
                EXPECT_EQ(read, expected);
            }
            uint64_t word = 0;
            EXPECT_EQ(dequeue(q, &word), -1);
            expect_chain_sound(q, 0);
            node_pool_reset(&q->pools[0]);
            queue_batch after{&q->pools[0], nullptr, nullptr};
            const int32_t next = 42;
            batch_push_eats(&after, 5, &next, 1);
            queue_hold(q, after.first, after.last);
            ASSERT_EQ(dequeue(q, &word), 0);
            EXPECT_EQ(word, eat_event_make(5, 42));
            expect_chain_sound(q, 0);
            queue_free(q);
        }
}

// Meals, an eater's events pushed at once, among meals of one, across the ends of a pool's
// blocks (the first holds 1024 nodes, the next twice that): the queue holds every word in push
// order, and each meal's first node is its first event. Twice over, the second time on the
// blocks that the reset pool keeps.
TEST(queue, meals_cross_blocks_in_order) {
    const std::vector<int32_t> meals = {0, 1, 1000, 23, 3000, 5, 0, 2};
    queue* q = queue_make();
    ASSERT_TRUE(queue_pools_init(q, 1));
    for (int32_t pass = 0; pass < 2; pass++) {
        node_pool_reset(&q->pools[0]);
        queue_batch batch{&q->pools[0], nullptr, nullptr};
        std::vector<uint64_t> expected;
        for (size_t r = 0; r < meals.size(); r++) {
            const auto eater = static_cast<int32_t>(r);
            std::vector<int32_t> victims;
            for (int32_t i = 0; i < meals[r]; i++)
                victims.push_back(7 * i + pass);
            const queue_node* first = batch_push_eats(&batch, eater, victims.data(), meals[r]);
            if (meals[r] == 0) {
                EXPECT_EQ(first, nullptr) << "meal " << r;
            } else {
                ASSERT_NE(first, nullptr) << "meal " << r;
                EXPECT_EQ(first->value, eat_event_make(eater, victims[0])) << "meal " << r;
            }
            for (int32_t victim : victims)
                expected.push_back(eat_event_make(eater, victim));
            const int32_t single = 99 + static_cast<int32_t>(r);
            batch_push_eats(&batch, 1000, &single, 1);
            expected.push_back(eat_event_make(1000, single));
        }
        queue_hold(q, batch.first, batch.last);
        expect_chain_sound(q, expected.size());
        std::vector<uint64_t> read;
        for (uint64_t word; dequeue(q, &word) == 0;)
            read.push_back(word);
        EXPECT_EQ(read, expected) << "pass " << pass;
    }
    queue_free(q);
}

}  // namespace
}  // namespace blobule
