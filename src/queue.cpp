#include "queue.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <new>

#include "fatal.h"

namespace blobule {

namespace {

constexpr int64_t first_block_nodes = 1024;

// What the machine has: a pool that would hold more than this fails at once, with the queue's
// diagnostic, rather than grow until the kernel's out-of-memory killer ends the run.
int64_t memory_bytes() {
    static const int64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        return pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : INT64_MAX;
    }();
    return bytes;
}

// A word's node from the heap: only queues without pools have these, through enqueue.
queue_node* node_make(uint64_t value) {
    queue_node* tmp = new (std::nothrow) queue_node{value, nullptr};
    FATAL_UNLESS("queue", "enqueue", tmp != NULL);
    return tmp;
}

node_block* node_block_make(queue* q, int64_t capacity) {
    const auto bytes = static_cast<int64_t>(sizeof(queue_node)) * capacity;
    if (q->pools_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > memory_bytes())
        return nullptr;
    auto* block = new (std::nothrow) node_block{nullptr, capacity, nullptr};
    if (block == nullptr)
        return nullptr;
    block->nodes = new (std::nothrow) queue_node[capacity];
    if (block->nodes == nullptr) {
        delete block;
        return nullptr;
    }
    return block;
}

// The next block of pool, made twice as large as the last when the pool has none left.
void pool_advance(node_pool* pool) {
    if (pool->current != nullptr && pool->current->next != nullptr) {
        pool->current = pool->current->next;
        pool->used = 0;
        return;
    }
    const int64_t capacity =
        pool->current == nullptr ? first_block_nodes : 2 * pool->current->capacity;
    node_block* block = node_block_make(pool->queue, capacity);
    FATAL_UNLESS("queue", "batch_push_eats", block != NULL);
    if (pool->current == nullptr)
        pool->first = block;
    else
        pool->current->next = block;
    pool->current = block;
    pool->used = 0;
}

void pool_free(node_pool* pool) {
    for (node_block* block = pool->first; block != nullptr;) {
        node_block* next = block->next;
        delete[] block->nodes;
        delete block;
        block = next;
    }
}

}  // namespace

void queue_init(queue* q) {
    queue_node* sentinel = new (std::nothrow) queue_node{0, nullptr};
    FATAL_UNLESS("queue", "queue_init", sentinel != NULL);
    q->head = sentinel;
    q->tail = sentinel;
    pthread_mutex_init(&q->tail_mutex, nullptr);
    q->pools = nullptr;
    q->pools_nb = 0;
    q->rest = queue_node{0, nullptr};
    q->pools_bytes.store(0, std::memory_order_relaxed);
}

bool queue_pools_init(queue* q, int32_t producers_nb) {
    assert(q->pools == nullptr && q->head == q->tail);
    q->pools = new (std::nothrow) node_pool[producers_nb];
    if (q->pools == nullptr)
        return false;
    q->pools_nb = producers_nb;
    for (int32_t i = 0; i < producers_nb; i++)
        q->pools[i] = node_pool{nullptr, nullptr, 0, q};
    // From now on the queue holds pool nodes only, and rests on its own sentinel.
    delete q->head;
    q->head = q->tail = &q->rest;
    return true;
}

void enqueue(queue* q, uint64_t value) {
    assert(q->pools == nullptr);
    // Allocated and filled outside the lock: the critical section is two pointer stores.
    queue_node* tmp = node_make(value);
    pthread_mutex_lock(&q->tail_mutex);
    q->tail->next = tmp;
    q->tail = tmp;
    pthread_mutex_unlock(&q->tail_mutex);
}

void node_pool_reset(node_pool* pool) {
    pool->current = pool->first;
    pool->used = 0;
}

// Phase 2's every event comes through here. A node at a time, the pool's fields would be loaded
// and stored again for each, since the nodes' stores might alias them.
queue_node* batch_push_eats(queue_batch* b, int32_t eater, const int32_t* victims,
                            int32_t victims_nb) {
    node_pool* pool = b->pool;
    queue_node* first = nullptr;
    for (int32_t i = 0; i < victims_nb;) {
        if (pool->current == nullptr || pool->used == pool->current->capacity)
            pool_advance(pool);
        queue_node* nodes = pool->current->nodes + pool->used;
        const auto n = static_cast<int32_t>(
            std::min<int64_t>(victims_nb - i, pool->current->capacity - pool->used));
        pool->used += n;
        for (int32_t j = 0; j < n; j++)
            nodes[j] = queue_node{eat_event_make(eater, victims[i + j]), &nodes[j + 1]};
        nodes[n - 1].next = nullptr;
        if (b->first == nullptr)
            b->first = nodes;
        else
            b->last->next = nodes;
        b->last = &nodes[n - 1];
        if (first == nullptr)
            first = nodes;
        i += n;
    }
    return first;
}

void queue_hold(queue* q, queue_node* first, queue_node* last) {
    assert(q->pools != nullptr && q->head == &q->rest && q->tail == &q->rest);
    q->rest.next = first;
    q->tail = last;
}

void queue_rest(queue* q) {
    assert(q->pools != nullptr);
    q->rest.next = nullptr;
    q->head = q->tail = &q->rest;
}

int dequeue(queue* q, uint64_t* value) {
    queue_node* sentinel = q->head;
    queue_node* first = sentinel->next;
    if (first == nullptr) {
        // Empty: a pooled queue goes back to its own sentinel, so that no pool node stays in
        // the chain. No producer runs while the consumer does, so tail may be moved here.
        if (q->pools != nullptr && sentinel != &q->rest) {
            q->rest.next = nullptr;
            q->head = q->tail = &q->rest;
        }
        return -1;
    }
    *value = first->value;
    // The removed word's node becomes the sentinel: tail never points to a freed node. Pool
    // nodes go back to their pool all at once, when their producer starts its next frame.
    q->head = first;
    if (q->pools == nullptr)
        delete sentinel;
    return 0;
}

void queue_free(queue* q) {
    if (q->pools == nullptr) {
        for (queue_node* node = q->head; node != nullptr;) {
            queue_node* next = node->next;
            delete node;
            node = next;
        }
    } else {
        for (int32_t i = 0; i < q->pools_nb; i++)
            pool_free(&q->pools[i]);
        delete[] q->pools;
    }
    pthread_mutex_destroy(&q->tail_mutex);
    delete q;
}

}  // namespace blobule
