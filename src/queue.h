// The eat-event queue: workers append during phase 2, the display thread empties it between its
// two waits on display_barrier, while every worker is blocked.
//
// Many producers, one consumer, never at the same time: tail_mutex serialises the producers, and
// the consumer, which only ever touches head and the nodes after it, takes no lock. The barrier
// between the two sides orders their memory, so the consumer sees every completed append and the
// producers of the next frame see the released nodes gone.
#pragma once

#include <pthread.h>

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

struct queue {
    queue_node* head;  // sentinel: the oldest word is in head->next
    queue_node* tail;  // last node; the sentinel itself when the queue is empty
    pthread_mutex_t tail_mutex;
};

// Words gathered by one producer without any lock, then appended to a queue in one go: the
// queue then holds them together, in the order they were pushed.
struct queue_batch {
    queue_node* first;  // null when empty
    queue_node* last;
};

void queue_init(queue* q);
void enqueue(queue* q, uint64_t value);
void batch_push(queue_batch* b, uint64_t value);
// Appends every word of b after the queue's last, under one lock, and leaves b empty.
void enqueue_batch(queue* q, queue_batch* b);
// 0 with the oldest word stored in *value, or -1 (and *value untouched) when empty.
int dequeue(queue* q, uint64_t* value);
void queue_free(queue* q);

}  // namespace blobule
