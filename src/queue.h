// The eat-event queue, and the node pools that a frame's events are kept in.
//
// A queue without pools is the queue of the rules: producers append with enqueue, a node from
// the heap a word, tail_mutex ordering the two stores of each append when several append at
// once; one consumer removes the words with dequeue, taking no lock, while no producer appends.
// The tests' plain loops use it so.
//
// A frame's queue has pools instead, one per thread of the frame: a thread of phase 2 takes the
// nodes of the chunks it searches in order from its own pool (batch_push_eats), without a lock,
// and once every thread is done the chunks' chains, linked in queue order, become the queue's
// content in one step (queue_hold); the display side takes every word at once (queue_rest)
// after the apply has read them in place. A pool keeps its storage from frame to frame, so a
// steady run allocates nothing. A pooled queue that its consumer finds empty rests on a sentinel
// of its own, so that no pool node is left in the chain and each pool can be taken from the
// start again. The frame's barriers order the producers' stores before the consumer reads, and
// the consumer's before the next frame's producers.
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

// Nodes of one pool, side by side; each block is twice the size of the one before.
struct node_block {
    node_block* next;
    int64_t capacity;
    queue_node* nodes;
};

// One producer's nodes: blocks kept for the whole run, taken in order, all free again once the
// queue has been emptied. A line of its own: each producer moves its pool on at every eater.
struct alignas(64) node_pool {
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

// Words gathered by one producer from its pool, without any lock, in the order they were pushed.
struct queue_batch {
    node_pool* pool;    // where the batch's nodes come from
    queue_node* first;  // null when empty
    queue_node* last;
};

void queue_init(queue* q);
// Gives q one node pool per producer; before any word is appended. False if the pools cannot be
// had.
bool queue_pools_init(queue* q, int32_t producers_nb);
// A queue without pools only; ends the process when no node can be had.
void enqueue(queue* q, uint64_t value);
// Every node of pool is free again: only while none of them is in the queue, i.e. after the
// consumer has found the queue empty.
void node_pool_reset(node_pool* pool);
// The events of eater on each of victims, in that order, pushed in stretches of consecutive
// nodes; the first of them, or null when there are none. Ends the process when the pool cannot
// grow.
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
