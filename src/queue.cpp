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

void enqueue(queue* q, uint64_t value) {
    // Allocated and filled outside the lock: the critical section is two pointer stores.
    queue_node* tmp = new (std::nothrow) queue_node{value, nullptr};
    FATAL_UNLESS("queue", "enqueue", tmp != NULL);
    pthread_mutex_lock(&q->tail_mutex);
    q->tail->next = tmp;
    q->tail = tmp;
    pthread_mutex_unlock(&q->tail_mutex);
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
