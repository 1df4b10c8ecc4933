#include "queue.h"

#include <new>

#include "fatal.h"

namespace blobule {

void queue_init(queue* q) {
    queue_node* sentinel = new (std::nothrow) queue_node{0, nullptr};
    FATAL_UNLESS("queue", "queue_init", sentinel != NULL);
    q->head = sentinel;
    q->tail = sentinel;
    pthread_mutex_init(&q->tail_mutex, nullptr);
}

namespace {

// A word's node, for enqueue and for a batch alike: either way the word is being enqueued.
queue_node* node_make(uint64_t value) {
    queue_node* tmp = new (std::nothrow) queue_node{value, nullptr};
    FATAL_UNLESS("queue", "enqueue", tmp != NULL);
    return tmp;
}

}  // namespace

void enqueue(queue* q, uint64_t value) {
    // Allocated and filled outside the lock: the critical section is two pointer stores.
    queue_node* tmp = node_make(value);
    pthread_mutex_lock(&q->tail_mutex);
    q->tail->next = tmp;
    q->tail = tmp;
    pthread_mutex_unlock(&q->tail_mutex);
}

void batch_push(queue_batch* b, uint64_t value) {
    queue_node* tmp = node_make(value);
    if (b->first == nullptr)
        b->first = tmp;
    else
        b->last->next = tmp;
    b->last = tmp;
}

void enqueue_batch(queue* q, queue_batch* b) {
    if (b->first == nullptr)
        return;
    pthread_mutex_lock(&q->tail_mutex);
    q->tail->next = b->first;
    q->tail = b->last;
    pthread_mutex_unlock(&q->tail_mutex);
    *b = queue_batch{nullptr, nullptr};
}

int dequeue(queue* q, uint64_t* value) {
    queue_node* sentinel = q->head;
    queue_node* first = sentinel->next;
    if (first == nullptr)
        return -1;
    *value = first->value;
    // The removed word's node becomes the sentinel: tail never points to a freed node.
    q->head = first;
    delete sentinel;
    return 0;
}

void queue_free(queue* q) {
    for (queue_node* node = q->head; node != nullptr;) {
        queue_node* next = node->next;
        delete node;
        node = next;
    }
    pthread_mutex_destroy(&q->tail_mutex);
    delete q;
}

}  // namespace blobule
