// The eat-event queue: workers append during phase 2, the display thread empties it between its
// waits on display_barrier, while every worker is blocked.
//
// Many producers, one consumer, never at the same time: tail_mutex serialises the producers, and
// the consumer, which only ever touches head and the nodes after it, takes no lock. The barrier
// between the two sides orders their memory, so the consumer sees every completed append and the
// producers of the next frame see the queue as the consumer left it.
//
// Nodes come either one by one from the heap (enqueue, on a queue without pools) or from node
// pools, one per producer, that keep their storage from frame to frame: a producer takes its
// frame's nodes in order from its own pool, so producers never contend and a steady run
// allocates nothing. A pooled queue that its consumer finds empty rests on a sentinel of its own,
// so that no pool node is left in the chain and each pool can be taken from the start again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace blobule {

// Eater id in the low 32 bits, victim id in the high 32 bits.
using eat_event = uint64_t;

inline eat_event eat_event_make(int32_t eater, int32_t victim) {
    return static_cast<uint64_t>(static_cast<uint32_t>(victim)) << 32 |
           static_cast<uint32_t>(eater);
}
inline int32_t eat_event_eater(eat_event e) {
    return static_cast<int32_t>(e & 0xffffffffu);
}
inline int32_t eat_event_victim(eat_event e) {
    return static_cast<int32_t>(e >> 32);
}

struct queue_node {
    uint64_t value;
    queue_node* next;
};

// A run of nodes of one pool; each block is twice the size of the one before.
struct node_block {
    node_block* next;
    int64_t capacity;
    queue_node* nodes;
};

// One producer's nodes: blocks kept for the whole run, taken in order, all free again once the
// queue has been emptied.
struct node_pool {
    node_block* first;
    node_block* current;  // the block nodes are taken from; null before the first
    int64_t used;         // nodes taken from current
    struct queue* queue;
};

struct queue {
    queue_node* head;  // sentinel: the oldest word is in head->next
    queue_node* tail;  // last node; the sentinel itself when the queue is empty
    pthread_mutex_t tail_mutex;
    node_pool* pools;  // one per producer, or null: nodes from the heap
    int32_t pools_nb;
    queue_node rest;                   // the sentinel of a pooled queue at rest
    std::atomic<int64_t> pools_bytes;  // held by all pools together
};

// Words gathered by one producer without any lock, then appended to a queue in one go: the
// queue then holds them together, in the order they were pushed.
struct queue_batch {
    node_pool* pool;    // where the batch's nodes come from
    queue_node* first;  // null when empty
    queue_node* last;
};

void queue_init(queue* q);
// Gives q one node pool per producer; before any word is appended. False if the pools cannot be
// had.
bool queue_pools_init(queue* q, int32_t producers_nb);
// A queue without pools only.
void enqueue(queue* q, uint64_t value);
// Every node of pool is free again: only while none of them is in the queue, i.e. after the
// consumer has found the queue empty.
void node_pool_reset(node_pool* pool);
// The events of eater on each of victims, in that order, pushed in runs of consecutive nodes;
// the first of them, or null when there are none.
queue_node* batch_push_eats(queue_batch* b, int32_t eater, const int32_t* victims,
                            int32_t victims_nb);
// For a consumer whose producers left their words in chains of their own, while none of them
// runs: the chain first .. last, already linked, becomes the content of the empty pooled queue q.
void queue_hold(queue* q, queue_node* first, queue_node* last);
// Every word of the pooled queue q taken at once, by a consumer that has read them in place.
void queue_rest(queue* q);
// 0 with the oldest word stored in *value, or -1 (and *value untouched) when empty.
int dequeue(queue* q, uint64_t* value);
// The node after the sentinel, or null: for a consumer that looks ahead.
inline const queue_node* queue_first(const queue* q) {
    return q->head->next;
}
void queue_free(queue* q);

}  // namespace blobule
